#!/bin/bash
# Starts and quits each face of the real program, run under scripts/xvfb-run-test.sh: the command
# line (scan, index, status, and a search whose scope is indexed on a thread of the store), the
# browser face (a page and a thumbnail served, then SIGTERM) and the window (SIGTERM once it is
# built). Each must end by itself with its usual status. In the AddressSanitizer build the leak
# check runs when main returns, so a thread, store or face left behind at shutdown fails here;
# leaks inside the system libraries are suppressed by tests/lsan.supp.
#   faces_quit.sh ZELVO_BINARY
set -u
zelvo=$1
here=$(cd "$(dirname "$0")/../.." && pwd)
tmp=$(mktemp -d)
cleanup() { [ -n "${pid:-}" ] && kill -9 "$pid" 2>/dev/null; rm -rf "$tmp"; }
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; tail -40 "$tmp/err" >&2; exit 1; }

export HOME=$tmp/home XDG_CONFIG_HOME=$tmp/cfg XDG_CACHE_HOME=$tmp/cache XDG_DATA_HOME=$tmp/data
export ZELVO_TRACE=1
export LSAN_OPTIONS="suppressions=$here/tests/lsan.supp:print_suppressions=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
# intercept_tls_get_addr=0: GCC 12's sanitizer runtime records the thread-local blocks of libraries
# loaded at run time by guessing a glibc 2.19 block header in the 16 bytes before a block that
# starts 16 bytes into a page. Under glibc 2.36 those bytes are something else, the record holds a
# made-up range ("glibc >=2.19 suspected; tls={0xe00000061 0x800001102}" at verbosity=2), and the
# leak check's tracer crashes scanning it ("Tracer caught signal 11") whenever a thread that used
# such a block still runs at exit: WebKit's PressureMonitor, GLib's and Mesa's threads. Without the
# records those blocks are not scanned; that can only add reports, never hide one.
# fast_unwind_on_malloc=0: whole allocation stacks through the system libraries (built without
# frame pointers), so that a suppression can name the library function that leaks.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}intercept_tls_get_addr=0:fast_unwind_on_malloc=0"
mkdir -p "$HOME/docs/sub" "$tmp/outside/deep"
for f in alpha.txt beta.txt sub/gamma.txt; do echo x >"$HOME/docs/$f"; done
echo x >"$tmp/outside/deep/needle.txt"
# A tiny PNG for the thumbnail route (1x1, grey).
printf '\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x00\0\0\0\x3a\x7e\x9b\x55\0\0\0\nIDATx\x9cc\xf8\x0f\0\x01\x01\x01\0\x18\xdd\x8d\xb0\0\0\0\0IEND\xaeB`\x82' \
  >"$HOME/docs/pixel.png"

# Runs the program; fails unless it exits with the wanted status and no sanitizer report.
expect_exit() {
  local want=$1
  shift
  "$zelvo" "$@" >"$tmp/out" 2>"$tmp/err"
  local got=$?
  [ "$got" = "$want" ] || fail "zelvo $* exited $got, not $want"
  ! grep -q "Sanitizer" "$tmp/err" || fail "zelvo $*: sanitizer report"
}

# ---- the command line ----
expect_exit 0 scan "$HOME/docs"
expect_exit 0 index "$HOME/docs"
expect_exit 0 status
expect_exit 0 search alpha
expect_exit 0 search --scope "$tmp/outside" needle
grep -q needle "$tmp/out" || fail "scoped search found nothing"

# Waits up to $2 seconds for the command in $1 to succeed.
wait_for() {
  local deadline=$((SECONDS + $2))
  while ! eval "$1" >/dev/null 2>&1; do
    [ $SECONDS -ge $deadline ] && return 1
    sleep 0.1
  done
}
# Sends SIGTERM to $pid and waits (up to 60 s: the sanitizer build is slow) for a clean exit.
quit_and_check() {
  kill -TERM "$pid"
  local deadline=$((SECONDS + 60))
  while kill -0 "$pid" 2>/dev/null; do
    [ $SECONDS -ge $deadline ] && fail "$1 did not quit within 60 s of SIGTERM"
    sleep 0.1
  done
  wait "$pid"
  local got=$?
  pid=
  [ "$got" = 0 ] || fail "$1 exited $got after SIGTERM"
  ! grep -q "Sanitizer" "$tmp/err" || fail "$1: sanitizer report"
}

# ---- the browser face ----
"$zelvo" --serve >"$tmp/out" 2>"$tmp/err" &
pid=$!
wait_for 'grep -q "^http://" "$tmp/out"' 60 || fail "the browser face printed no address"
url=$(head -1 "$tmp/out")
base=${url%%/\?*}
token=${url##*token=}
curl -sf -o /dev/null "$url" || fail "the page was not served"
# A thumbnail starts the previews module's worker pool, which the shutdown must stop.
enc=$(python3 -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1], safe=""))' "$HOME/docs/pixel.png")
curl -s -o /dev/null -H "Authorization: Bearer $token" "$base/thumb/$enc?s=64&token=$token" || true
wait_for 'grep -q "event status" "$tmp/err"' 60 || fail "the store sent no status"
quit_and_check "zelvo --serve"

# ---- the window ----
"$zelvo" "$HOME/docs" >"$tmp/out" 2>"$tmp/err" &
pid=$!
if wait_for 'grep -q "window built" "$tmp/err"' 90; then
  wait_for 'grep -q "event status" "$tmp/err"' 60 || fail "the window's store sent no status"
  quit_and_check "zelvo (window)"
elif grep -q "Fenster nicht verfügbar" "$tmp/err"; then
  echo "SKIP: the window module is not available here"
else
  fail "the window was not built"
fi
echo "PASS"
