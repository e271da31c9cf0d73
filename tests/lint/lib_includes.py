#!/usr/bin/env python3
"""The helper library (server/lib) knows nothing of the server around it: no file of it may
include a header that lies outside server/lib, whether by file name ("confine.hpp" found through
an include path) or by a relative path ("../confine.hpp").

Usage: lib_includes.py SOURCE_ROOT. Checks itself on a small tree with one fault of each kind
first, so that a check that has stopped finding anything fails too."""

import pathlib
import re
import sys
import tempfile

INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^>"]+)[>"]')


def faults(root):
    """(file, line number, included name) for each include of server/lib that leaves it."""
    server = root / "server"
    lib = (server / "lib").resolve()
    found = []
    for source in sorted((server / "lib").iterdir()):
        if source.suffix not in (".hpp", ".cpp", ".h", ".inc"):
            continue
        for number, line in enumerate(source.read_text(encoding="utf-8").splitlines(), 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            name = match.group(1)
            # Wherever the name could be found: beside the file, or from any folder of the tree
            # that an include path could name.
            for base in (source.parent, server, root):
                target = (base / name).resolve()
                if target.is_file() and lib not in target.parents:
                    found.append((source.relative_to(root), number, name))
                    break
    return found


def self_test():
    with tempfile.TemporaryDirectory() as folder:
        root = pathlib.Path(folder)
        (root / "server" / "lib").mkdir(parents=True)
        (root / "server" / "confine.hpp").write_text("")
        (root / "server" / "lib" / "text.hpp").write_text("")
        (root / "server" / "lib" / "a.cpp").write_text(
            '#include "text.hpp"\n#include <string>\n#include "confine.hpp"\n'
            '#  include "../confine.hpp"\n')
        got = [(number, name) for _, number, name in faults(root)]
        want = [(3, "confine.hpp"), (4, "../confine.hpp")]
        if got != want:
            sys.exit(f"lib_includes.py self-test: found {got}, expected {want}")


def main():
    self_test()
    root = pathlib.Path(sys.argv[1]).resolve()
    found = faults(root)
    for source, number, name in found:
        print(f"{source}:{number}: includes {name}, which is no part of server/lib")
    if found:
        sys.exit(1)
    print("server/lib includes nothing from outside it")


if __name__ == "__main__":
    main()
