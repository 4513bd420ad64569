#!/usr/bin/env python3
"""A tree with many accented names, for bench_search with accents ignored.

Takes the paths of the shared corpus generator (make_corpus.py --list-only) and gives a share
of the names (default 40 %) accents from several scripts: Latin letters with marks (composed or
decomposed, as copies from other systems store them), ß/æ/ø/ł/đ/þ/ı, Greek with tonos, Cyrillic
with breve and diaeresis, Vietnamese with two marks. Folders keep their names, so the shares of
files and folders differ as they do in real trees.

  make_corpus.py --files 200000 --seed 1 --list-only | accent_tree.py [--share 0.4] OUTDIR
"""
import argparse
import os
import random
import sys
import unicodedata

LATIN = {"a": "áàâäåãą", "e": "éèêëęě", "i": "íìîï", "o": "óòôöõő", "u": "úùûüů", "c": "çčć", "n": "ñń",
         "s": "śšş", "z": "žźż", "y": "ýÿ", "r": "ř", "l": "ł", "d": "đď", "t": "ťþ", "g": "ğ"}
WORDS = ["Straße", "Ærø", "Smørrebrød", "Łódź", "Đà Nẵng", "Þórshöfn", "Iğdır ılıca", "Ἀθῆναι",
         "Αθήνα", "Ηράκλειο", "Тверь", "Йошкар-Ола", "Ёлка", "Việt Nam", "Hồ Chí Minh", "Kraków",
         "São Paulo", "Curaçao", "Reykjavík", "Œuvres", "Zürich", "Åland"]


def accent(name, rng):
    stem, dot, ext = name.rpartition(".")
    if not dot:
        stem, ext = name, ""
    if rng.random() < 0.3:
        stem = stem + " " + rng.choice(WORDS)
    else:
        chars = list(stem)
        spots = [i for i, c in enumerate(chars) if c.lower() in LATIN]
        for i in rng.sample(spots, min(len(spots), 1 + rng.randrange(2))):
            c = rng.choice(LATIN[chars[i].lower()])
            chars[i] = c.upper() if chars[i].isupper() else c
        stem = "".join(chars)
    out = stem + (dot + ext if dot else "")
    return unicodedata.normalize("NFD", out) if rng.random() < 0.3 else out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--share", type=float, default=0.4)
    ap.add_argument("--seed", type=int, default=1)
    a = ap.parse_args()
    rng = random.Random(a.seed)
    n = changed = 0
    for line in sys.stdin:
        p = line.rstrip("\n")
        if not p:
            continue
        if p.endswith("/"):
            os.makedirs(os.path.join(a.out, p), exist_ok=True)
            continue
        head, _, name = p.rpartition("/")
        if not name.startswith(".") and rng.random() < a.share:
            name = accent(name, rng)
            changed += 1
        n += 1
        d = os.path.join(a.out, head)
        os.makedirs(d, exist_ok=True)
        try:
            with open(os.path.join(d, name), "wb"):
                pass
        except OSError:
            pass
    print(f"{n} files, {changed} given accents", file=sys.stderr)


if __name__ == "__main__":
    main()
