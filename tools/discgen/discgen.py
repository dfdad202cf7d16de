#!/usr/bin/env python3
"""Builds the disc image fixtures of the CD-ROM tests from nothing: an ISO 9660
tree (made by xorriso) with SYSTEM.CNF, a PS-X EXE and files of known sizes;
the same image wrapped into raw Mode 2 Form 1 sectors with a cue sheet, into
raw Mode 1 sectors, and followed by Mode 2 Form 2 sectors; and a two-file cue
sheet whose second file holds audio tracks with a stored and an inserted
pregap; and CHD images of a disc with a data track and two audio tracks,
made by chdman with each CD codec it offers, and of the plain ISO image.

usage: discgen.py fixtures OUTDIR [--xorriso PATH]
       discgen.py chd OUTDIR [--chdman PATH]       (after fixtures, into OUTDIR)
       discgen.py wrap IMAGE.iso OUT.bin [--mode1]   (raw sectors of a cooked image)
       discgen.py files OUT.iso --file [DIR/]NAME=SIZE:SEED ... [--xorriso PATH]
                                                     (an image of files whose bytes
                                                      are pattern(SIZE, SEED))
       discgen.py program PROGRAM.exe OUT.cue [--file NAME=PATH ...] [--volume ID] [--boot NAME]
                          [--boot-args TEXT] [--length MM:SS:FF] [--xorriso PATH]
                                                     (a bootable disc of one PS-X EXE
                                                      and its data files; --length: its
                                                      track ends there, a postgap of
                                                      zeros filling the rest)
"""
import argparse
import hashlib
import math
import os
import shutil
import struct
import subprocess
import sys

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cdsector  # noqa: E402

VOLUME_ID = "KV TEST DISC"
EXE_NAME = "SLUS_000.01"
LOAD_ADDR = 0x80010000
MANY_FILES = 40           # with Rock Ridge fields, records for three directory sectors
AUDIO_PREGAP = 150        # INDEX 00 .. INDEX 01 of track 2, stored in the file
AUDIO_TRACK2 = 600        # frames of track 2 after its INDEX 01
AUDIO_TRACK3 = 300        # frames of track 3
AUDIO_MARK = 0xA0000000   # every sample word of an audio frame: MARK | frame in file
FORM2_SECTORS = 16        # real-time audio sectors that follow the file system in form2.bin
# The CHD source disc, one file per track: data (form2.bin), then two audio
# tracks of (stored pregap, frames after INDEX 01).
CHD_AUDIO_TRACKS = ((150, 300), (150, 225))
# chdman runs: output name, then its options. The 27-frame hunk is the
# smallest of 64 KiB or more, where the codecs' length field grows a byte
# while the frames' sector data still stays below 64 KiB.
CHD_RUNS = (
    ("cd_none.chd", ["-c", "none"]),
    ("cd_cdzl.chd", ["-c", "cdzl"]),
    ("cd_cdlz.chd", ["-c", "cdlz"]),
    ("cd_cdfl.chd", ["-c", "cdfl"]),
    ("cd_default.chd", []),
    ("cd_hunk27.chd", ["-hs", str(27 * 2448)]),
)


def die(msg):
    print(f"discgen: {msg}", file=sys.stderr)
    sys.exit(1)


