#!/bin/bash
# Idle cost of a running window: processor time of all of Zelvo's processes (the app, WebKit's web
# and network processes) over SECONDS with nothing happening, window visible and then hidden, and
# their resident memory. Run under scripts/xvfb-run-test.sh (X server, window manager, bus).
#   bench/app/idle_cpu.sh ZELVO_BINARY [SECONDS] [HOME_TO_INDEX]
# ZELVO_IDLE_STATE=DIR uses DIR/cfg, DIR/cache and DIR/home made beforehand (a large index, as
# bench/app/corpus_root.sh makes it) instead of a fresh home.
set -u
zelvo=$1
secs=${2:-60}
tmp=$(mktemp -d)
export HOME=${3:-$tmp/home} XDG_CONFIG_HOME=$tmp/cfg XDG_CACHE_HOME=$tmp/cache XDG_DATA_HOME=$tmp/data
if [ -n "${ZELVO_IDLE_STATE:-}" ]; then
  export HOME=$ZELVO_IDLE_STATE/home XDG_CONFIG_HOME=$ZELVO_IDLE_STATE/cfg XDG_CACHE_HOME=$ZELVO_IDLE_STATE/cache
fi
mkdir -p "$HOME"
[ -n "${3:-}${ZELVO_IDLE_STATE:-}" ] || for i in $(seq 200); do echo x >"$HOME/file$i.txt"; done
"$zelvo" >"$tmp/out" 2>"$tmp/err" &
pid=$!
trap 'kill $pid 2>/dev/null; rm -rf "$tmp"' EXIT
for _ in $(seq 300); do xdotool search --onlyvisible --name '^Zelvo$' >/dev/null 2>&1 && break; sleep 0.1; done
sleep "${ZELVO_IDLE_SETTLE:-10}"  # start-up, first search, the index scan

procs() { echo "$pid"; pgrep -P "$pid"; }
ticks() {  # utime + stime of the app and its children, in clock ticks
  local sum=0
  for p in $(procs); do
    [ -r /proc/$p/stat ] || continue
    set -- $(sed 's/^.*) //' /proc/$p/stat)
    sum=$((sum + ${12} + ${13}))
  done
  echo $sum
}
ticks_of() { set -- $(sed 's/^.*) //' /proc/$1/stat 2>/dev/null); echo $((${12:-0} + ${13:-0})); }
measure() {
  local t0 t1 hz p
  declare -A before
  hz=$(getconf CLK_TCK)
  for p in $(procs); do before[$p]=$(ticks_of "$p"); done
  t0=$(ticks); sleep "$secs"; t1=$(ticks)
  awk -v d=$((t1 - t0)) -v hz="$hz" -v s="$secs" -v what="$1" 'BEGIN { printf "idle %-8s %.2f%% of a core over %d s\n", what, 100 * d / hz / s, s }'
  for p in $(procs); do
    awk -v d=$(($(ticks_of "$p") - ${before[$p]:-0})) -v hz="$hz" -v s="$secs" -v n="$(tr -d '\0' </proc/$p/comm)" \
      -v rss=$(($(awk '/VmRSS/ {print $2}' /proc/$p/status) / 1024)) \
      'BEGIN { printf "  %-16s %5.2f%%  RSS %4d MB\n", n, 100 * d / hz / s, rss }'
  done
}
measure visible
"$zelvo" --toggle  # the window has the focus after start: this hides it
sleep 2
measure hidden
