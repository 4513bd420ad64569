#!/usr/bin/env bash
# clang-tidy (the checks of .clang-tidy) on the C++ sources under src/ that differ from the main
# branch: committed on this branch, staged or not. On main itself (CI on a fresh clone of main)
# the sources of the last commit are checked. A changed header is checked through the sources
# of its module that include it. Needs build/compile_commands.json (any configured build folder:
#   scripts/tidy-changed.sh [BUILD_DIR]); exits non-zero on any finding.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
[ -f "$build/compile_commands.json" ] || { echo "tidy: no $build/compile_commands.json" >&2; exit 2; }

base=$(git merge-base HEAD main 2>/dev/null || true)
if [ -z "$base" ] || [ "$base" = "$(git rev-parse HEAD)" ]; then
  base=$(git rev-parse HEAD~1 2>/dev/null || git rev-parse HEAD)
fi
mapfile -t changed < <( { git diff --name-only --diff-filter=d "$base" -- 'src/*.cpp' 'src/*.h'
                          git ls-files --others --exclude-standard -- 'src/*.cpp' 'src/*.h'; } | sort -u)

files=()
for f in "${changed[@]}"; do
  case $f in
    *.cpp) files+=("$f") ;;
    *.h)  # the module's sources that include it
      mapfile -t users < <(grep -rl --include='*.cpp' "#include \"${f#src/}\"" "src/$(echo "${f#src/}" | cut -d/ -f1)" || true)
      files+=("${users[@]}") ;;
  esac
done
# Only sources the build knows (a file of a module left out, or one just deleted, has no command).
mapfile -t files < <(printf '%s\n' "${files[@]}" | sort -u | while read -r f; do
  [ -n "$f" ] && grep -q "\"file\": \"$PWD/$f\"" "$build/compile_commands.json" && echo "$f"; done || true)
if [ ${#files[@]} -eq 0 ]; then
  echo "tidy: no changed sources since ${base:0:12}"
  exit 0
fi
echo "tidy: ${#files[@]} sources changed since ${base:0:12}"
# One clang-tidy per core and file; --quiet keeps the output to the findings. clang-tidy 16: the
# sources use <expected>, which clang 14 cannot read in libstdc++ 12; 16 can once __cpp_concepts
# says 202002L (it implements the feature but reports 201907L), and it names C++23 "c++2b".
# Its own noise on stderr is dropped. clang-tidy 16's optional-access check is its weak part: it
# crashed on one source and ran for over five minutes on another (its data-flow analysis grows
# with the branches of one function). Where it crashes or passes the time limit, that file is
# checked again without it, and the script says so.
tidy_one() {
  local err rc=0 args=(-p "$build" --quiet --warnings-as-errors='*' --extra-arg=-std=c++2b
                       --extra-arg=-U__cpp_concepts --extra-arg=-D__cpp_concepts=202002L)
  err=$(timeout 180 clang-tidy-16 "${args[@]}" "$1" 2>&1 >&3) || rc=$?
  if [ "$rc" -eq 124 ] || [ "$rc" -ge 128 ]; then
    echo "tidy: clang-tidy $([ "$rc" -eq 124 ] && echo "passed 180 s" || echo "crashed (signal $((rc - 128)))")" \
         "on $1$(grep -o -m1 "Processing '[^']*'" <<<"$err" | sed "s/Processing/ in/"); again without the optional-access check" >&2
    rc=0
    clang-tidy-16 "${args[@]}" --checks=-bugprone-unchecked-optional-access "$1" 2>/dev/null >&3 || rc=$?
  fi
  return "$rc"
}
export -f tidy_one
export build
printf '%s\n' "${files[@]}" | xargs -P "$(nproc)" -n 1 bash -c 'tidy_one "$1" 3>&1' _
echo "tidy: no findings"
