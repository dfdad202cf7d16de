#!/usr/bin/env python3
"""Discs for the disc-boot tests of our BIOS, made with the fixture
generator's ISO and raw-sector writers: each is OUTDIR/NAME.cue with
NAME.bin beside it. One program (disc_main.exe) plays every part; copies of
it whose header gp is a marker tell the program which part it plays.

usage: boot_discs.py EXE OUTDIR [--xorriso PATH]
"""
import argparse
import os
import shutil
import struct
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "discgen"))
import discgen  # noqa: E402

SECOND_GP = 0x5EC0D000   # SECOND.EXE: the program LoadExec starts
QUICK_GP = 0x0C1C0000    # QUICK.EXE: ends at once (the boot's cycle count)
FILE_BYTES = 5000        # DATA/FILE.BIN: discgen.pattern(5000, 7)

GOOD_CNF = "BOOT = cdrom:\\MAIN.EXE;1 hello world\r\nTCB = 4\r\nEVENT = 10\r\nSTACK = 801FFF00\r\n"


def with_gp(exe, gp):
    b = bytearray(exe)
    struct.pack_into("<I", b, 0x14, gp)
    return bytes(b)


def with_text_size(exe, size):
    b = bytearray(exe)
    struct.pack_into("<I", b, 0x1C, size)
    return bytes(b)


def disc(out, name, files, xorriso, patch=None):
    """files: {ISO path: bytes}. patch(iso bytes) may damage the image."""
    tree = os.path.join(out, name + ".tree")
    shutil.rmtree(tree, ignore_errors=True)
    for path, data in files.items():
        full = os.path.join(tree, *path.split("/"))
        os.makedirs(os.path.dirname(full), exist_ok=True)
        discgen.write(full, data)
    os.makedirs(tree, exist_ok=True)
    iso = os.path.join(out, name + ".iso")
    discgen.make_iso(xorriso, tree, iso)
    if patch:
        b = bytearray(open(iso, "rb").read())
        patch(b)
        discgen.write(iso, b)
    discgen.wrap(iso, os.path.join(out, name + ".bin"))
    os.remove(iso)
    shutil.rmtree(tree)
    with open(os.path.join(out, name + ".cue"), "w", newline="\r\n") as f:
        f.write(f'FILE "{name}.bin" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n')


def short_record(name):
    """The root directory record of name claims fewer bytes than a record
    holds."""
    def patch(b):
        b[discgen.root_record(b, name)] = 0x21
    return patch


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("exe")
    ap.add_argument("outdir")
    ap.add_argument("--xorriso", default=shutil.which("xorriso") or "xorriso")
    a = ap.parse_args()
    exe = open(a.exe, "rb").read()
    out, x = a.outdir, a.xorriso
    os.makedirs(out, exist_ok=True)
    data = {"DATA/FILE.BIN": discgen.pattern(FILE_BYTES, 7), "DATA/NOTES.TXT": b"notes\r\n",
            "DATA/FILE2.BIN": discgen.pattern(100, 9)}
    cnf = lambda text: {"SYSTEM.CNF": text.encode("ascii")}  # noqa: E731

    disc(out, "boot", {**cnf(GOOD_CNF), "MAIN.EXE": exe, "SECOND.EXE": with_gp(exe, SECOND_GP), **data}, x)
    disc(out, "no_cnf", {"PSX.EXE": exe, **data}, x)
    disc(out, "odd_cnf", {**cnf("boot=cdrom:main.exe\n  stack   =   801ffe00  \n\ttcb=6\nEVENT\t=20\n"),
                          "MAIN.EXE": exe, **data}, x)
    disc(out, "missing_exe", {**cnf("BOOT = cdrom:\\NOPE.EXE;1\r\n"), "MAIN.EXE": exe}, x)
    disc(out, "no_boot_line", {**cnf("TCB = 4\r\nEVENT = 10\r\n"), "MAIN.EXE": exe}, x)
    padding = "".join(f"; line {i:04d} of a long SYSTEM.CNF\r\n" for i in range(80))
    disc(out, "long_cnf", {**cnf(padding + "BOOT = cdrom:\\MAIN.EXE;1\r\n"), "MAIN.EXE": exe}, x)
    disc(out, "huge_exe", {**cnf(GOOD_CNF), "MAIN.EXE": with_text_size(exe, 0x300000)}, x)
    disc(out, "bad_record", {**cnf(GOOD_CNF), "MAIN.EXE": exe}, x, patch=short_record("SYSTEM.CNF"))
    disc(out, "not_exe", {**cnf("BOOT = cdrom:\\DATA\\FILE.BIN;1\r\n"), **data}, x)
    blank = os.path.join(out, "blank.iso")
    discgen.write(blank, bytes(40 * 2048))
    discgen.wrap(blank, os.path.join(out, "blank.bin"))
    os.remove(blank)
    with open(os.path.join(out, "blank.cue"), "w", newline="\r\n") as f:
        f.write('FILE "blank.bin" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n')
    disc(out, "quick", {**cnf("BOOT = cdrom:\\QUICK.EXE;1\r\n"), "QUICK.EXE": with_gp(exe, QUICK_GP)}, x)
    discgen.write(os.path.join(out, "stamp"), b"")


main()
