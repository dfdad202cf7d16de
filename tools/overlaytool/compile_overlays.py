#!/usr/bin/env python3
"""Compiles captured overlay code into the overlay cache: the command the
runtime's autocompile runs while the game plays.

  compile_overlays.py --captures FILE --game-toml FILE --recompiler PATH
                      --runtime-include DIR --project-root DIR --out-dir DIR
                      [--cps] --compiler gcc|tcc [--gcc PATH] [--tcc PATH]

Each record of the capture file (the runtime's overlay_captures.json) is
translated by kestravin-game into one library source and its range manifest,
compiled with gcc or tcc -shared against the runtime's headers, and
published into the title's cache directory for that compiler:

  OUT/<game id>/<compiler>/linux-x64/cg18_0bea7895_gc<config hash>_f2/RRRRRRRR_CCCCCCCC.so

(R the record's physical load address, C the CRC-32 of its bytes), the
manifest beside it first, each file moved into place whole. Every library
published prints "PSX_SHARD_PUBLISHED <path>"; the last line is
"PSX_SHARD_RESULT ok=N failed=N skipped=N". A record without entries, or
whose library is in the cache already, is skipped; one that cannot be
translated or compiled is failed and the rest go on. The exit status is 0
when nothing failed.

The runtime's environment: PSX_OVERLAY_CAPTURES and PSX_OVERLAY_CACHE_DIR
stand in for --captures and --out-dir when those are not given;
PSX_OVERLAY_FLAVOR and PSX_OVERLAY_ARCH_ABI, when set, must name what this
script builds ("2", "linux-x64"). Every program runs with an argument
vector, never through a shell.
"""
import argparse
import base64
import json
import os
import subprocess
import sys
import tempfile
import zlib

FLAVOR = "2"
ARCH_ABI = "linux-x64"
# The identity of the libraries the runtime accepts: codegen version and
# hash, and the cache format, as its cache directories name them.
CODEGEN_VERSION = 18
CODEGEN_HASH = 0x0BEA7895
CACHE_FORMAT = 2
GCC_FLAGS = ["-O2", "-fno-gcse", "-fPIC", "-Wno-unused-label", "-Wno-unused-function", "-Wno-unused-variable"]


def say(line):
    print(line, flush=True)


def stop(message):
    say(f"error: {message}")
    say("PSX_SHARD_RESULT ok=0 failed=1 skipped=0")
    sys.exit(1)


def run(argv, capture=False):
    sys.stdout.flush()
    try:
        return subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=capture, text=capture)
    except OSError as e:
        return subprocess.CompletedProcess(argv, 127, "", f"{argv[0]}: {e.strerror}")


def arguments():
    p = argparse.ArgumentParser(description="Compiles captured overlay code into the overlay cache.")
    p.add_argument("--captures", default=os.environ.get("PSX_OVERLAY_CAPTURES"))
    p.add_argument("--out-dir", default=os.environ.get("PSX_OVERLAY_CACHE_DIR"))
    for name in ("--game-toml", "--recompiler", "--runtime-include", "--project-root"):
        p.add_argument(name, required=True)
    # Our translator has one form, which serves continuation-style runtimes too.
    p.add_argument("--cps", action="store_true")
    p.add_argument("--compiler", required=True, choices=("gcc", "tcc"))
    p.add_argument("--gcc", default="gcc")
    p.add_argument("--tcc")
    return p.parse_args()


def main():
    a = arguments()
    for var, want in (("PSX_OVERLAY_FLAVOR", FLAVOR), ("PSX_OVERLAY_ARCH_ABI", ARCH_ABI)):
        have = os.environ.get(var)
        if have and have != want:
            stop(f"{var} is {have!r}; this toolchain builds {want!r}")
    if not a.captures or not a.out_dir:
        stop("no capture file or cache directory (--captures, --out-dir)")
    compiler = a.tcc if a.compiler == "tcc" else a.gcc
    if not compiler:
        stop("--compiler tcc needs --tcc")

    tag = run([a.recompiler, "--cache-tag", a.game_toml], capture=True)
    fields = tag.stdout.split() if tag.returncode == 0 else []
    if len(fields) != 2:
        stop(f"cannot read the title's cache tag from {a.game_toml}: {tag.stderr.strip()}")
    game, config_hash = fields
    tier = os.path.join(a.out_dir, game, a.compiler, ARCH_ABI,
                        f"cg{CODEGEN_VERSION}_{CODEGEN_HASH:08x}_gc{config_hash}_f{CACHE_FORMAT}")

    try:
        with open(a.captures, encoding="ascii") as f:
            records = json.load(f)
        if not isinstance(records, list):
            raise ValueError("not a list of records")
    except (OSError, ValueError) as e:
        stop(f"{a.captures}: {e}")
    try:
        os.makedirs(tier, exist_ok=True)
    except OSError as e:
        stop(f"{tier}: {e.strerror}")

    ok = failed = skipped = 0
    with tempfile.TemporaryDirectory(prefix=".compile.", dir=tier) as work:
        for k, r in enumerate(records):
            try:
                region = int(r["load_addr"], 16) & 0x1FFFFFFF
                crc = zlib.crc32(base64.b64decode(r["bytes_b64"], validate=True))
                entries = len(r["seeds"]) + len(r["dispatch_entry_pcs"])
            except (KeyError, TypeError, ValueError) as e:
                say(f"record {k}: unreadable ({e})")
                failed += 1
                continue
            stem = f"{region:08X}_{crc:08X}"
            library = os.path.join(tier, stem + ".so")
            if entries == 0 or os.path.exists(library):
                skipped += 1
                continue
            c, ranges, built = (os.path.join(work, stem + ext) for ext in (".c", ".ranges", ".so"))
            say(f"emit: record {k} as {stem}")
            if run([a.recompiler, "--overlay", a.captures, "--record", str(k), "-o", c, "--ranges", ranges]).returncode:
                failed += 1
                continue
            if a.compiler == "tcc":
                argv = [compiler, "-shared", "-I", a.runtime_include, "-Wl,-Bsymbolic", c, "-o", built]
            else:
                argv = [compiler, "-shared", *GCC_FLAGS, "-I", a.runtime_include, "-Wl,-Bsymbolic",
                        "-Wl,-z,noexecstack", c, "-o", built]
            say(f"compile: {stem} with {a.compiler}")
            if run(argv).returncode:
                failed += 1
                continue
            try:
                os.replace(ranges, os.path.join(tier, stem + ".ranges"))
                os.replace(built, library)
            except OSError as e:
                say(f"publish: {stem}: {e.strerror}")
                failed += 1
                continue
            ok += 1
            say(f"PSX_SHARD_PUBLISHED {os.path.abspath(library)}")
    say(f"PSX_SHARD_RESULT ok={ok} failed={failed} skipped={skipped}")
    return 1 if failed else 0


sys.exit(main())
