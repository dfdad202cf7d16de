#!/usr/bin/env python3
"""Writes the binary seeds of the fuzz corpora (tests/fuzz/corpus): small
valid inputs, so that each target starts past the first checks of its
format. The text seeds (cue sheets, TOML files) are kept by hand; this
script makes the disc images, CHD images, PS-X EXEs, ELF files and memory
cards. Run it from anywhere; chdman (mame-tools) makes the CHD seeds.

    python3 tests/fuzz/make_seeds.py
"""
import os
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "discgen"))
import cdsector  # noqa: E402

CORPUS = os.path.join(HERE, "corpus")


def write(target, name, data):
    d = os.path.join(CORPUS, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


# ---- ISO 9660 --------------------------------------------------------------------

def both16(v):
    return struct.pack("<H", v) + struct.pack(">H", v)


def both32(v):
    return struct.pack("<I", v) + struct.pack(">I", v)


def record(name, lba, size, directory=False):
    ident = {".": b"\x00", "..": b"\x01"}.get(name, name.encode())
    n = 33 + len(ident)
    pad = n % 2
    return (bytes([n + pad, 0]) + both32(lba) + both32(size) + bytes([126, 1, 1, 0, 0, 0, 0]) +
            bytes([2 if directory else 0, 0, 0]) + both16(1) + bytes([len(ident)]) + ident + b"\x00" * pad)


def sector(data):
    assert len(data) <= 2048
    return data + b"\x00" * (2048 - len(data))


SYSTEM_CNF = b"BOOT = cdrom:\\SLUS_012.34;1\r\nTCB = 4\r\nEVENT = 10\r\nSTACK = 801FFFF0\r\n"
README = b"A file one folder down.\n"


def iso_sectors():
    """Sectors 16 on: the volume descriptor, the root, SYSTEM.CNF, a folder
    and its file, then the descriptor set terminator."""
    pvd = bytearray(2048)
    pvd[0:7] = b"\x01CD001\x01"
    pvd[40:72] = b"KV_FUZZ".ljust(32)
    pvd[80:88] = both32(23)
    pvd[120:124] = both16(1)
    pvd[124:128] = both16(1)
    pvd[128:132] = both16(2048)
    pvd[156:190] = record(".", 17, 2048, True)
    root = (record(".", 17, 2048, True) + record("..", 17, 2048, True) +
            record("SYSTEM.CNF;1", 18, len(SYSTEM_CNF)) + record("DATA", 19, 2048, True))
    data = record(".", 19, 2048, True) + record("..", 17, 2048, True) + record("README.TXT;1", 20, len(README))
    term = b"\xffCD001\x01"
    return [bytes(pvd), sector(root), sector(SYSTEM_CNF), sector(data), sector(README), sector(term)]


def disc_seeds():
    s = iso_sectors()
    body = b"".join(s).rstrip(b"\x00")
    for form, name in ((1, "iso_2048"), (2, "iso_2352_mode2"), (3, "iso_2352_mode1")):
        write("disc", name, bytes([form]) + body)
    # As stored: a whole raw image with its empty system area.
    raw = b"".join(cdsector.mode2_form1(lba, b"\x00" * 2048) for lba in range(16))
    raw += b"".join(cdsector.mode2_form1(16 + k, d) for k, d in enumerate(s))
    return raw


# ---- CHD ---------------------------------------------------------------------------

def chd_seeds(raw_image):
    with tempfile.TemporaryDirectory() as tmp:
        with open(os.path.join(tmp, "disc.bin"), "wb") as f:
            f.write(raw_image)
        with open(os.path.join(tmp, "audio.bin"), "wb") as f:
            f.write(bytes(range(256)) * (2352 * 6 // 256) + b"\x00" * (2352 * 6 % 256))
        with open(os.path.join(tmp, "disc.cue"), "w") as f:
            f.write('FILE "disc.bin" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n'
                    'FILE "audio.bin" BINARY\n  TRACK 02 AUDIO\n    PREGAP 00:00:02\n    INDEX 01 00:00:00\n')
        for codec in ("cdzl", "cdlz"):
            chdman(tmp, "disc.cue", "two_tracks_" + codec, ["-c", codec])
        # Two sectors of sound alone, one frame a hunk: an uncompressed
        # image (a plain map) and the FLAC codec stay small that way.
        with open(os.path.join(tmp, "short.cue"), "w") as f:
            f.write('FILE "short.bin" BINARY\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n')
        with open(os.path.join(tmp, "short.bin"), "wb") as f:
            f.write(bytes(range(256)) * (2352 * 2 // 256) + b"\x00" * (2352 * 2 % 256))
        for codec in ("none", "cdfl"):
            chdman(tmp, "short.cue", "audio_" + codec, ["-c", codec, "-hs", "2448"])


def chdman(tmp, cue, name, options):
    out = os.path.join(tmp, name + ".chd")
    subprocess.run(["chdman", "createcd", "-i", os.path.join(tmp, cue), "-o", out, "-f"] + options,
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(out, "rb") as f:
        write("chd", name, f.read())


# ---- PS-X EXE ----------------------------------------------------------------------

def psx_exe(text, load=0x80010000, entry=None, bss=(0, 0), guard=0):
    h = bytearray(2048)
    h[0:8] = b"PS-X EXE"
    struct.pack_into("<IIII", h, 16, entry or load, 0, load, len(text))
    struct.pack_into("<II", h, 40, *bss)
    struct.pack_into("<II", h, 48, 0x801FFFF0, 0)
    if guard:
        h[2016:2024] = b"VANTGRD1"
        struct.pack_into("<I", h, 2024, guard)
    return bytes(h) + text


def exe_seeds():
    loop = struct.pack("<4I", 0x08004000, 0, 0x03E00008, 0)  # j 0x80010000; nop; jr ra; nop
    write("psx_exe", "small", psx_exe(loop))
    write("psx_exe", "bss_after_text", psx_exe(loop * 4, bss=(0x80010040, 0x1000)))
    write("psx_exe", "guarded", psx_exe(loop * 256 + b"\x00" * 4, guard=8))


# ---- ELF -----------------------------------------------------------------------------

def elf(text_addr, words, rodata_addr=None, rodata=b"", symbols=()):
    """A 32-bit little-endian MIPS ET_EXEC with .text, optional .rodata, a
    symbol table and its string tables; one PT_LOAD per section."""
    text = b"".join(struct.pack("<I", w) for w in words)
    shstr = b"\x00.text\x00.rodata\x00.symtab\x00.strtab\x00.shstrtab\x00"
    strtab = b"\x00"
    syms = [b"\x00" * 16]
    for name, value, func in symbols:
        syms.append(struct.pack("<IIIBBH", len(strtab), value, 4, 0x12 if func else 0x10, 0, 1))
        strtab += name.encode() + b"\x00"
    symtab = b"".join(syms)
    sections = [(".text", 1, 0x6, text_addr, text), (".rodata", 1, 0x2, rodata_addr or 0, rodata),
                (".symtab", 2, 0, 0, symtab), (".strtab", 3, 0, 0, strtab), (".shstrtab", 3, 0, 0, shstr)]
    if not rodata:
        sections.pop(1)
    off = 52 + 32 * 2
    body = b""
    placed = []
    for name, kind, flags, addr, data in sections:
        while (off + len(body)) % 4:
            body += b"\x00"
        placed.append((name, kind, flags, addr, off + len(body), data))
        body += data
    while (off + len(body)) % 4:
        body += b"\x00"
    shoff = off + len(body)
    loads = [p for p in placed if p[3]]
    phdrs = b""
    for name, kind, flags, addr, at, data in loads:
        phdrs += struct.pack("<8I", 1, at, addr, addr, len(data), len(data), 5 if flags & 4 else 4, 4)
    phdrs = phdrs.ljust(64, b"\x00")
    shdrs = b"\x00" * 40
    names = {n: shstr.index(n.encode()) for n in (".text", ".rodata", ".symtab", ".strtab", ".shstrtab")}
    index = {p[0]: k + 1 for k, p in enumerate(placed)}
    for name, kind, flags, addr, at, data in placed:
        link = index[".strtab"] if name == ".symtab" else 0
        info = 1 if name == ".symtab" else 0
        entsize = 16 if name == ".symtab" else 0
        shdrs += struct.pack("<10I", names[name], kind, flags, addr, at, len(data), link, info, 4, entsize)
    ehdr = (b"\x7fELF\x01\x01\x01" + b"\x00" * 9 +
            struct.pack("<HHIIIIIHHHHHH", 2, 8, 1, text_addr, 52, shoff, 0x1000, 52, 32, len(loads), 40,
                        len(placed) + 1, index[".shstrtab"]))
    return ehdr + phdrs[:32 * len(loads)].ljust(64, b"\x00") + body + shdrs


def elf_seeds():
    base = 0x80010000
    # main: a switch through a jump table in .rodata, a call, a return.
    words = [
        0x2C820003,  # sltiu v0, a0, 3
        0x10400008,  # beqz v0, +8 (default)
        0x00000000,
        0x3C038002,  # lui v1, 0x8002
        0x00041080,  # sll v0, a0, 2
        0x00621821,  # addu v1, v1, v0
        0x8C620000,  # lw v0, 0(v1)
        0x00000000,
        0x00400008,  # jr v0
        0x00000000,
        0x0C004010,  # jal 0x80010040
        0x00000000,
        0x03E00008,  # jr ra
        0x00000000,
        0x03E00008, 0x00000000,
        0x03E00008,  # 0x80010040: jr ra
        0x24020001,  # addiu v0, zero, 1
    ]
    table = struct.pack("<3I", base + 0x28, base + 0x30, base + 0x38)
    write("elf", "game_switch", elf(base, words, 0x80020000, table,
                                    [("main", base, True), ("leaf", base + 0x40, True)]))
    # A BIOS: ROM code that jumps to a kernel copy in low RAM.
    rom = [0x3C088000, 0x35080500, 0x01000008, 0x00000000, 0x03E00008, 0x00000000]
    write("elf", "bios_rom", elf(0xBFC00000, rom, symbols=[("reset", 0xBFC00000, True),
                                                            ("__kernel_rom", 0xBFC00010, False),
                                                            ("__kernel_ram", 0x500, False),
                                                            ("__kernel_ram_end", 0x508, False)]))


# ---- memory cards ------------------------------------------------------------------

def memcard_seeds():
    frames = [bytearray(128) for _ in range(64)]
    frames[0][0:2] = b"MC"
    for n in range(1, 16):
        frames[n][0] = 0xA0
        frames[n][8:10] = b"\xff\xff"
    frames[1][0] = 0x51
    frames[1][4:8] = struct.pack("<I", 8192)
    frames[1][8:10] = b"\xff\xff"
    frames[1][10:30] = b"BASLUS-01234SAVE0001"
    frames[63] = bytearray(frames[0])
    for f in frames:
        x = 0
        for b in f[:127]:
            x ^= b
        f[127] = x
    card = b"".join(frames)
    save = bytearray(128)
    save[0:4] = b"SC\x11\x01"
    # The low bit pads the card to 128 KiB: the directory and a save's title.
    write("memcard", "one_save", b"\x01" + card + bytes(save))
    write("memcard", "not_a_card", b"\x00" + card[:512])


def cue_seeds():
    # A sheet, its NUL, then the bytes of its track.bin.
    sheet = (b'FILE "track.bin" BINARY\n  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\n'
             b'  TRACK 02 MODE2/2336\n    INDEX 01 00:00:02\n')
    track = b"".join(cdsector.mode1(lba, bytes([lba]) * 2048) for lba in range(4))
    write("cue", "own_track_data", sheet + b"\x00" + track)


def translator_exe_seeds():
    # A switch through a jump table inside the image, a call, a leaf.
    words = [0x2C820003, 0x10400009, 0, 0x3C038001, 0x24630050, 0x00041080, 0x00621821, 0x8C620000, 0,
             0x00400008, 0, 0x0C004010, 0, 0x03E00008, 0, 0, 0x03E00008, 0x24020001, 0x03E00008, 0,
             0x8001002C, 0x80010034, 0x80010048]
    exe = psx_exe(b"".join(struct.pack("<I", w) for w in words))
    seeds = b"# entries\n0x80010000 main\n0x80010040 leaf  # a leaf\n"
    for reachable, name in ((0, "whole_image"), (0x8000, "reachable")):
        write("translator_exe", name, struct.pack("<H", len(seeds) | reachable) + seeds + exe)


def cdrom_snapshot_seeds():
    # A controller 100 bytes into sector 16 of a double-speed ReadN, its
    # data-ready raised and the next sector 200000 cycles away.
    s = bytearray(4935)

    def put(at, fmt, *v):
        struct.pack_into("<" + fmt, s, at, *v)

    put(0, "5B", 0, 0x22, 0x80, 0x1F, 0x01)
    put(5, "3I", 1, 7, 7)
    put(41, "B", 0x22)
    put(57, "2I", 1, 1)
    s[65:65 + 2048] = bytes(i % 251 for i in range(2048))
    put(2405, "3i", 100, 1, 2048)
    s[2417:2417 + 2048] = s[65:65 + 2048]
    put(4757, "2i", 16, 2048)
    put(4785, "3B", 0x80, 1, 2)
    put(4792, "3Bii", 0, 2, 16, 16, 0)
    put(4803, "4i", 1, 0, 2, 17)
    put(4819, "2Bi", 0x80, 0x06, 200000)
    put(4876, "3B", 0xFF, 0xFF, 0xFF)
    put(4883, "3i", 1, 1, 32)
    write("cdrom_snapshot", "section", bytes(s))
    # Patches to the target's own section: the slot's read position, the
    # parameter count, the pending second response and its command.
    write("cdrom_snapshot", "patches", bytes([0x09, 0x65, 0x40, 0x00, 0x25, 0x03, 0x13, 0x1F, 0x09,
                                              0x13, 0x20, 0x01, 0x13, 0x24, 0x30]))


def sio_snapshot_seeds():
    # An analog pad on port 0 answering its third poll byte, which is still
    # shifting; both card contexts idle with their flag byte; a JogCon on
    # port 1.
    s = bytearray(565)

    def put(at, fmt, *v):
        struct.pack_into("<" + fmt, s, at, *v)

    put(0, "2B4H", 0x00, 0xFF, 0x0001, 0x000D, 0x1003, 0x0088)
    put(10, "3BII", 1, 2, 3, 2, 0)
    s[21:29] = bytes([0x73, 0x5A, 0xFF, 0xFF, 0x80, 0x80, 0x80, 0x80])
    put(29, "3B2Bhh", 8, 3, 0x42, 0, 0, -1, -1)
    for at in (184, 185 + 142, 328 + 142):
        s[at] = 0x08
    put(471, "I", 1)
    put(475, "IIBi", 1, 1, 0x00, 800)
    put(493, "I", 1)
    put(533, "4BI", 2, 0, 170, 0, 12)
    s[541:553] = bytes([0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF] * 2)
    put(563, "2B", 1, 2)
    write("sio_snapshot", "current", bytes(s))
    write("sio_snapshot", "older_541", bytes(s[:541]))
    # Patches to the target's own payload: the shift's remaining cycles, the
    # reply index and the parked card's state.
    write("sio_snapshot", "patches", bytes([0x01, 0xE4, 0x10, 0x00, 0x1E, 0x05, 0x00, 0xB9, 0x0B]))


def mdec_snapshot_seeds():
    # An idle decoder with its tables: the 340-byte header alone.
    s = bytearray(340)
    struct.pack_into("<I", s, 0, 2)
    struct.pack_into("<I", s, 12, 0x80040000)
    s[62] = 2
    s[63] = 4
    s[68:132] = bytes(range(1, 65))
    s[132:196] = bytes(range(2, 66))
    for i in range(64):
        struct.pack_into("<h", s, 196 + 2 * i, (i * 97) % 4096 - 2048)
    struct.pack_into("<q", s, 332, -1)
    write("mdec_snapshot", "idle", bytes(s))
    # Patches to the target's own section: the command's expected count,
    # the block field and the output position.
    write("mdec_snapshot", "patches", bytes([0x00, 0x09, 0x02, 0x00, 0x3F, 0x05, 0x00, 0x30, 0x10]))


def spu_snapshot_seeds():
    # A silent SPU's state (every field 0 holds), an empty CD ring, and
    # patches to the target's own state: a voice's block position, the
    # capture position and the private voices' cycle field.
    write("spu_snapshot", "silent_state", bytes(3316))
    write("spu_snapshot", "empty_cd_ring", bytes(4))
    write("spu_snapshot", "patches", bytes([0x02, 0x52, 0x1B, 0x0C, 0xE0, 0x10, 0x19, 0x38, 0x02]))


def gpu_snapshot_seeds():
    """GPU register images (a savestate section) as the runtime writes them."""
    def gpu_image(state=0, cmd=(), collected=0, needed=0, write=(0, 0, 0, 0, 0, 0), remaining=0, read=None):
        head = [0] * 35
        head[24] = 1                              # display_disabled
        head[30:34] = [512, 3072, 16, 256]        # the display ranges
        words = list(cmd) + [0] * (16 - len(cmd))
        img = struct.pack("<35I", *head) + struct.pack("<I", state) + struct.pack("<16I", *words)
        img += struct.pack("<iiII", collected, needed, 0x80100000, 0x80100000)
        img += struct.pack("<HiiHII", 0, 0, 0, 0, 0, 0)  # the polyline, packed
        img += struct.pack("<6HI", *write, remaining)
        img += struct.pack("<I6H", 1, *read) if read else struct.pack("<I6H", 0, 0, 0, 0, 0, 0, 0)
        img += struct.pack("<IiI", 0, 0, 0)
        assert len(img) == 288
        return img
    nops = struct.pack("<4I", 0x01000000, 0xE1000200, 0x02FFFFFF, 0x00000000)
    write("gpu_snapshot", "reset", gpu_image() + nops)
    write("gpu_snapshot", "half_a_triangle", gpu_image(1, (0x20FF0000, 0x00100010), 2, 4) + nops)
    write("gpu_snapshot", "open_upload", gpu_image(2, (0xA0000000,), 3, 3, (10, 20, 16, 2, 3, 1), 9) + nops)
    write("gpu_snapshot", "reading", gpu_image(read=(0, 0, 8, 4, 2, 1)))


def dma_snapshot_seeds():
    """DMA controller images (a savestate section) as the runtime writes them."""
    def dma_image(walk=None, cdrom=None):
        regs = [0] * 21
        regs[6 * 3 + 2] = 2                       # the clear channel steps backwards
        img = struct.pack("<21I", *regs) + struct.pack("<II", 0x07654321, 0)
        img += struct.pack("<BBIIII", 0, 0, 0, 0, 0, 0) * 2
        img += struct.pack("<BBIIII", *(cdrom or (0, 0, 0, 0, 0, 0)))
        img += struct.pack("<BBBB10I", *(walk or (0,) * 14))
        img += struct.pack("<BII", 0, 0, 0) * 7
        assert len(img) == 253
        return img
    write("dma_snapshot", "reset", dma_image())
    write("dma_snapshot", "walking", dma_image(walk=(1, 3, 1, 0, 0x100, 0x100, 0xFFFFFF, 4, 1, 1, 1, 0x40000, 2,
                                                      0xFFFFFFFF)) + b"\x10")
    write("dma_snapshot", "cdrom", dma_image(cdrom=(1, 0, 512, 100, 0, 0x1000)))


def mod_arena_snapshot_seeds():
    """Mod-arena chunks (a savestate section) as the runtime writes them."""
    def arena_chunk(m, g):
        return struct.pack("<4I", 1, 0x800000, m, g) + bytes(range(m)) + bytes(range(g))
    write("mod_arena_snapshot", "both", bytes([4, 8, 0]) + arena_chunk(4, 8))
    write("mod_arena_snapshot", "in_a_pass", bytes([16, 0, 1]) + arena_chunk(16, 0))


def resident_pack_seeds():
    """A resident pack file: two files sharing one blob of one sector, and
    one derived blob of 5 bytes after it."""
    import hashlib
    key = hashlib.sha256(b"seed").digest()
    sector = bytes(range(256)) * 8
    derived = b"\x01\x02\x03\x04\x05"
    data = sector + derived
    blobs = [(0, sector), (2048, derived)]
    files = [(100, 2000, 2048, 1, 0), (300, 2048, 2048, 0, 0)]
    head = b"PSXRES01" + struct.pack("<IIII", 1, len(files), 1, len(blobs)) + key + struct.pack("<Q", len(data))
    for f in files:
        head += struct.pack("<5I", *f)
    head += struct.pack("<Ii16sI", 1, -3, b"K" * 16, 1)
    for offset, b in blobs:
        head += struct.pack("<QII", offset, len(b), 0) + hashlib.sha256(b).digest()
    write("resident_pack", "two_files", head + hashlib.sha256(head).digest() + data)


def texture_image_seeds():
    """Replacement images: a 3 x 2 RGBA PNG, the same cut short, a PNG
    header with no image data, and the opening of an animated WebP."""
    import zlib

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
    rows = b"".join(b"\x00" + bytes(range(r * 12, r * 12 + 12)) for r in range(2))
    ihdr = chunk(b"IHDR", struct.pack(">IIBBBBB", 3, 2, 8, 6, 0, 0, 0))
    png = b"\x89PNG\r\n\x1a\n" + ihdr + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b"")
    write("texture_image", "rgba_3x2.png", png)
    write("texture_image", "truncated.png", png[:len(png) - 20])
    write("texture_image", "header_only.png", b"\x89PNG\r\n\x1a\n" + ihdr)
    vp8x = b"VP8X" + struct.pack("<I", 10) + b"\x02\x00\x00\x00" + struct.pack("<I", 15)[:3] * 2
    anim = b"ANIM" + struct.pack("<I", 6) + bytes(6)
    body = b"WEBP" + vp8x + anim
    write("texture_image", "animated.webp", b"RIFF" + struct.pack("<I", len(body)) + body)


def texture_state_seeds():
    """HDT1 tracking states: none, and two uploads of which the second
    was cut by a write into four fragments."""
    head = lambda next_id, count: b"HDT1" + struct.pack("<IIIII", 1, next_id, 0, count, 0)
    write("texture_state", "empty", head(1, 0))
    up1 = struct.pack("<IIIHHI", 1, 0, 0x1234, 16, 16, 1) + struct.pack("<6H", 0, 0, 16, 16, 0, 0)
    frags = [(100, 0, 16, 4, 0, 0), (100, 8, 16, 8, 0, 8), (100, 4, 4, 4, 0, 4), (108, 4, 8, 4, 8, 4)]
    up2 = struct.pack("<IIIHHI", 2, 0, 0x5678, 16, 16, len(frags)) + b"".join(struct.pack("<6H", *f) for f in frags)
    write("texture_state", "two_uploads", head(3, 2) + up1 + up2)


def zip_archive_seeds():
    import io
    import zipfile
    entries = [("manifest.toml", b'format_version = 6\nid = "z"\n'), ("dir/", b""),
               ("dir\\a.bin", b"abc" * 40), ("b.bin", bytes(range(256)))]
    for name, method in (("stored", zipfile.ZIP_STORED), ("deflated", zipfile.ZIP_DEFLATED)):
        buf = io.BytesIO()
        with zipfile.ZipFile(buf, "w", compression=method, compresslevel=9 if method else None) as z:
            for entry, data in entries:
                z.writestr(zipfile.ZipInfo(entry, (2020, 1, 1, 0, 0, 0)), data, compress_type=method)
        write("zip_archive", name, buf.getvalue())
    write("zip_archive", "end_only", struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 0, 0, 0, 0, 0))


def main():
    spu_snapshot_seeds()
    mdec_snapshot_seeds()
    sio_snapshot_seeds()
    cdrom_snapshot_seeds()
    gpu_snapshot_seeds()
    dma_snapshot_seeds()
    mod_arena_snapshot_seeds()
    resident_pack_seeds()
    texture_image_seeds()
    texture_state_seeds()
    translator_exe_seeds()
    cue_seeds()
    raw = disc_seeds()
    chd_seeds(raw)
    exe_seeds()
    elf_seeds()
    memcard_seeds()
    zip_archive_seeds()


if __name__ == "__main__":
    main()
