#!/usr/bin/env bash
# The lock rules of the store checked by the compiler: every source of the store, search and app
# libraries compiled (syntax and analysis only, no code) by clang with -Wthread-safety, any
# finding an error. Takes the flags from a configured build's compile_commands.json.
#   scripts/thread-safety.sh [BUILD_DIR]     (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
# clang 16: the sources use <expected>, which clang 14 cannot read in libstdc++ 12. Clang 16
# implements what <expected> needs but still reports __cpp_concepts as 201907L, and libstdc++
# hides std::expected below 202002L; hence the macro set to 202002L (undefined first, so that no
# warning about redefining it arises).
clang=${CLANG:-clang++-16}
[ -f "$build/compile_commands.json" ] || { echo "thread-safety: no $build/compile_commands.json (configure first)" >&2; exit 2; }
python3 - "$build/compile_commands.json" "$clang" <<'PY' | xargs -0 -P"$(nproc)" -n1 bash -c 'eval "$0"'
import json, os, shlex, sys
cmds, clang = json.load(open(sys.argv[1])), sys.argv[2]
root = os.getcwd()
for c in cmds:
    f = os.path.relpath(c["file"], root)
    if not any(f.startswith(d) for d in ("src/store/", "src/search/", "src/app/")):
        continue
    args = shlex.split(c["command"])[1:]
    keep, skip = [], False
    for a in args:
        if skip:
            skip = False
            continue
        if a in ("-o", "-MF", "-MT"):
            skip = True
            continue
        if a in ("-c", "-MD") or a.startswith("-fno-semantic-interposition"):
            continue
        if a == "-std=c++23":  # clang 16's name for it
            a = "-std=c++2b"
        keep.append(a)
    cmd = [clang] + keep + ["-fsyntax-only", "-U__cpp_concepts", "-D__cpp_concepts=202002L", "-Wno-everything",
                            "-Wthread-safety", "-Werror=thread-safety"]
    sys.stdout.write("cd " + shlex.quote(c["directory"]) + " && echo " + shlex.quote(f) + " && " + shlex.join(cmd) + "\0")
PY
echo "thread-safety: no findings"
