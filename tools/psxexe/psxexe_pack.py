#!/usr/bin/env python3
"""Packs a linked MIPS ELF into a PS-X EXE: a 2048-byte header followed by
the image the console copies to one address. The file is exactly
2048 + text size bytes; the text size is a multiple of 2048. Past the load
fields the header stays zero: our BIOS checks no marker there."""
import struct
import sys

PT_LOAD = 1


def die(msg):
    print(f"psxexe_pack: {msg}", file=sys.stderr)
    sys.exit(1)


def read_elf(path):
    try:
        data = open(path, "rb").read()
    except OSError as e:
        die(f"{path}: {e.strerror}")
    if len(data) < 52 or data[:4] != b"\x7fELF" or data[4] != 1 or data[5] != 1:
        die(f"{path}: not a 32-bit little-endian ELF")
    (e_type, e_machine, _, e_entry, e_phoff, _, _, _, e_phentsize, e_phnum) = struct.unpack_from(
        "<HHIIIIIHHH", data, 16)
    if e_machine != 8:
        die(f"{path}: not a MIPS ELF")
    segs = []
    for i in range(e_phnum):
        off = e_phoff + i * e_phentsize
        if off + 32 > len(data):
            die(f"{path}: truncated program headers")
        p_type, p_offset, p_vaddr, _, p_filesz, p_memsz, _, _ = struct.unpack_from("<8I", data, off)
        if p_type != PT_LOAD or p_memsz == 0:
            continue
        if p_offset + p_filesz > len(data):
            die(f"{path}: segment beyond end of file")
        segs.append((p_vaddr, data[p_offset:p_offset + p_filesz], p_memsz))
    if not segs:
        die(f"{path}: no loadable segments")
    return e_entry, segs


def main():
    if len(sys.argv) != 3:
        die("usage: psxexe_pack.py input.elf output.exe")
    entry, segs = read_elf(sys.argv[1])
    base = min(s[0] for s in segs)
    file_end = max(s[0] + len(s[1]) for s in segs)
    mem_end = max(s[0] + s[2] for s in segs)
    image = bytearray(file_end - base)
    for vaddr, payload, _ in segs:
        image[vaddr - base:vaddr - base + len(payload)] = payload
    image += bytes((-len(image)) % 2048)
    header = bytearray(2048)
    header[0:8] = b"PS-X EXE"
    bss_addr = base + len(image)
    bss_size = max(0, mem_end - bss_addr)
    struct.pack_into("<IIIIIIIIII", header, 16, entry, 0, base, len(image), 0, 0,
                     bss_addr, bss_size, 0x801FFFF0, 0)
    with open(sys.argv[2], "wb") as f:
        f.write(header)
        f.write(image)


if __name__ == "__main__":
    main()
