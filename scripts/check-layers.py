#!/usr/bin/env python3
"""Checks that the modules under src/ only depend downward: every #include "module/..." and every
zelvo_* library a module's CMakeLists.txt links must belong to a lower layer (or the module itself).
Prints each violation and exits 1 when there is one."""
import pathlib
import re
import sys

# Bottom to top; modules on one line share a layer and may not use each other.
LAYERS = [["util"], ["index", "eps"], ["store"], ["search"], ["thumbs"], ["platform"], ["app"]]
RANK = {m: i for i, layer in enumerate(LAYERS) for m in layer}
# Libraries built by a module other than zelvo_<module>.
LIBS = {"zelvo_serve": "platform", "zelvo_desktop": "platform", "zelvo_actions": "app", "zelvo_thumbs_cached": "thumbs"}

root = pathlib.Path(__file__).resolve().parent.parent / "src"
bad = []


def allowed(own, other):
    return other == own or RANK[other] < RANK[own]


for path in sorted(root.rglob("*")):
    if not path.is_file():
        continue
    own = path.relative_to(root).parts[0]
    if own not in RANK:
        continue
    text = path.read_text(errors="replace")
    if path.suffix in (".h", ".cpp"):
        for n, line in enumerate(text.splitlines(), 1):
            m = re.match(r'\s*#\s*include\s+"([a-z_]+)/', line)
            if m and m.group(1) in RANK and not allowed(own, m.group(1)):
                bad.append(f"{path.relative_to(root.parent)}:{n}: {own} includes {m.group(1)}")
    elif path.name == "CMakeLists.txt":
        for call in re.findall(r"target_link_libraries\((.*?)\)", text, re.S):
            target, *deps = call.split()
            if target not in ("zelvo_" + own, *[k for k, v in LIBS.items() if v == own]):
                continue  # the program and its loadable modules sit above every layer
            for dep in deps:
                other = LIBS.get(dep, dep[len("zelvo_"):] if dep.startswith("zelvo_") else None)
                if other in RANK and not allowed(own, other):
                    bad.append(f"{path.relative_to(root.parent)}: {target} links {dep} ({other})")

for b in bad:
    print(b)
if bad:
    sys.exit(1)
print("layers: every include and link points down (" + " <- ".join("/".join(l) for l in LAYERS) + ")")
