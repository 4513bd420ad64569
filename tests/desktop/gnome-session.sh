#!/bin/bash
# Runs a command inside a private, headless GNOME Shell session: its own session and stand-in
# system bus, runtime folder, home and settings, the shell (Wayland with Xwayland, or X11 on Xvfb)
# and gsd-media-keys, which runs custom shortcuts. A test-only extension turns on the shell's
# unsafe mode so that Introspect.GetWindows answers.
#   tests/desktop/gnome-session.sh wayland|x11 COMMAND [ARGS...]
# COMMAND sees WAYLAND_DISPLAY (wayland) or DISPLAY, the session bus, HOME, XDG_*; its status is ours.
# ZELVO_GNOME_DATA_DIR, when set, goes first on XDG_DATA_DIRS for the shell and the session bus
# (search providers, desktop entries and D-Bus services as a system install would place them).
set -u
mode=$1
shift
if [ -z "${ZELVO_GNOME_INNER:-}" ]; then
  tmp=$(mktemp -d /tmp/zelvo-gnome-XXXXXX)
  chmod 700 "$tmp"
  mkdir -p "$tmp/run" "$tmp/home" "$tmp/sysbus"
  chmod 700 "$tmp/run"
  cat >"$tmp/sysbus/system.conf" <<XML
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$tmp/sysbus/socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
    <allow user="*"/>
  </policy>
</busconfig>
XML
  sys_pid=$(dbus-daemon --config-file="$tmp/sysbus/system.conf" --fork --print-pid)
  export DBUS_SYSTEM_BUS_ADDRESS=unix:path=$tmp/sysbus/socket
  export XDG_RUNTIME_DIR=$tmp/run HOME=$tmp/home XDG_CONFIG_HOME=$tmp/home/.config
  export XDG_DATA_HOME=$tmp/home/.local/share XDG_CACHE_HOME=$tmp/home/.cache
  export XDG_CURRENT_DESKTOP=GNOME XDG_SESSION_TYPE=$mode LIBGL_ALWAYS_SOFTWARE=1 NO_AT_BRIDGE=1
  export GSETTINGS_BACKEND=dconf ZELVO_GNOME_INNER=$tmp
  [ -n "${ZELVO_GNOME_DATA_DIR:-}" ] && export XDG_DATA_DIRS=$ZELVO_GNOME_DATA_DIR:${XDG_DATA_DIRS:-/usr/local/share:/usr/share}
  unset DISPLAY WAYLAND_DISPLAY GDK_BACKEND
  dbus-run-session -- "$0" "$mode" "$@"
  status=$?
  kill "$sys_pid" 2>/dev/null
  rm -rf "$tmp"
  exit $status
fi

tmp=$ZELVO_GNOME_INNER
log=$tmp/shell.log
cleanup() {
  for p in ${media_pid:-} ${shell_pid:-} ${x_pid:-}; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  # mutter's X lock files, only when they name our own shell.
  for n in 0 1 2 3 4 5; do
    f=/tmp/.X$n-lock
    [ -f "$f" ] && [ "$(tr -d ' ' <"$f")" = "${shell_pid:-none}" ] && rm -f "$f" "/tmp/.X11-unix/X$n"
  done
}
trap cleanup EXIT

# The test-only extension: unsafe mode, so that Introspect answers this test.
ext=$XDG_DATA_HOME/gnome-shell/extensions/zelvo-test@kavrel.net
mkdir -p "$ext"
cat >"$ext/metadata.json" <<'JSON'
{"uuid": "zelvo-test@kavrel.net", "name": "Zelvo test", "description": "test only", "shell-version": ["43"]}
JSON
cat >"$ext/extension.js" <<'JS'
function init() {}
function enable() { global.context.unsafe_mode = true; }
function disable() { global.context.unsafe_mode = false; }
JS
gsettings set org.gnome.shell enabled-extensions "['zelvo-test@kavrel.net']"
gsettings set org.gnome.shell welcome-dialog-last-shown-version '99'
rm -f "$XDG_RUNTIME_DIR/gnome-shell-disable-extensions"

if [ "$mode" = wayland ]; then
  gnome-shell --headless --wayland --virtual-monitor 1280x800 >"$log" 2>&1 &
  shell_pid=$!
  export WAYLAND_DISPLAY=wayland-0
else
  exec 3>"$tmp/display"
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp >"$tmp/xvfb.log" 2>&1 &
  x_pid=$!
  for _ in $(seq 100); do [ -s "$tmp/display" ] && break; sleep 0.05; done
  exec 3>&-
  export DISPLAY=":$(head -1 "$tmp/display")"
  gnome-shell --x11 --replace >"$log" 2>&1 &
  shell_pid=$!
fi
ready=
for _ in $(seq 200); do
  if gdbus call --session -d org.gnome.Shell -o /org/gnome/Shell -m org.freedesktop.DBus.Properties.Get \
      org.gnome.Shell ShellVersion >/dev/null 2>&1; then ready=1; break; fi
  kill -0 "$shell_pid" 2>/dev/null || break
  sleep 0.05
done
if [ -z "$ready" ]; then
  echo "gnome-session: the shell did not come up" >&2
  tail -30 "$log" >&2
  exit 1
fi
/usr/libexec/gsd-media-keys >"$tmp/media-keys.log" 2>&1 &
media_pid=$!
# Leave the overview once the start-up animation is over: earlier is undone, and a busy machine
# stretches the animation, so ask until it has stayed closed twice in a row.
overview() {
  gdbus call --session -d org.gnome.Shell -o /org/gnome/Shell -m org.freedesktop.DBus.Properties.$1 \
    org.gnome.Shell OverviewActive ${2:-} 2>/dev/null
}
sleep 1
closed=0
for _ in $(seq 40); do
  if overview Get | grep -q true; then
    closed=0
    overview Set "<false>" >/dev/null
  else
    closed=$((closed + 1))
    [ $closed -ge 2 ] && break
  fi
  sleep 0.3
done
export ZELVO_GNOME_LOG=$log
"$@"
