#!/bin/bash
# The window in real desktop sessions: GNOME Shell 43 headless on Wayland (the toggle bound as a
# GNOME custom shortcut) and on X11 (keybinder), each through the three-case toggle table, the
# toggle through KDE's GlobalShortcuts portal, and Zelvo in GNOME's overview search and KRunner's
# D-Bus interface with the user's own custom shortcut (desktop_search.py).
# Screenshots and logs go to OUT_DIR.
#   tests/desktop/run.sh ZELVO_BINARY [OUT_DIR]
set -u
here=$(cd "$(dirname "$0")" && pwd)
zelvo=$(realpath "$1")
out=${2:-$(mktemp -d /tmp/zelvo-desktop-XXXXXX)}
mkdir -p "$out"
if ! command -v gnome-shell >/dev/null || [ ! -x /usr/libexec/gsd-media-keys ] || ! /usr/bin/python3 -c 'import gi' 2>/dev/null; then
  echo "desktop sessions: gnome-shell, gnome-settings-daemon or python3-gi missing (scripts/setup.sh installs them)" >&2
  exit 1
fi
status=0
for mode in wayland x11; do
  echo "-- GNOME Shell on $mode"
  if ! timeout -k 5 300 "$here/gnome-session.sh" "$mode" "$here/toggle_table.py" "$zelvo" "$out/$mode" 3 >"$out/$mode.log" 2>&1; then
    status=1
  fi
  grep -E "^(shortcut state|toggle key|focused|hidden|unfocused|press to|PASS|FAIL)" "$out/$mode.log"
  [ $status = 0 ] || { tail -40 "$out/$mode.log" >&2; break; }
done
if [ $status = 0 ]; then
  echo "-- KDE's GlobalShortcuts portal (X11, kglobalaccel5)"
  # Bounded, and tried a second time: once, on a heavily loaded machine, the session hung before
  # the key was sent (the same run passed in 4 s alone); a second failure fails the step.
  for try in 1 2; do
    status=0
    timeout -k 5 120 "$here/../../scripts/xvfb-run-test.sh" "$here/kde-portal.sh" "$zelvo" >"$out/kde-$try.log" 2>&1 || status=1
    [ $status = 0 ] && break
    echo "kde portal: try $try failed: $(grep -E "^FAIL" "$out/kde-$try.log" || echo "timed out")" >&2
  done
  grep -E "^(kde portal|FAIL)" "$out/kde-$try.log"
  [ $status = 0 ] || tail -30 "$out/kde-$try.log" >&2
fi
if [ $status = 0 ]; then
  echo "-- Desktop search: GNOME Shell's overview and KRunner's interface (Wayland)"
  mkdir -p "$out/search"
  "$here/desktop_search.py" --prepare "$zelvo" "$out/search"
  # Network mounts anywhere on the machine become automatic places (another test's share would
  # crowd the hits): where allowed, the session runs in a mount namespace of its own without them.
  ZELVO_GNOME_DATA_DIR=$out/search/share timeout -k 5 300 "$here/../../scripts/without-network-mounts.sh" "$here/gnome-session.sh" wayland \
    "$here/desktop_search.py" "$zelvo" "$out/search" >"$out/search.log" 2>&1 || status=1
  grep -E "^(ok|FAIL|PASS|first answer)" "$out/search.log"
  [ $status = 0 ] || tail -40 "$out/search.log" >&2
fi
echo "screenshots and logs: $out"
[ $status = 0 ] && echo "desktop sessions: 4 passed, 0 failed" || echo "desktop sessions: failed"
exit $status
