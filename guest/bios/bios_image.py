#!/usr/bin/env python3
"""Makes the BIOS ROM files.

  bios_image.py rom RAW OUT          pads the linked ROM bytes to 512 KiB
  bios_image.py test-image ROM EXE OUT
                                     a copy of the ROM that carries a PS-X EXE
                                     in its free tail, where the shell finds it

An EXE too large for the tail leaves there its header alone, with a body
size of 0: whoever boots the image puts the body in RAM first, as a
console's side-loader does, and the shell starts it from the header.
"""
import sys

ROM_SIZE = 0x80000
EXE_SLOT = 0x40000  # ROM offset of the shell's program slot (0xBFC40000)
EXE_HEADER = 0x800  # a PS-X EXE's header
EXE_T_SIZE = 0x1C   # its body size


def die(msg):
    print(f"bios_image: {msg}", file=sys.stderr)
    sys.exit(1)


def read(path):
    try:
        return open(path, "rb").read()
    except OSError as e:
        die(f"{path}: {e.strerror}")


def write(path, data):
    try:
        with open(path + ".tmp", "wb") as f:
            f.write(data)
        import os
        os.replace(path + ".tmp", path)
    except OSError as e:
        die(f"{path}: {e.strerror}")


def main():
    args = sys.argv[1:]
    if len(args) == 3 and args[0] == "rom":
        raw = read(args[1])
        if len(raw) > EXE_SLOT:
            die(f"{args[1]}: {len(raw)} bytes reach into the program slot at 0x{EXE_SLOT:X}")
        write(args[2], raw + bytes(ROM_SIZE - len(raw)))
    elif len(args) == 4 and args[0] == "test-image":
        rom, exe = read(args[1]), read(args[2])
        if len(rom) != ROM_SIZE:
            die(f"{args[1]}: a ROM has {ROM_SIZE} bytes, not {len(rom)}")
        if exe[:8] != b"PS-X EXE" or len(exe) < 2048:
            die(f"{args[2]}: not a PS-X EXE")
        if any(rom[EXE_SLOT:]):
            die(f"{args[1]}: the program slot is not free")
        image = bytearray(rom)
        if len(exe) > ROM_SIZE - EXE_SLOT:
            exe = exe[:EXE_T_SIZE] + bytes(4) + exe[EXE_T_SIZE + 4:EXE_HEADER]
        image[EXE_SLOT:EXE_SLOT + len(exe)] = exe
        write(args[3], bytes(image))
    else:
        die("usage: bios_image.py rom RAW OUT | test-image ROM EXE OUT")


main()
