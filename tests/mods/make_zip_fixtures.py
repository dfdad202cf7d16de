#!/usr/bin/env python3
"""Writes the ZIP archives the install tests read into the folder given.

Good archives come straight from zipfile; broken ones are good ones with
central-directory fields patched afterwards, so that each shows one fault.
The payload files are written beside them for byte-for-byte comparison."""
import hashlib
import os
import random
import struct
import sys
import zipfile

out = sys.argv[1]
os.makedirs(out, exist_ok=True)

ABC_SHA = hashlib.sha256(b"abc").hexdigest()


def manifest(pid="zp", version="1.0.0"):
    return (f'format_version = 6\nid = "{pid}"\nversion = "{version}"\nname = "Zip"\n'
            '[[target]]\ngame_id = "*"\ndisc_sha256 = "' + "a" * 64 + '"\n'
            '[[feature]]\nid = "f"\nname = "F"\ndefault_enabled = true\n'
            '[[overlay]]\nfeature = "f"\ntarget = "disc_user"\noffset = 0\n'
            f'file = "data/abc.bin"\nsha256 = "{ABC_SHA}"\n').encode()


LEGACY = (b'format_version = 1\nid = "zl"\nversion = "2.0.0"\nname = "L"\n'
          b'[[target]]\ngame_id = "*"\ndisc_sha256 = "' + b"a" * 64 + b'"\n'
          b'[[derived_disc]]\npatch = "p.vcdiff"\npatch_sha256 = "' + b"a" * 64 +
          b'"\noutput_size = 10\noutput_sha256 = "' + b"a" * 64 + b'"\n')

rng = random.Random(103)
noise = bytes(rng.randrange(256) for _ in range(70000))
# Long runs and near repeats: back-references that overlap their own output.
runs = b"".join(bytes([i % 7]) * (i % 300 + 1) + noise[i:i + 5] for i in range(600))
files = {
    "data/abc.bin": b"abc",
    "data/noise.bin": noise,
    "data/runs.bin": runs,
    "dir\\file.bin": b"backslashes are folder separators",
    "empty.bin": b"",
}
for name, data in files.items():
    path = os.path.join(out, "payload", name.replace("\\", "/"))
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def write(name, entries, method=zipfile.ZIP_STORED, level=None):
    path = os.path.join(out, name)
    with zipfile.ZipFile(path, "w", compression=method, compresslevel=level) as z:
        for entry in entries:
            if isinstance(entry, zipfile.ZipInfo):
                z.writestr(entry, entries[entry])
            else:
                z.writestr(entry, entries[entry])
    return path


def central_headers(data):
    at = data.rfind(b"PK\x05\x06")
    count, offset = struct.unpack_from("<H", data, at + 10)[0], struct.unpack_from("<I", data, at + 16)[0]
    headers = []
    for _ in range(count):
        name_len, extra_len, comment_len = struct.unpack_from("<HHH", data, offset + 28)
        headers.append((offset, data[offset + 46:offset + 46 + name_len].decode()))
        offset += 46 + name_len + extra_len + comment_len
    return headers


def patched(source, name, entry, field, fmt, value):
    """Copies archive source to name with one central-directory field of the
    named entry (offset within the header) replaced."""
    data = bytearray(open(os.path.join(out, source), "rb").read())
    for offset, entry_name in central_headers(data):
        if entry_name == entry:
            struct.pack_into(fmt, data, offset + field, value)
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)


package = {"manifest.toml": manifest(), "empty/": b"", **files}
link = zipfile.ZipInfo("data/link.bin")
link.external_attr = (0o120777 << 16)  # a symbolic link to "abc.bin"
package[link] = b"abc.bin"
write("stored.zip", package)
write("deflated.zip", package, zipfile.ZIP_DEFLATED, 9)
write("deflated_fast.zip", package, zipfile.ZIP_DEFLATED, 1)
write("second.zip", {"manifest.toml": manifest() + b"# another build of the same version\n",
                     "data/abc.bin": b"abc"})
