#!/usr/bin/env python3
"""Checks that the translator writes the same C as it did at another commit.

Every translation a build makes (the demo, the BIOS, every guest test program
and fixture) is run again twice from the inputs that build already holds: by
its own kestravin-game and kestravin-bios, and by those of the commit BASE,
built from `git archive` in BUILD_DIR/same_output. The files each writes
(the module and its split parts) must be the same bytes. For a change that
means to leave the output as it is, such as a move inside the translator.

    same_output.py BUILD_DIR BASE   (BUILD_DIR built, BASE a commit)
"""
import concurrent.futures
import hashlib
import os
import shlex
import shutil
import subprocess
import sys

TRANSLATORS = ("kestravin-game", "kestravin-bios")
# Runs of the translators that write no module.
NOT_MODULES = ("--check-r3000", "--write-seeds", "--describe")


def translations(build):
    """(directory, argument vector) of every translation the build makes."""
    text = subprocess.run(["ninja", "-C", build, "-t", "commands"], check=True, capture_output=True,
                          text=True).stdout
    found = []
    for line in text.splitlines():
        cwd = build
        for part in line.split(" && "):
            argv = shlex.split(part)
            if argv[:1] == ["cd"] and len(argv) == 2:
                cwd = argv[1]
            elif argv and os.path.basename(argv[0]) in TRANSLATORS and not set(NOT_MODULES) & set(argv):
                if (cwd, argv) not in found:
                    found.append((cwd, argv))
    return found


def without_output(argv):
    out, k = [], 0
    while k < len(argv):
        if argv[k] == "-o" and k + 1 < len(argv):
            k += 2
            continue
        out.append(argv[k])
        k += 1
    return out


def base_translators(src, build, base):
    """The translators of commit base, built in build/same_output."""
    root = os.path.join(build, "same_output")
    tree, tools = os.path.join(root, "src"), os.path.join(root, "build")
    # A build folder of an earlier run goes too: git archive dates the files
    # by their commit, so an older commit's would look older than the objects
    # built from a newer one and ninja would keep those.
    shutil.rmtree(root, ignore_errors=True)
    os.makedirs(tree)
    archive = subprocess.run(["git", "-C", src, "archive", base], check=True, capture_output=True).stdout
    subprocess.run(["tar", "-x", "-C", tree], input=archive, check=True)
    launcher = []
    if shutil.which("ccache"):
        launcher = ["-DCMAKE_C_COMPILER_LAUNCHER=ccache", "-DCMAKE_CXX_COMPILER_LAUNCHER=ccache"]
    subprocess.run(["cmake", "-S", tree, "-B", tools, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=RelWithDebInfo"] + launcher,
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", tools, "--target"] + list(TRANSLATORS), check=True, stdout=subprocess.DEVNULL)
    return {t: os.path.join(tools, "tools", "translator", t) for t in TRANSLATORS}


def run(job):
    cwd, argv, out = job
    os.makedirs(os.path.dirname(out), exist_ok=True)
    r = subprocess.run(argv + ["-o", out], cwd=cwd, capture_output=True, text=True)
    return r.returncode, r.stderr


def digests(folder):
    got = {}
    for name in sorted(os.listdir(folder)):
        with open(os.path.join(folder, name), "rb") as f:
            got[name] = hashlib.sha256(f.read()).hexdigest()
    return got


def main():
    if len(sys.argv) != 3:
        print(__doc__.strip().splitlines()[-1].strip(), file=sys.stderr)
        return 2
    build, base = os.path.abspath(sys.argv[1]), sys.argv[2]
    src = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
    found = translations(build)
    if not found:
        print("same_output: the build makes no translation", file=sys.stderr)
        return 1
    old = base_translators(src, build, base)
    out = os.path.join(build, "same_output", "out")
    shutil.rmtree(out, ignore_errors=True)
    jobs = []
    for k, (cwd, argv) in enumerate(found):
        rest = without_output(argv)[1:]
        name = os.path.basename(argv[0])
        jobs.append((cwd, [argv[0]] + rest, os.path.join(out, "new", f"{k:03}", "module.c")))
        jobs.append((cwd, [old[name]] + rest, os.path.join(out, "old", f"{k:03}", "module.c")))
    with concurrent.futures.ThreadPoolExecutor(max_workers=min(8, os.cpu_count() or 1)) as pool:
        results = list(pool.map(run, jobs))
    bad = 0
    for (cwd, argv, _), (rc, err) in zip(jobs, results):
        if rc != 0:
            print(f"same_output: {shlex.join(argv)} failed in {cwd}:\n{err}", file=sys.stderr)
            bad += 1
    files = 0
    for k, (_, argv) in enumerate(found):
        a = digests(os.path.join(out, "old", f"{k:03}")) if not bad else {}
        b = digests(os.path.join(out, "new", f"{k:03}")) if not bad else {}
        files += len(b)
        if a != b:
            print(f"same_output: differs from {base}: {shlex.join(argv)}", file=sys.stderr)
            bad += 1
    if bad:
        return 1
    print(f"same_output: {len(found)} translations, {files} files, the same bytes as {base}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
