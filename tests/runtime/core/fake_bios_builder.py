#!/usr/bin/env python3
"""A BIOS module builder double, driven by the test through its environment:

  KV_FAKE_BUILDER_ARGS    a file each run appends its argument vector to (one JSON line,
                          the script's path first)
  KV_FAKE_BUILDER_LINES   a file whose bytes the run writes to its output as they are
  KV_FAKE_BUILDER_MODULE  a module the run copies to --out (none: nothing is written)
  KV_FAKE_BUILDER_EXIT    its exit status (default 0)
"""
import json
import os
import shutil
import sys

env = os.environ
if env.get("KV_FAKE_BUILDER_ARGS"):
    with open(env["KV_FAKE_BUILDER_ARGS"], "a") as f:
        f.write(json.dumps(sys.argv) + "\n")
if env.get("KV_FAKE_BUILDER_LINES"):
    with open(env["KV_FAKE_BUILDER_LINES"], "rb") as f:
        sys.stdout.buffer.write(f.read())
        sys.stdout.flush()
if env.get("KV_FAKE_BUILDER_MODULE"):
    shutil.copyfile(env["KV_FAKE_BUILDER_MODULE"], sys.argv[sys.argv.index("--out") + 1])
sys.exit(int(env.get("KV_FAKE_BUILDER_EXIT", "0")))
