#!/usr/bin/env python3
"""An independent PNG reader for the screenshot tests: walks the chunks,
checks every CRC, inflates IDAT with zlib (which checks the stream's
checksum) and undoes the row filters of 8-bit RGB images. Writes the
pixels as "W H\\n" followed by the rows, top first, 3 bytes a pixel.

usage: png_decode.py IMAGE.png OUT.rgb"""
import struct
import sys
import zlib


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def decode(data):
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("no PNG signature")
    at, ihdr, idat, ended = 8, None, b"", False
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        (crc,) = struct.unpack(">I", data[at + 8 + length:at + 12 + length])
        if zlib.crc32(kind + body) != crc:
            raise ValueError("bad CRC in " + kind.decode())
        if kind == b"IHDR":
            ihdr = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        elif kind == b"IEND":
            ended = True
            at += 12 + length
            break
        at += 12 + length
    if not ihdr or not ended or at != len(data):
        raise ValueError("missing IHDR or IEND, or bytes after IEND")
    w, h, depth, colour, _, _, interlace = ihdr
    if depth != 8 or colour != 2 or interlace != 0:
        raise ValueError("not 8-bit RGB without interlace")
    raw = zlib.decompress(idat)
    stride = 3 * w
    if len(raw) != h * (stride + 1):
        raise ValueError("raw size %d, not %d" % (len(raw), h * (stride + 1)))
    out, prev = bytearray(), bytearray(stride)
    for y in range(h):
        f = raw[y * (stride + 1)]
        row = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride if f else 0):
            a = row[i - 3] if i >= 3 else 0
            b = prev[i]
            c = prev[i - 3] if i >= 3 else 0
            if f == 1:
                row[i] = (row[i] + a) & 0xFF
            elif f == 2:
                row[i] = (row[i] + b) & 0xFF
            elif f == 3:
                row[i] = (row[i] + (a + b) // 2) & 0xFF
            elif f == 4:
                row[i] = (row[i] + paeth(a, b, c)) & 0xFF
            elif f != 0:
                raise ValueError("filter type %d" % f)
        out += row
        prev = row
    return w, h, bytes(out)


def main():
    with open(sys.argv[1], "rb") as f:
        w, h, px = decode(f.read())
    with open(sys.argv[2], "wb") as f:
        f.write(b"%d %d\n" % (w, h))
        f.write(px)


if __name__ == "__main__":
    try:
        main()
    except (ValueError, struct.error, zlib.error) as e:
        sys.stderr.write("png_decode: %s\n" % e)
        sys.exit(1)
