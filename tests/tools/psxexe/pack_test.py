#!/usr/bin/env python3
"""The packer's header carries the load fields and nothing else: a minimal
MIPS ELF with one text and one bss segment is packed, and every header byte
past the fields must be zero (our BIOS checks no marker, and the packer has
no business writing anyone's text there)."""
import os
import struct
import subprocess
import sys
import tempfile

PACKER = sys.argv[1]


def elf(entry, segments):
    """segments: (vaddr, payload, memsz)."""
    phoff = 52
    data_off = phoff + 32 * len(segments)
    head = bytearray(b"\x7fELF\x01\x01\x01" + bytes(9))
    head += struct.pack("<HHIIIIIHHHHHH", 2, 8, 1, entry, phoff, 0, 0, 52, 32, len(segments), 40, 0, 0)
    phdrs = bytearray()
    body = bytearray()
    for vaddr, payload, memsz in segments:
        phdrs += struct.pack("<8I", 1, data_off + len(body), vaddr, vaddr, len(payload), memsz, 5, 4)
        body += payload
    return bytes(head + phdrs + body)


def main():
    failures = []
    text = bytes(range(256)) * 3  # 768 bytes, rounded up to 2048 in the file
    with tempfile.TemporaryDirectory() as d:
        src = os.path.join(d, "in.elf")
        out = os.path.join(d, "out.exe")
        with open(src, "wb") as f:
            f.write(elf(0x80010010, [(0x80010000, text, len(text) + 0x1000)]))
        subprocess.run([sys.executable, PACKER, src, out], check=True)
        exe = open(out, "rb").read()
    if len(exe) != 2048 + 2048:
        failures.append(f"file is {len(exe)} bytes, expected 4096")
    if exe[0:8] != b"PS-X EXE" or any(exe[8:16]):
        failures.append("magic or its padding is wrong")
    pc, gp, t_addr, t_size, d_addr, d_size, b_addr, b_size, s_addr, s_size = struct.unpack_from("<10I", exe, 16)
    expected = (0x80010010, 0, 0x80010000, 2048, 0, 0, 0x80010800, 0x1000 + len(text) - 2048, 0x801FFFF0, 0)
    if (pc, gp, t_addr, t_size, d_addr, d_size, b_addr, b_size, s_addr, s_size) != expected:
        failures.append(f"load fields {(pc, gp, t_addr, t_size, d_addr, d_size, b_addr, b_size, s_addr, s_size)}")
    tail = exe[56:2048]
    if any(tail):
        first = next(i for i, b in enumerate(tail) if b) + 56
        failures.append(f"header byte 0x{first:03X} is 0x{exe[first]:02X}; everything past the fields must be zero")
    if exe[2048:2048 + len(text)] != text or any(exe[2048 + len(text):]):
        failures.append("image is not the segment followed by zeros")
    for f in failures:
        print(f"FAIL: {f}")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
