#!/bin/bash
# The window's toggle through KDE's GlobalShortcuts portal: on X11 (scripts/xvfb-run-test.sh gives
# the X server, openbox and a session bus) with XDG_CURRENT_DESKTOP=KDE, the portal (started by
# the bus) and kglobalaccel5 holding the key. Alt+Space, pressed with xdotool, must reach zelvo as
# the portal's Activated signal and toggle the window. Then the shortcut is changed as Settings
# does (set_hotkey, Ctrl+Alt+K): the portal is asked again and the new key toggles, the old one no
# longer does.
#   scripts/xvfb-run-test.sh tests/desktop/kde-portal.sh ZELVO_BINARY
set -u
zelvo=$1
tmp=$(mktemp -d)
fail() { echo "FAIL: $*" >&2; tail -30 "$tmp/err" >&2; grep -a CONSOLE "$tmp/out" >&2; exit 1; }
cleanup() {
  for p in ${pid:-} ${kga:-}; do kill "$p" 2>/dev/null; done
  # The document portal, started with the others, mounts its file system under the cache folder.
  for m in "$tmp"/cache/doc "$tmp"/run/doc; do
    mountpoint -q "$m" 2>/dev/null && { fusermount3 -u "$m" 2>/dev/null || fusermount -u "$m" 2>/dev/null || umount "$m"; }
  done
  rm -rf "$tmp" 2>/dev/null
}
trap cleanup EXIT
wait_for() {
  local deadline=$((SECONDS + ${2:-10}))
  while ! eval "$1" >/dev/null 2>&1; do
    [ $SECONDS -ge $deadline ] && return 1
    sleep 0.1
  done
}
export HOME=$tmp/home XDG_CONFIG_HOME=$tmp/cfg XDG_CACHE_HOME=$tmp/cache XDG_DATA_HOME=$tmp/data
export XDG_CURRENT_DESKTOP=KDE QT_QPA_PLATFORM=xcb ZELVO_TRACE=1
mkdir -p "$HOME"
# Services the bus starts (the portals) must find the X server and the desktop's name.
dbus-update-activation-environment DISPLAY XDG_CURRENT_DESKTOP QT_QPA_PLATFORM HOME XDG_CONFIG_HOME \
  XDG_CACHE_HOME XDG_DATA_HOME NO_AT_BRIDGE
kglobalaccel=$(command -v kglobalaccel5 || echo /usr/bin/kglobalaccel5)
[ -x "$kglobalaccel" ] || fail "kglobalaccel5 missing"
"$kglobalaccel" >"$tmp/kglobalaccel.log" 2>&1 &
kga=$!
wait_for 'gdbus call --session -d org.kde.kglobalaccel -o /kglobalaccel -m org.freedesktop.DBus.Peer.Ping' 10 ||
  fail "kglobalaccel5 did not start"

# The page's half: F9 in the window changes the key through the page's command, as the Settings'
# recorder sends it. It says when it listens (a command the trace names).
cat >"$tmp/change.js" <<'JS'
const post = (cmd, args) => window.webkit.messageHandlers.zelvo.postMessage({ cmd, args });
window.addEventListener('keydown', (e) => {
  if (e.key !== 'F9' || window.kdetestChanged) return;
  window.kdetestChanged = true;
  post('KDETEST F9', {}).catch(() => {});
  post('set_hotkey', { hotkey: 'Ctrl+Alt+K' }).catch(() => {});
}, true);
post('KDETEST listening', {}).catch(() => {});
JS
ZELVO_TEST_SCRIPT=$tmp/change.js "$zelvo" >"$tmp/out" 2>"$tmp/err" &
pid=$!
wait_for 'xdotool search --onlyvisible --name "^Zelvo$"' 30 || fail "the window did not appear"
wid=$(xdotool search --onlyvisible --name "^Zelvo$" | head -1)
mapped() { xwininfo -id "$wid" 2>/dev/null | grep -q "Map State: IsViewable"; }
wait_for 'grep -q "trace shortcuts portal" "$tmp/err"' 10 || fail "the portal was not used: $(grep "trace shortcuts" "$tmp/err")"
grep -q "nicht verfügbar" "$tmp/err" && fail "the shortcut was not bound"
# The portal answers CreateSession once kglobalaccel holds the keys; zelvo traces that answer.
wait_for 'grep -q "trace shortcuts portal session" "$tmp/err"' 10 || fail "the portal never answered CreateSession"
xdotool windowactivate --sync "$wid" 2>/dev/null
sleep 0.3
xdotool key alt+space
wait_for '! mapped' 5 || fail "Alt+Space (portal) did not hide the window"
xdotool key alt+space
wait_for mapped 5 || fail "Alt+Space (portal) did not show the window again"
wait_for 'grep -q "command KDETEST listening" "$tmp/err"' 30 || fail "the page did not load"
# Pressed again when it did not arrive (once, on a loaded machine, the first F9 was lost).
for _ in 1 2 3; do
  xdotool windowactivate --sync "$wid" 2>/dev/null
  sleep 0.3
  xdotool key F9
  wait_for 'grep -q "command KDETEST F9" "$tmp/err"' 3 && break
done
wait_for 'grep -q "command set_hotkey ok" "$tmp/err"' 20 || fail "the shortcut was not changed: $(grep "command set_hotkey" "$tmp/err")"
wait_for '[ $(grep -c "trace shortcuts portal session" "$tmp/err") -ge 2 ]' 10 || fail "the portal was not asked again"
xdotool key alt+space
sleep 1
mapped || fail "the old key (Alt+Space) still hides the window"
xdotool key ctrl+alt+k
wait_for '! mapped' 5 || fail "the new key (Ctrl+Alt+K, portal) did not hide the window"
xdotool key ctrl+alt+k
wait_for mapped 5 || fail "the new key (Ctrl+Alt+K, portal) did not show the window again"
echo "kde portal: 2 passed, 0 failed (Alt+Space, then Ctrl+Alt+K after the change)"
