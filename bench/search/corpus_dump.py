#!/usr/bin/env python3
"""Streams the tree that make_corpus.py would create, without creating it, for bench_big.

  corpus_dump.py MAKE_CORPUS_PY --files N --seed S

Drives make_corpus.py's own generator (same tables, same seeded draws) and prints every folder
and file with its modification time, in the generator's order:
  D <TAB> mtime <TAB> relative path           (the first one is the root, path empty)
  F <TAB> mtime <TAB> folder number <TAB> size <TAB> name
Files are empty in that tree, so a file's size is 0; a symbolic link's is its target's length.
"""
import importlib.util
import sys


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    found = importlib.util.spec_from_file_location("make_corpus", sys.argv[1])
    mc = importlib.util.module_from_spec(found)
    found.loader.exec_module(mc)
    files, seed = 1000000, 1
    args = sys.argv[2:]
    for i in range(0, len(args), 2):
        if args[i] == "--files":
            files = int(args[i + 1])
        elif args[i] == "--seed":
            seed = int(args[i + 1])
    g = mc.generate(seed, files)
    out = sys.stdout
    w = out.write
    for rel, mt in g.dirs:
        w("D\t%d\t%s\n" % (mt, rel))
    for di, name, mt, tgt in g.files:
        w("F\t%d\t%d\t%d\t%s\n" % (mt, di, len(tgt.encode()) if tgt else 0, name))
    out.flush()


if __name__ == "__main__":
    main()
