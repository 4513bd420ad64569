#!/bin/bash
# Runs a command on a private X server (Xvfb) with the openbox window manager and its own session
# bus, as the desktop tests need: single-instance forwarding over D-Bus is real, and openbox has no
# key bindings of its own (its default config grabs Alt+Space), except Alt+F4 to close a window.
#   scripts/xvfb-run-test.sh COMMAND [ARGS...]     (DISPLAY is set for COMMAND; its status is ours)
set -u
if [ -z "${ZELVO_XVFB_INNER:-}" ]; then
  export ZELVO_XVFB_INNER=1
  exec dbus-run-session -- "$0" "$@"
fi

tmp=$(mktemp -d)
cleanup() {
  [ -n "${wm_pid:-}" ] && kill "$wm_pid" 2>/dev/null
  [ -n "${x_pid:-}" ] && kill "$x_pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT

# Xvfb picks a free display number and writes it to fd 3.
exec 3>"$tmp/display"
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp >"$tmp/xvfb.log" 2>&1 &
x_pid=$!
for _ in $(seq 100); do
  [ -s "$tmp/display" ] && break
  sleep 0.05
done
exec 3>&-
if [ ! -s "$tmp/display" ]; then
  echo "xvfb-run-test: Xvfb did not start" >&2
  cat "$tmp/xvfb.log" >&2
  exit 1
fi
export DISPLAY=":$(head -1 "$tmp/display")"
export NO_AT_BRIDGE=1
export GDK_BACKEND=x11

cat >"$tmp/rc.xml" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<openbox_config xmlns="http://openbox.org/3.4/rc">
  <focus><focusNew>yes</focusNew><followMouse>no</followMouse></focus>
  <placement><policy>Smart</policy></placement>
  <desktops><number>1</number></desktops>
  <keyboard>
    <keybind key="A-F4"><action name="Close"/></keybind>
  </keyboard>
  <mouse></mouse>
</openbox_config>
XML
openbox --config-file "$tmp/rc.xml" >"$tmp/openbox.log" 2>&1 &
wm_pid=$!
for _ in $(seq 100); do
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id" && break
  sleep 0.05
done

"$@"
exit $?
