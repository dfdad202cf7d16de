#!/usr/bin/env python3
"""Builds a user BIOS module: translates a known BIOS dump with kestravin-bios
and compiles it, with the module glue, into the shared object the runtime
loads from its cache.

  bios_module_build.py --dump BIOS --toolchain DIR --stem STEM --out MODULE
                       --flavor 2 --arch-abi linux-x64 --compiler gcc|tcc
                       [--tcc PATH | --gcc PATH]

DIR is the toolchain folder beside the executable: kestravin-bios, this
script, bios_module_glue.c, include/ (the runtime's headers that translated
code includes) and bios/STEM.entries, the description of the dump's entry
points in the form kestravin-bios reads (docs/translator-inputs.md).

Every step opens with a line whose start the runtime turns into progress:

  dump: ...          the image read and its description found
  emit: ...          kestravin-bios translating it into C
  compile: ...       the compiler building the module (gcc compiles the
                     translation in parts, side by side)
  self-check: ...    the module is a shared object with the four exports
  PSX_BIOS_MODULE_PUBLISHED MODULE
                     the module moved into place: the last line of a success

A failure prints "error: ..." and exits 1, and nothing is written at MODULE.
Every program runs with an argument vector, never through a shell.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import zlib

ROM_SIZE = 0x80000
FLAVOR = "2"
ARCH_ABI = "linux-x64"
EXPORTS = (b"psx_bios_module_abi", b"psx_bios_module_codegen_hash", b"psx_bios_module_init",
           b"psx_bios_module_backend")
# As the runtime's own translations are built, less -Werror: a module must
# not fail over a warning of another compiler version.
GCC_FLAGS = ["-O2", "-fno-gcse", "-fPIC", "-fvisibility=hidden", "-Wno-unused-label", "-Wno-unused-function",
             "-Wno-unused-variable"]
MAX_PARTS = 8


def say(line):
    print(line, flush=True)


def fail(message):
    say(f"error: {message}")
    sys.exit(1)


def run(argv):
    sys.stdout.flush()
    try:
        return subprocess.run(argv, stdin=subprocess.DEVNULL).returncode
    except OSError as e:
        fail(f"{argv[0]}: {e.strerror}")


def run_all(commands, at_once):
    """Runs the commands, at most at_once of them together; fails at the first that fails."""
    sys.stdout.flush()
    waiting, running = list(commands), []
    while waiting or running:
        while waiting and len(running) < at_once:
            argv = waiting.pop(0)
            try:
                running.append((argv, subprocess.Popen(argv, stdin=subprocess.DEVNULL)))
            except OSError as e:
                fail(f"{argv[0]}: {e.strerror}")
        argv, p = running.pop(0)
        if p.wait() != 0:
            for _, other in running:
                other.wait()
            fail(f"{os.path.basename(argv[0])} failed on {argv[-3]}")


def arguments():
    p = argparse.ArgumentParser(description="Builds a user BIOS module.")
    for name in ("--dump", "--toolchain", "--stem", "--out", "--flavor", "--arch-abi"):
        p.add_argument(name, required=True)
    p.add_argument("--compiler", required=True, choices=("gcc", "tcc"))
    p.add_argument("--tcc")
    p.add_argument("--gcc")
    return p.parse_args()


def main():
    a = arguments()
    if a.flavor != FLAVOR or a.arch_abi != ARCH_ABI:
        fail(f"this builder makes flavour {FLAVOR} modules for {ARCH_ABI}, not {a.flavor} for {a.arch_abi}")
    if not re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]{0,31}", a.stem):
        fail(f"the stem {a.stem!r} is no C identifier of at most 32 characters")
    if a.compiler == "tcc":
        compiler = a.tcc
    else:
        compiler = a.gcc or shutil.which("gcc")
    if not compiler or not os.path.isfile(compiler):
        fail(f"no {a.compiler} to compile with")

    try:
        with open(a.dump, "rb") as f:
            image = f.read(ROM_SIZE + 1)
    except OSError as e:
        fail(f"{a.dump}: {e.strerror}")
    if len(image) != ROM_SIZE:
        fail(f"{a.dump}: a BIOS image has {ROM_SIZE} bytes")
    entries = os.path.join(a.toolchain, "bios", a.stem + ".entries")
    if not os.path.isfile(entries):
        fail(f"no description of {a.stem}'s entry points at {entries}")
    say(f"dump: {a.dump} ({len(image)} bytes, CRC {zlib.crc32(image):08X}), entry points from {entries}")

    out_dir = os.path.dirname(os.path.abspath(a.out))
    try:
        work = tempfile.mkdtemp(prefix=f".{a.stem}.", dir=out_dir)
    except OSError as e:
        fail(f"{out_dir}: {e.strerror}")
    try:
        build(a, compiler, entries, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def build(a, compiler, entries, work):
    parts = min(MAX_PARTS, os.cpu_count() or 1) if a.compiler == "gcc" else 1
    c = os.path.join(work, a.stem + ".c")
    translate = [os.path.join(a.toolchain, "kestravin-bios"), a.dump, "--entries", entries, "--prefix", a.stem,
                 "--image-id", a.stem, "-o", c]
    if parts > 1:
        translate += ["--split", str(parts)]
    say(f"emit: {a.stem} translated by kestravin-bios" + (f" into {parts} parts" if parts > 1 else ""))
    if run(translate) != 0:
        fail("kestravin-bios could not translate the image")
    sources = [c] + [f"{c}.{k}.c" for k in range(parts)] if parts > 1 else [c]

    glue = os.path.join(a.toolchain, "bios_module_glue.c")
    include = os.path.join(a.toolchain, "include")
    backend = f"-DPSX_BIOS_MODULE_BACKEND={a.stem}_psx_bios_backend"
    module = os.path.join(work, a.stem + ".so")
    say(f"compile: {len(sources) + 1} files with {a.compiler}")
    if a.compiler == "tcc":
        if run([compiler, "-shared", "-I", include, backend, "-Wl,-Bsymbolic", *sources, glue, "-o", module]) != 0:
            fail("tcc could not compile the module")
    else:
        objects = [os.path.join(work, f"{k}.o") for k in range(len(sources) + 1)]
        run_all([[compiler, "-c", *GCC_FLAGS, "-I", include, backend, src, "-o", obj]
                 for src, obj in zip(sources + [glue], objects)], parts)
        if run([compiler, "-shared", "-Wl,-Bsymbolic", "-Wl,-z,noexecstack", *objects, "-o", module]) != 0:
            fail("gcc could not link the module")

    say(f"self-check: {os.path.basename(module)} is a shared object with the four exports")
    with open(module, "rb") as f:
        data = f.read()
    missing = [e.decode() for e in EXPORTS if e not in data]
    if data[:4] != b"\x7fELF" or missing:
        fail("the module is no shared object" if not missing else f"the module lacks {', '.join(missing)}")
    os.replace(module, a.out)
    say(f"PSX_BIOS_MODULE_PUBLISHED {a.out}")


main()