def pattern(n, seed):
    """Bytes whose value tells their offset: a sector boundary shifts the
    phase, so a misplaced sector is caught."""
    period = bytes(((i % 251) + seed) & 0xFF for i in range(251))
    return (period * (n // 251 + 1))[:n]


def psx_exe():
    """A minimal PS-X EXE: a 2048-byte header and one 2048-byte page of code
    that spins forever (beq $0,$0,-1; nop)."""
    text = bytearray(2048)
    struct.pack_into("<II", text, 0, 0x1000FFFF, 0)
    header = bytearray(2048)
    header[0:8] = b"PS-X EXE"
    struct.pack_into("<IIIIIIIIII", header, 16, LOAD_ADDR, 0, LOAD_ADDR, len(text),
                     0, 0, 0, 0, 0x801FFFF0, 0)
    return bytes(header + text)


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def make_tree(root):
    shutil.rmtree(root, ignore_errors=True)
    os.makedirs(os.path.join(root, "DATA"))
    os.makedirs(os.path.join(root, "MANY"))
    cnf = f"BOOT = cdrom:\\{EXE_NAME};1\r\nTCB = 4\r\nEVENT = 10\r\nSTACK = 801FFFF0\r\n"
    write(os.path.join(root, "SYSTEM.CNF"), cnf.encode("ascii"))
    write(os.path.join(root, EXE_NAME), psx_exe())
    write(os.path.join(root, "SMALL.TXT"), pattern(70, 1))
    write(os.path.join(root, "BIG.DAT"), pattern(5000, 2))
    write(os.path.join(root, "DATA", "FILE.BIN"), pattern(3000, 3))
    for i in range(MANY_FILES):
        write(os.path.join(root, "MANY", f"F{i:03d}.TXT"), bytes([i]))


def make_iso(xorriso, tree, iso, volume=VOLUME_ID):
    # Rock Ridge fields stand in for the XA system-use bytes of a console
    # disc: directory records carry bytes past their identifier.
    cmd = [xorriso, "-as", "mkisofs", "-quiet", "-iso-level", "1", "-R", "-V", volume,
           "-o", iso, tree]
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if r.returncode != 0:
        die(f"xorriso failed: {r.stderr.strip()}")
    if os.path.getsize(iso) % cdsector.SECTOR:
        die(f"{iso}: not a whole number of sectors")


def wrap(iso, out_bin, mode1=False):
    """Raw copy of a cooked image, Mode 2 Form 1 or Mode 1. In Mode 2 the
    volume descriptor set terminator and the last sector end their records
    (EOR, EOF)."""
    data = open(iso, "rb").read()
    count = len(data) // cdsector.SECTOR
    with open(out_bin, "wb") as f:
        for lba in range(count):
            user = data[lba * cdsector.SECTOR:(lba + 1) * cdsector.SECTOR]
            if mode1:
                f.write(cdsector.mode1(lba, user))
                continue
            submode = cdsector.SUBMODE_DATA
            if user[0] == 0xFF and user[1:6] == b"CD001" or lba == count - 1:
                submode |= cdsector.SUBMODE_EOR | cdsector.SUBMODE_EOF
            f.write(cdsector.mode2_form1(lba, user, submode))
    return count


def append_form2(out_bin, first_lba, count):
    """Real-time audio sectors (Mode 2 Form 2) after a wrapped image, as an
    interleaved stream of file 1 over channels lba & 7; the last one ends
    the file. Each one's user data is pattern(2324, its LBA)."""
    with open(out_bin, "ab") as f:
        for lba in range(first_lba, first_lba + count):
            submode = cdsector.SUBMODE_AUDIO | cdsector.SUBMODE_REALTIME
            if lba == first_lba + count - 1:
                submode |= cdsector.SUBMODE_EOF
            f.write(cdsector.mode2_form2(lba, pattern(cdsector.FORM2, lba & 0xFF),
                                         file=1, channel=lba & 7, submode=submode))


def root_record(iso_bytes, name):
    """Offset of the directory record `name` in the root directory."""
    pvd = 16 * cdsector.SECTOR
    lba, size = struct.unpack_from("<I", iso_bytes, pvd + 158)[0], \
        struct.unpack_from("<I", iso_bytes, pvd + 166)[0]
    off, end = lba * cdsector.SECTOR, lba * cdsector.SECTOR + size
    want = name.encode("ascii")
    while off < end:
        n = iso_bytes[off]
        if n == 0:
            off = (off // cdsector.SECTOR + 1) * cdsector.SECTOR
            continue
        ident = iso_bytes[off + 33:off + 33 + iso_bytes[off + 32]]
        if ident.split(b";")[0] == want:
            return off
        off += n
    die(f"no root record {name}")


def make_zero_size_dir(iso, out):
    """Copy of the image whose DATA directory record claims a length of 0, as
    some mastering tools write it."""
    b = bytearray(open(iso, "rb").read())
    off = root_record(b, "DATA")
    struct.pack_into("<I", b, off + 10, 0)
    struct.pack_into(">I", b, off + 14, 0)
    write(out, b)


def audio_file(path):
    frames = AUDIO_PREGAP + AUDIO_TRACK2 + AUDIO_TRACK3
    with open(path, "wb") as f:
        for i in range(frames):
            f.write(struct.pack("<I", AUDIO_MARK | i) * (cdsector.RAW // 4))


def music(frames, seed):
    """Stereo 16-bit samples that a lossless audio coder has to work for: two
    tones, a slow sweep and noise, different in each channel."""
    out = bytearray()
    state = seed * 2654435761 & 0xFFFFFFFF
    for n in range(frames * cdsector.RAW // 4):
        state = (state * 1103515245 + 12345) & 0xFFFFFFFF
        noise = (state >> 16) % 2001 - 1000
        t = n / 44100.0
        left = 9000 * math.sin(2 * math.pi * 440 * t) + 4000 * math.sin(2 * math.pi * (100 + 30 * t) * t)
        right = 7000 * math.sin(2 * math.pi * 660 * t + seed) + noise * 3
        out += struct.pack("<hh", int(left) + noise, int(right))
    return bytes(out)


def noise(n, seed):
    """Bytes no coder can shrink, so that the image keeps some hunks raw."""
    out = bytearray()
    block = seed.to_bytes(4, "little")
    while len(out) < n:
        block = hashlib.sha256(block).digest()
        out += block
    return bytes(out[:n])


def chd_source(out):
    """cd.cue: form2.bin as the data track and the audio tracks, each file
    with its stored two-second pregap (silence before track 2, noise before
    track 3), as disc dumps are made."""
    files = [("cd (Track 1).bin", None)]
    shutil.copyfile(os.path.join(out, "form2.bin"), os.path.join(out, files[0][0]))
    for k, (pregap, frames) in enumerate(CHD_AUDIO_TRACKS):
        name = f"cd (Track {k + 2}).bin"
        gap = bytes(pregap * cdsector.RAW) if k == 0 else noise(pregap * cdsector.RAW, k)
        write(os.path.join(out, name), gap + music(frames, k + 1))
        files.append((name, pregap))
    with open(os.path.join(out, "cd.cue"), "w") as f:
        f.write(f'FILE "{files[0][0]}" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n')
        for k, (name, pregap) in enumerate(files[1:]):
            f.write(f'FILE "{name}" BINARY\n  TRACK {k + 2:02d} AUDIO\n'
                    f"    INDEX 00 00:00:00\n    INDEX 01 {msf_text(pregap)}\n")


def chd_images(out, chdman):
    """The CHD images of cd.cue, of the Mode 1 disc (whose sectors the
    codecs store without their parity) and of game.iso (a MODE1 track of
    2048-byte sectors, as chdman makes one from an .iso)."""
    runs = [(name, "cd.cue", opts) for name, opts in CHD_RUNS] + [("mode1.chd", "mode1.cue", []),
                                                                   ("game_iso.chd", "game.iso", [])]
    for name, cue, opts in runs:
        cmd = [chdman, "createcd", "-f", "-i", os.path.join(out, cue), "-o", os.path.join(out, name)] + opts
        r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        if r.returncode != 0:
            die(f"chdman failed on {name}: {r.stderr.strip()[-300:]}")
    write(os.path.join(out, "stamp_chd"), b"")


def msf_text(frames):
    return f"{frames // 4500:02d}:{frames // 75 % 60:02d}:{frames % 75:02d}"


def fixtures(out, xorriso):
    os.makedirs(out, exist_ok=True)
    tree = os.path.join(out, "tree")
    make_tree(tree)
    iso = os.path.join(out, "game.iso")
    make_iso(xorriso, tree, iso)
    make_zero_size_dir(iso, os.path.join(out, "zero_size_dir.iso"))

    count = wrap(iso, os.path.join(out, "game.bin"))
    with open(os.path.join(out, "game.cue"), "w", newline="\r\n") as f:
        f.write('FILE "game.bin" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n')

    wrap(iso, os.path.join(out, "mode1.bin"), mode1=True)
    with open(os.path.join(out, "mode1.cue"), "w") as f:
        f.write('FILE "mode1.bin" BINARY\n  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\n')

    shutil.copyfile(os.path.join(out, "game.bin"), os.path.join(out, "form2.bin"))
    append_form2(os.path.join(out, "form2.bin"), count, FORM2_SECTORS)

    data_name, audio_name = "Multi (Track 1).bin", "Multi (Track 2).bin"
    shutil.copyfile(os.path.join(out, "game.bin"), os.path.join(out, data_name))
    audio_file(os.path.join(out, audio_name))
    with open(os.path.join(out, "multi.cue"), "w") as f:
        f.write(f'FILE "{data_name}" BINARY\n'
                "  TRACK 01 MODE2/2352\n"
                "    INDEX 01 00:00:00\n"
                f'FILE "{audio_name}" BINARY\n'
                "  TRACK 02 AUDIO\n"
                "    INDEX 00 00:00:00\n"
                f"    INDEX 01 {msf_text(AUDIO_PREGAP)}\n"
                "  TRACK 03 AUDIO\n"
                "    PREGAP 00:02:00\n"
                f"    INDEX 01 {msf_text(AUDIO_PREGAP + AUDIO_TRACK2)}\n")

    chd_source(out)

    # The test build knows the fixture set is complete only by this file.
    write(os.path.join(out, "stamp"), b"")


def disc_name(name):
    """A root file name the kernel's reader takes: 8.3, upper case."""
    stem, _, ext = name.partition(".")
    ok = lambda part, n: 0 < len(part) <= n and all(c.isdigit() or "A" <= c <= "Z" or c == "_" for c in part)
    if not ok(stem, 8) or (ext and not ok(ext, 3)):
        die(f"{name}: not an 8.3 upper-case name")
    return name


def program_disc(exe, cue, xorriso, files=(), volume=VOLUME_ID, boot=None, length=None, boot_args=""):
    """A disc that boots one program: SYSTEM.CNF names the EXE, stored under
    its own upper-cased name or the boot name given (a serial-shaped name
    such as ABCD_123.45 gives the disc its boot serial), with the argument
    text given after it on the BOOT line, beside the data files given as
    (NAME, PATH); OUT.bin beside OUT.cue holds the raw image.
    With length (an absolute MM:SS:FF) the track ends there: the cue sheet's
    POSTGAP stands for the sectors the file does not hold, so a long disc
    costs no space."""
    out = os.path.dirname(os.path.abspath(cue))
    stem = os.path.splitext(os.path.basename(cue))[0]
    name = disc_name(boot) if boot else os.path.splitext(os.path.basename(exe))[0].upper()[:8] + ".EXE"
    tree = os.path.join(out, stem + ".tree")
    shutil.rmtree(tree, ignore_errors=True)
    os.makedirs(tree)
    if any(c in boot_args for c in "\r\n") or not boot_args.isascii():
        die("--boot-args: one line of ASCII text")
    args = f" {boot_args}" if boot_args else ""
    cnf = f"BOOT = cdrom:\\{name};1{args}\r\nTCB = 4\r\nEVENT = 10\r\nSTACK = 801FFFF0\r\n"
    write(os.path.join(tree, "SYSTEM.CNF"), cnf.encode("ascii"))
    shutil.copyfile(exe, os.path.join(tree, name))
    for file_name, path in files:
        if file_name in ("SYSTEM.CNF", name):
            die(f"{file_name}: already on the disc")
        shutil.copyfile(path, os.path.join(tree, disc_name(file_name)))
    iso = os.path.join(out, stem + ".iso")
    make_iso(xorriso, tree, iso, volume)
    wrap(iso, os.path.join(out, stem + ".bin"))
    os.remove(iso)
    shutil.rmtree(tree)
    postgap = ""
    if length:
        m, s, fr = (int(v) for v in length.split(":"))
        sectors = os.path.getsize(os.path.join(out, stem + ".bin")) // 2352
        gap = (m * 60 + s) * 75 + fr - 150 - sectors
        if gap < 0:
            die(f"--length {length}: the image is longer")
        postgap = f"    POSTGAP {msf_text(gap)}\n" if gap else ""
    with open(cue, "w", newline="\r\n") as f:
        f.write(f'FILE "{stem}.bin" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n{postgap}')


def files_disc(iso, specs, xorriso):
    """A cooked image of files, each given as (NAME, SIZE, SEED), NAME in
    the root or as DIR/NAME below it; equal sizes and seeds give equal
    bytes."""
    tree = iso + ".tree"
    shutil.rmtree(tree, ignore_errors=True)
    os.makedirs(tree)
    for name, size, seed in specs:
        parts = [disc_name(part) for part in name.split("/")]
        os.makedirs(os.path.join(tree, *parts[:-1]), exist_ok=True)
        write(os.path.join(tree, *parts), pattern(size, seed))
    make_iso(xorriso, tree, iso)
    shutil.rmtree(tree)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = ap.add_subparsers(dest="cmd", required=True)
    fx = sub.add_parser("fixtures")
    fx.add_argument("outdir")
    fx.add_argument("--xorriso", default=shutil.which("xorriso") or "xorriso")
    wr = sub.add_parser("wrap")
    wr.add_argument("iso")
    wr.add_argument("bin")
    wr.add_argument("--mode1", action="store_true")
    ch = sub.add_parser("chd")
    ch.add_argument("outdir")
    ch.add_argument("--chdman", default=shutil.which("chdman") or "chdman")
    pg = sub.add_parser("program")
    pg.add_argument("exe")
    pg.add_argument("cue")
    pg.add_argument("--xorriso", default=shutil.which("xorriso") or "xorriso")
    pg.add_argument("--file", action="append", default=[], metavar="NAME=PATH",
                    help="a data file in the root directory")
    pg.add_argument("--volume", default=VOLUME_ID)
    pg.add_argument("--boot", help="the name the EXE is stored and booted under")
    pg.add_argument("--length", help="the absolute time MM:SS:FF where the track ends")
    pg.add_argument("--boot-args", default="", help="argument text after the name on the BOOT line")
    fl = sub.add_parser("files")
    fl.add_argument("iso")
    fl.add_argument("--file", action="append", default=[], metavar="NAME=SIZE:SEED")
    fl.add_argument("--xorriso", default=shutil.which("xorriso") or "xorriso")
    a = ap.parse_args()
    if a.cmd == "fixtures":
        fixtures(a.outdir, a.xorriso)
    elif a.cmd == "chd":
        chd_images(a.outdir, a.chdman)
    elif a.cmd == "program":
        files = []
        for spec in a.file:
            file_name, sep, path = spec.partition("=")
            if not sep or not path:
                die(f"--file {spec}: want NAME=PATH")
            files.append((file_name, path))
        program_disc(a.exe, a.cue, a.xorriso, files, a.volume, a.boot, a.length, a.boot_args)
    elif a.cmd == "files":
        specs = []
        for spec in a.file:
            name, sep, rest = spec.partition("=")
            size, sep2, seed = rest.partition(":")
            if not sep or not sep2 or not size.isdigit() or not seed.isdigit():
                die(f"--file {spec}: want NAME=SIZE:SEED")
            specs.append((name, int(size), int(seed)))
        files_disc(a.iso, specs, a.xorriso)
    else:
        wrap(a.iso, a.bin, a.mode1)


if __name__ == "__main__":
    main()
