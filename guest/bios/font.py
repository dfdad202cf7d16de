#!/usr/bin/env python3
"""The ROM's kanji font for Krom2RawAdd (k_font.c), made at build time.

Source: Shinonome 16-dot gothic (shnmk16.pcf.gz, JIS X 0208), by Yasuyuki
Furukawa and the /efont/ project, from Debian's xfonts-shinonome. Its
authors put every font of the archive in the public domain (in Japan, where
rights cannot be given up, they declare they will not exercise them): free
to modify, convert, embed and redistribute, without any warranty.

    font.py FONT.pcf.gz OUT.bin OUT.S

writes the glyphs of Shift-JIS 8140h-84BEh, then of 889Fh-9872h, 188 codes a
lead byte, each 15 rows of 2 bytes (the leftmost pixel in bit 7 of a row's
first byte; a code the font lacks is blank), and the assembly that puts them
in the ROM as k_font_glyphs. The font's 16-row cells lose one row: a blank
bottom or top row, else the two neighbouring rows that differ least are
merged.
"""
import gzip
import struct
import sys

PCF_METRICS, PCF_BITMAPS, PCF_BDF_ENCODINGS = 1 << 2, 1 << 3, 1 << 5
RANGES = ((0x8140, 0x84BE), (0x889F, 0x9872))


def trail_ok(t):
    return 0x40 <= t <= 0xFC and t != 0x7F


def sjis_to_jis(code):
    """JIS X 0208 row/cell bytes of a two-byte Shift-JIS code."""
    hi, lo = code >> 8, code & 0xFF
    if hi >= 0xE0:
        hi -= 0x40
    j1 = (hi - 0x81) * 2 + 0x21
    if lo >= 0x9F:
        return j1 + 1, lo - 0x9F + 0x21
    return j1, lo - 0x40 + 0x21 - (1 if lo >= 0x80 else 0)


class Pcf:
    """The 16x16 glyphs of a PCF font, by encoding."""

    def __init__(self, data):
        if data[:4] != b"\x01fcp":
            raise SystemExit("font.py: not a PCF font")
        (count,) = struct.unpack_from("<I", data, 4)
        self.d = data
        self.tables = {}
        for i in range(count):
            kind, fmt, size, off = struct.unpack_from("<IIII", data, 8 + 16 * i)
            self.tables[kind] = off
        self._metrics()
        self._bitmaps()
        self._encodings()

    def _table(self, kind):
        off = self.tables[kind]
        (fmt,) = struct.unpack_from("<I", self.d, off)
        return off + 4, fmt, ">" if fmt & 4 else "<"

    def _metrics(self):
        off, fmt, e = self._table(PCF_METRICS)
        self.metrics = []
        if fmt & 0x100:  # compressed: bytes biased by 0x80
            (n,) = struct.unpack_from(e + "H", self.d, off)
            for i in range(n):
                m = struct.unpack_from("5B", self.d, off + 2 + 5 * i)
                self.metrics.append(tuple(v - 0x80 for v in m))
        else:
            (n,) = struct.unpack_from(e + "I", self.d, off)
            for i in range(n):
                self.metrics.append(struct.unpack_from(e + "5h", self.d, off + 4 + 12 * i))

    def _bitmaps(self):
        off, fmt, e = self._table(PCF_BITMAPS)
        if (fmt >> 4) & 3:
            raise SystemExit("font.py: bitmaps in scan units wider than a byte")
        (n,) = struct.unpack_from(e + "I", self.d, off)
        self.offsets = struct.unpack_from(e + "%dI" % n, self.d, off + 4)
        self.bits = off + 4 + 4 * n + 16
        self.pad = 1 << (fmt & 3)
        self.msb_bit = bool(fmt & 8)

    def _encodings(self):
        off, fmt, e = self._table(PCF_BDF_ENCODINGS)
        self.min2, self.max2, self.min1, self.max1, _ = struct.unpack_from(e + "5H", self.d, off)
        cells = (self.max2 - self.min2 + 1) * (self.max1 - self.min1 + 1)
        self.index = struct.unpack_from(e + "%dH" % cells, self.d, off + 10)

    def rows(self, row, cell):
        """The 16 rows (16-bit, leftmost pixel in bit 15) of a glyph, or None."""
        if not (self.min1 <= row <= self.max1 and self.min2 <= cell <= self.max2):
            return None
        g = self.index[(row - self.min1) * (self.max2 - self.min2 + 1) + cell - self.min2]
        if g == 0xFFFF:
            return None
        left, right, width, ascent, descent = self.metrics[g]
        if left != 0 or right > 16 or ascent + descent != 16:
            raise SystemExit("font.py: glyph %02X%02X is not a 16x16 cell" % (row, cell))
        stride = (2 + self.pad - 1) // self.pad * self.pad
        at = self.bits + self.offsets[g]
        out = []
        for r in range(16):
            b0, b1 = self.d[at + r * stride], self.d[at + r * stride + 1]
            if not self.msb_bit:
                b0, b1 = (int("{:08b}".format(b)[::-1], 2) for b in (b0, b1))
            out.append(b0 << 8 | b1)
        return out


def fifteen(rows):
    """16 rows to 15."""
    if rows[15] == 0:
        return rows[:15]
    if rows[0] == 0:
        return rows[1:]
    loss = [bin(rows[r] ^ rows[r + 1]).count("1") for r in range(15)]
    r = loss.index(min(loss))
    return rows[:r] + [rows[r] | rows[r + 1]] + rows[r + 2:]


def glyphs(font):
    out = bytearray()
    for first, last in RANGES:
        for code in range(first, last + 1):
            if not trail_ok(code & 0xFF):
                continue
            rows = font.rows(*sjis_to_jis(code))
            for r in fifteen(rows) if rows else [0] * 15:
                out += bytes((r >> 8, r & 0xFF))
    return bytes(out)


def main():
    if len(sys.argv) != 4:
        raise SystemExit(__doc__)
    font_path, bin_path, asm_path = sys.argv[1:]
    with gzip.open(font_path) as f:
        data = glyphs(Pcf(f.read()))
    with open(bin_path, "wb") as f:
        f.write(data)
    with open(asm_path, "w") as f:
        f.write("# Generated by guest/bios/font.py from Shinonome 16-dot gothic (public domain,\n"
                "# Debian's xfonts-shinonome): the ROM's glyphs for Krom2RawAdd.\n"
                "    .section .rodata\n    .globl k_font_glyphs\n    .balign 4\n"
                "k_font_glyphs:\n    .incbin \"%s\"\n    .size k_font_glyphs, %d\n" % (bin_path, len(data)))


if __name__ == "__main__":
    main()
