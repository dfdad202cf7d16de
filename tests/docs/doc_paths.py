#!/usr/bin/env python3
"""Every path of the tree that the architecture map and the folder notes name
exists, so that the map cannot drift from the code it points at.

A path counts when it starts with one of the tree's top folders; a name
without its extension (runtime/core/psx_dma) counts when some file or folder
starts with it.
"""
import pathlib
import re
import sys

TOP = ("config", "debug", "docs", "enhance", "frontend", "guest", "mods", "overlay",
       "platform", "render", "runtime", "state", "tests", "tools")
PATH = re.compile(r"(?<![A-Za-z0-9_./])((?:%s)(?:/[A-Za-z0-9_.*-]+)+)" % "|".join(TOP))


def missing(root, doc):
    for m in PATH.finditer(doc.read_text(encoding="utf-8")):
        path = m.group(1).rstrip(".")
        parent, _, stem = path.rpartition("/")
        folder = root / parent
        if not (root / path).exists() and not (folder.is_dir() and any(folder.glob(stem + "*"))):
            yield path


def main():
    root = pathlib.Path(sys.argv[1])
    docs = [root / "docs" / "architecture.md"]
    # Walk only the source folders: the build tree beside them changes while
    # other tests run, and a folder vanishing mid-walk fails the glob.
    docs += [p for top in TOP for p in (root / top).glob("**/README.md")
             if "data" not in p.relative_to(root).parts]
    bad = [(d.relative_to(root), p) for d in docs for p in missing(root, d)]
    for doc, path in bad:
        print(f"{doc}: names {path}, which does not exist")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