write("legacy.zip", {"manifest.toml": LEGACY, "p.vcdiff": b"delta"}, zipfile.ZIP_DEFLATED, 9)
write("nested.zip", {"pkg/manifest.toml": manifest(), "pkg/data/abc.bin": b"abc"})
write("slip.zip", {"manifest.toml": manifest(), "data/abc.bin": b"abc", "../x": b"x"})
write("drive.zip", {"manifest.toml": manifest(), "data/abc.bin": b"abc", "C:/x": b"x"})
write("absolute.zip", {"manifest.toml": manifest(), "data/abc.bin": b"abc", "/tmp/x": b"x"})
write("bad_manifest.zip", {"manifest.toml": b"format_version = 6\n", "data/abc.bin": b"abc"})
write("dev_only.zip", {"manifest.toml": manifest().replace(b'default_enabled = true\n',
                                                           b'default_enabled = true\nchannel = "developer"\n'),
                       "data/abc.bin": b"abc"})

small = {"manifest.toml": manifest(), "data/abc.bin": b"abc", "data/z.bin": b"z" * 4000}
write("small_stored.zip", small)
write("small_deflated.zip", small, zipfile.ZIP_DEFLATED, 9)
# Central-directory field offsets: flags 8, method 10, CRC 16, compressed
# size 20, uncompressed size 24, local header offset 42.
patched("small_stored.zip", "bad_crc.zip", "data/z.bin", 16, "<I", 0x12345678)
patched("small_stored.zip", "encrypted.zip", "data/z.bin", 8, "<H", 1)
patched("small_stored.zip", "bzip2.zip", "data/z.bin", 10, "<H", 12)
patched("small_stored.zip", "stored_sizes.zip", "data/z.bin", 24, "<I", 3999)
patched("small_deflated.zip", "inflate_short.zip", "data/z.bin", 24, "<I", 4001)
patched("small_deflated.zip", "inflate_long.zip", "data/z.bin", 24, "<I", 3999)
patched("small_stored.zip", "bad_local.zip", "data/z.bin", 42, "<I", 1)
patched("small_deflated.zip", "bad_payload.zip", "data/z.bin", 20, "<I", 0x7FFFFFFF)
patched("small_stored.zip", "too_big_a.zip", "data/abc.bin", 24, "<I", 0x08000000)
patched("too_big_a.zip", "too_big.zip", "data/z.bin", 24, "<I", 0x08000001 - len(manifest()))
patched("small_stored.zip", "at_limit_a.zip", "data/abc.bin", 24, "<I", 0x08000000)
patched("at_limit_a.zip", "at_limit.zip", "data/z.bin", 24, "<I", 0x08000000 - len(manifest()))
# A NUL inside a name that is safe only up to it ("x/../.." climbs out).
write("nul_a.zip", {"manifest.toml": manifest(), "data/abc.bin": b"abc", "x/../..Zy": b"x"})
data = open(os.path.join(out, "nul_a.zip"), "rb").read().replace(b"x/../..Zy", b"x/../..\0y")
open(os.path.join(out, "nul.zip"), "wb").write(data)
os.remove(os.path.join(out, "nul_a.zip"))
os.remove(os.path.join(out, "too_big_a.zip"))
os.remove(os.path.join(out, "at_limit_a.zip"))

end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 0, 0, 0, 0, 0)
open(os.path.join(out, "end_only.zip"), "wb").write(end)
open(os.path.join(out, "short.zip"), "wb").write(end[:21])
open(os.path.join(out, "no_end.zip"), "wb").write(b"\0" * 100)
open(os.path.join(out, "entries_4097.zip"), "wb").write(struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 4097, 4097, 0, 0, 0))
# The end record found behind a comment.
data = open(os.path.join(out, "small_deflated.zip"), "rb").read()
at = data.rfind(b"PK\x05\x06")
comment = b"C" * 300
open(os.path.join(out, "commented.zip"), "wb").write(data[:at + 20] + struct.pack("<H", len(comment)) + comment)
