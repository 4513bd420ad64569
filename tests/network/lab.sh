#!/usr/bin/env bash
# A network-share lab on one machine, in a folder of its own: a test user, smbd and sshd on
# 127.0.0.1, a private session bus with gvfsd (gvfs FUSE at $XDG_RUNTIME_DIR/gvfs) holding the
# Samba share, and two sshfs mounts of the same folder (LAB/mnt/nas and LAB/home/NAS).
#
# The servers and every client of them (gvfsd's backends, sshfs, ssh) run in a network namespace
# of the lab's own: its 127.0.0.1:445 and :2222 never clash with another engineer's lab, and a DROP
# rule lives on that namespace's loopback only (and dies with it). The FUSE mounts are in the
# ordinary mount namespace, so any process on the machine sees them.
#
#   lab.sh up LAB [FILES]        bring it up; FILES entries in the share (default 2000), or set
#                                LAB_CORPUS=make_corpus.py to fill it with that generator
#   lab.sh down LAB              tear everything down (also after a failed or half-done up)
#   lab.sh drop LAB smb|ssh      silent outage: loopback packets to and from the port dropped
#   lab.sh restore LAB [smb|ssh] remove the drop rules this lab added
#   lab.sh refuse LAB smb|ssh    refused outage: the server (and its connection children) killed
#   lab.sh serve LAB smb|ssh     start the server again
#   lab.sh unmount LAB nas|homenas|gvfs   lazy unmount (never blocks, even on a silent share)
#   lab.sh mount LAB nas|homenas|gvfs
#   lab.sh mounted LAB nas|homenas|gvfs   exit 0 when mountinfo shows it mounted
#   lab.sh sh LAB CMD…           run a command inside the lab's network namespace
#   lab.sh with LAB FILES CMD…   up, then CMD (on this machine, not in the namespace), then down
#                                whatever happens, Ctrl+C included; exits with CMD's status
# After up, LAB/env holds the lab's paths as shell assignments (source it).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
LAB_USER=${LAB_USER:-zelvolab}
LAB_PASSWORD=zelvo-lab-pw
SMB_PORT=445
SSH_PORT=2222

die() { echo "lab: $*" >&2; exit 1; }
log() { echo "lab: $*" >&2; }

[ $# -ge 2 ] || die "usage: lab.sh up|down|drop|restore|refuse|serve|unmount|mount|mounted|sh|with LAB …"
cmd=$1
LAB=$(realpath -m "$2")
shift 2
[ "$(id -u)" = 0 ] || die "needs root (users, mounts, network namespaces, iptables)"

NETNS_FILE=$LAB/netns
RUN=$LAB/run
GVFS_SHARE="$RUN/gvfs/smb-share:server=127.0.0.1,share=share,user=$LAB_USER"
BUS=unix:path=$RUN/bus

netns() { cat "$NETNS_FILE" 2>/dev/null || true; }
NS=$(netns)
# Runs a command in the lab's network namespace (only the network: mounts stay shared). nsenter
# execs the command, so a background in_ns's $! is the command's own PID.
in_ns() {
  [ -n "$NS" ] || die "no network namespace (lab not up?)"
  exec nsenter --net="/run/netns/$NS" -- "$@"
}
# In a subshell, for commands that run in the foreground.
ns_run() { (in_ns "$@"); }
# A daemon in a session of its own: smbd ends by signalling its whole process group, which must
# not be the caller's.
in_ns_daemon() { in_ns "${lab_env[@]}" setsid "$@"; }
# Every process the lab starts carries ZELVO_LAB=LAB in its environment and its environment's
# XDG folders point into the lab: gvfsd's helpers then write nothing in the real home.
lab_env=(env ZELVO_LAB="$LAB" HOME="$LAB/gvfs-home" XDG_RUNTIME_DIR="$RUN" DBUS_SESSION_BUS_ADDRESS="$BUS"
  XDG_CONFIG_HOME="$LAB/gvfs-home/.config" XDG_CACHE_HOME="$LAB/gvfs-home/.cache"
  XDG_DATA_HOME="$LAB/gvfs-home/.local/share" GIO_USE_VFS=gvfs)

# mountinfo's fifth field, with its octal escapes (space, tab, newline, backslash) undone.
# Never stat the mount point itself: on a silent share that blocks for minutes.
is_mounted() {
  awk -v p="$1" '{ m = $5; gsub(/\\040/, " ", m); gsub(/\\011/, "\t", m); gsub(/\\134/, "\\", m);
    if (m == p) found = 1 } END { exit found ? 0 : 1 }' /proc/self/mountinfo
}
# gvfs shares are folders inside one FUSE mount: gvfsd's mount list (over the bus, never through
# the FUSE folder) tells whether the share is mounted.
gvfs_mounted() {
  in_ns "${lab_env[@]}" timeout 10 gio mount -l 2>/dev/null | grep -qF "smb://$LAB_USER@127.0.0.1/share/"
}
mounted() {  # nas|homenas|gvfs
  if [ "$1" = gvfs ]; then gvfs_mounted; else is_mounted "$(mount_path "$1")"; fi
}
not_mounted() { ! mounted "$1"; }
wait_until() {  # SECONDS CMD…: polls CMD every 0.1 s
  local end=$((SECONDS + $1))
  shift
  until "$@"; do
    [ $SECONDS -lt $end ] || return 1
    sleep 0.1
  done
}
port_open() { ns_run bash -c "exec 3<>/dev/tcp/127.0.0.1/$1" 2>/dev/null; }

# A process and all its descendants, children first listed after their parent.
tree_pids() {
  local p=$1 c
  echo "$p"
  for c in $(ps -o pid= --ppid "$p" 2>/dev/null); do tree_pids "$c"; done
}
kill_tree() {  # PIDFILE [GRACE]: SIGTERM, GRACE tenths of a second (default 20), then SIGKILL
  local f=$1 grace=${2:-20} pid pids
  [ -f "$f" ] || return 0
  pid=$(cat "$f")
  rm -f "$f"
  kill -0 "$pid" 2>/dev/null || return 0
  pids=$(tree_pids "$pid")
  # shellcheck disable=SC2086
  kill -TERM $pids 2>/dev/null || true
  for _ in $(seq "$grace"); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  # shellcheck disable=SC2086
  kill -KILL $pids 2>/dev/null || true
}

start_smbd() {
  in_ns_daemon /usr/sbin/smbd --foreground --no-process-group -s "$LAB/samba/smb.conf" \
    >"$LAB/samba/smbd.out" 2>&1 &
  echo $! >"$LAB/pids/smbd"
  wait_until 15 port_open $SMB_PORT || { tail -20 "$LAB/samba/smbd.out" >&2; die "smbd did not listen"; }
}
start_sshd() {
  in_ns_daemon /usr/sbin/sshd -D -e -f "$LAB/ssh/sshd_config" >"$LAB/ssh/sshd.out" 2>&1 &
  echo $! >"$LAB/pids/sshd"
  wait_until 15 port_open $SSH_PORT || { tail -20 "$LAB/ssh/sshd.out" >&2; die "sshd did not listen"; }
}

mount_path() {
  case $1 in
    nas) echo "$LAB/mnt/nas" ;;
    homenas) echo "$LAB/home/NAS" ;;
    gvfs) echo "$GVFS_SHARE" ;;
    *) die "unknown mount $1 (nas, homenas, gvfs)" ;;
  esac
}
do_mount() {
  local which=$1 mp
  mp=$(mount_path "$which")
  mounted "$which" && return 0
  if [ "$which" = gvfs ]; then
    # gio asks for the domain, then the password.
    printf 'WORKGROUP\n%s\n' "$LAB_PASSWORD" |
      in_ns "${lab_env[@]}" timeout 60 gio mount "smb://$LAB_USER@127.0.0.1/share" >"$LAB/gio-mount.out" 2>&1 ||
      { cat "$LAB/gio-mount.out" >&2; return 1; }
  else
    mkdir -p "$mp"
    # In the foreground (-f) so that its PID is ours to kill; ssh reads no config of the user's.
    in_ns_daemon sshfs -f -F /dev/null \
      -o "IdentityFile=$LAB/ssh/client_key,port=$SSH_PORT,ServerAliveInterval=15,reconnect" \
      -o StrictHostKeyChecking=no,UserKnownHostsFile=/dev/null,BatchMode=yes \
      "$LAB_USER@127.0.0.1:$LAB/share" "$mp" >"$LAB/sshfs-$which.out" 2>&1 &
    echo $! >"$LAB/pids/sshfs-$which"
  fi
  wait_until 30 mounted "$which" || { cat "$LAB/sshfs-$which.out" >&2 2>/dev/null || true; return 1; }
}
do_unmount() {
  local which=$1 mp
  mp=$(mount_path "$which")
  if [ "$which" = gvfs ]; then
    # -f: a plain unmount says "busy" while any call on the share is pending.
    [ -d "$RUN/gvfs" ] && ns_run "${lab_env[@]}" timeout 20 gio mount -u -f "smb://$LAB_USER@127.0.0.1/share" >/dev/null 2>&1 || true
  else
    is_mounted "$mp" && fusermount -uz "$mp" 2>/dev/null || true
    kill_tree "$LAB/pids/sshfs-$which"
  fi
  wait_until 10 not_mounted "$which" || true
}

rule_args() {  # PORT: the two DROP rules of one port, one a line
  echo "INPUT -i lo -p tcp --dport $1 -j DROP"
  echo "INPUT -i lo -p tcp --sport $1 -j DROP"
}
port_of() {
  case $1 in smb) echo $SMB_PORT ;; ssh) echo $SSH_PORT ;; *) die "unknown server $1 (smb, ssh)" ;; esac
}
restore() {  # [smb|ssh]: deletes the rules this lab recorded (all, or one port's)
  local f=$LAB/drops keep=() line port=""
  [ -f "$f" ] || return 0
  [ $# -gt 0 ] && port=$(port_of "$1")
  while IFS= read -r line; do
    [ -n "$line" ] || continue
    if [ -n "$port" ] && [[ $line != *" $port -j DROP" ]]; then keep+=("$line"); continue; fi
    # shellcheck disable=SC2086
    while ns_run iptables -D $line 2>/dev/null; do :; done
  done <"$f"
  if [ ${#keep[@]} -gt 0 ]; then printf '%s\n' "${keep[@]}" >"$f"; else rm -f "$f"; fi
}

make_fixture() {  # DIR COUNT: folders of plain files, names searchable by "netlab"
  python3 - "$1" "$2" <<'EOF'
import os, sys, struct, zlib
root, count = sys.argv[1], int(sys.argv[2])
per = 50
for i in range(count):
    d = os.path.join(root, "projekt-%02d" % (i // per // 10), "ordner-%03d" % (i // per))
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "netlab-%05d.txt" % i), "w") as f:
        f.write("entry %d\n" % i)
# A photo for the thumbnail cases: an 800x600 gradient PNG.
w, h = 800, 600
rows = b"".join(b"\0" + bytes(v for x in range(w) for v in (x * 255 // w, y * 255 // h, 128)) for y in range(h))
def chunk(t, data):
    return struct.pack(">I", len(data)) + t + data + struct.pack(">I", zlib.crc32(t + data) & 0xffffffff)
png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0)) + \
      chunk(b"IDAT", zlib.compress(rows, 6)) + chunk(b"IEND", b"")
os.makedirs(os.path.join(root, "bilder"), exist_ok=True)
with open(os.path.join(root, "bilder", "netlab-foto.png"), "wb") as f:
    f.write(png)
EOF
}

up() {
  local files=${1:-2000} ns
  [ ! -e "$LAB/netns" ] || die "$LAB is already a lab (lab.sh down it first)"
  for t in smbd sshd sshfs gio /usr/libexec/gvfsd dbus-daemon iptables nsenter smbpasswd ssh-keygen; do
    command -v "$t" >/dev/null || die "$t missing (scripts/setup.sh installs the network-share test packages)"
  done
  mkdir -p "$LAB"/{pids,samba/{private,lock,state,cache,pid,ncalrpc},ssh,share,mnt/nas,home/NAS,gvfs-home}
  chmod 755 "$LAB" "$LAB/mnt" "$LAB/home"
  install -d -m 700 "$RUN"

  # The network namespace first, so that down can always find it.
  ns=zelvo-lab-$$-$RANDOM
  ip netns add "$ns"
  echo "$ns" >"$NETNS_FILE"
  NS=$ns
  ns_run ip link set lo up

  # The test user: key-only ssh with UsePAM off refuses a locked account, hence the "*" password.
  if ! id "$LAB_USER" >/dev/null 2>&1; then
    useradd --system --no-create-home --home-dir /nonexistent --shell /bin/sh "$LAB_USER"
    touch "$LAB/created-user"
  fi
  usermod -p '*' "$LAB_USER"

  if [ -n "${LAB_CORPUS:-}" ]; then
    python3 "$LAB_CORPUS" --files "$files" --seed 1 "$LAB/share" >/dev/null
    make_fixture "$LAB/share" 0  # the photo only
  else
    make_fixture "$LAB/share" "$files"
  fi
  chown -R "$LAB_USER:" "$LAB/share"

  cat >"$LAB/samba/smb.conf" <<EOF
[global]
  server role = standalone server
  interfaces = 127.0.0.1
  bind interfaces only = yes
  smb ports = $SMB_PORT
  disable netbios = yes
  server min protocol = SMB2
  load printers = no
  printcap name = /dev/null
  disable spoolss = yes
  map to guest = never
  passdb backend = tdbsam
  private dir = $LAB/samba/private
  lock directory = $LAB/samba/lock
  state directory = $LAB/samba/state
  cache directory = $LAB/samba/cache
  pid directory = $LAB/samba/pid
  ncalrpc dir = $LAB/samba/ncalrpc
  log file = $LAB/samba/log.%m
[share]
  path = $LAB/share
  read only = no
  force user = $LAB_USER
EOF
  printf '%s\n%s\n' "$LAB_PASSWORD" "$LAB_PASSWORD" | smbpasswd -c "$LAB/samba/smb.conf" -a -s "$LAB_USER" >/dev/null
  start_smbd

  ssh-keygen -q -t ed25519 -N '' -f "$LAB/ssh/host_key"
  ssh-keygen -q -t ed25519 -N '' -f "$LAB/ssh/client_key"
  cp "$LAB/ssh/client_key.pub" "$LAB/ssh/authorized_keys"
  chmod 644 "$LAB/ssh/authorized_keys"
  # StrictModes off: the keys sit under /tmp, which is world-writable.
  cat >"$LAB/ssh/sshd_config" <<EOF
Port $SSH_PORT
ListenAddress 127.0.0.1
HostKey $LAB/ssh/host_key
PidFile none
AuthorizedKeysFile $LAB/ssh/authorized_keys
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
AllowUsers $LAB_USER
Subsystem sftp internal-sftp
EOF
  mkdir -p /run/sshd  # sshd's privilege-separation folder
  start_sshd

  in_ns_daemon dbus-daemon --session --address="$BUS" --nofork --nopidfile >"$LAB/dbus.out" 2>&1 &
  echo $! >"$LAB/pids/dbus"
  wait_until 10 test -S "$RUN/bus" || die "session bus did not start"
  in_ns_daemon /usr/libexec/gvfsd >"$LAB/gvfsd.out" 2>&1 &
  echo $! >"$LAB/pids/gvfsd"
  wait_until 15 is_mounted "$RUN/gvfs" || { cat "$LAB/gvfsd.out" >&2; die "gvfsd-fuse did not mount $RUN/gvfs"; }
  do_mount gvfs || die "gio mount of the share failed"
  do_mount nas || die "sshfs mount at $LAB/mnt/nas failed"
  do_mount homenas || die "sshfs mount at $LAB/home/NAS failed"

  cat >"$LAB/env" <<EOF
LAB=$(printf %q "$LAB")
LAB_USER=$LAB_USER
LAB_NETNS=$ns
LAB_SHARE=$(printf %q "$LAB/share")
LAB_RUNTIME=$(printf %q "$RUN")
LAB_GVFS_SHARE=$(printf %q "$GVFS_SHARE")
LAB_NAS=$(printf %q "$LAB/mnt/nas")
LAB_HOME=$(printf %q "$LAB/home")
LAB_HOME_NAS=$(printf %q "$LAB/home/NAS")
EOF
  log "up: $LAB (namespace $ns)"
}

down() {
  set +e
  local ns pid
  ns=$(netns)
  # Packets first: a process stuck on a silent share wakes once the network is back.
  [ -n "$ns" ] && restore
  for w in homenas nas; do
    is_mounted "$(mount_path $w)" && fusermount -uz "$(mount_path $w)"
    kill_tree "$LAB/pids/sshfs-$w"
  done
  if is_mounted "$RUN/gvfs"; then fusermount -uz "$RUN/gvfs"; fi
  for p in gvfsd dbus sshd smbd; do kill_tree "$LAB/pids/$p"; done
  # What is left of the lab's own processes (gvfsd's backends, a reconnecting ssh): those in its
  # network namespace, and those whose environment names this lab.
  if [ -n "$ns" ]; then
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null; done
  fi
  for e in /proc/[0-9]*/environ; do
    pid=${e#/proc/}
    pid=${pid%/environ}
    [ "$pid" = $$ ] && continue
    if { tr '\0' '\n' <"$e" | grep -qxF "ZELVO_LAB=$LAB"; } 2>/dev/null; then kill -KILL "$pid" 2>/dev/null; fi
  done
  if [ -n "$ns" ]; then
    for _ in $(seq 20); do [ -z "$(ip netns pids "$ns" 2>/dev/null)" ] && break; sleep 0.1; done
    ip netns del "$ns" 2>/dev/null
    rm -f "$NETNS_FILE"
  fi
  if [ -f "$LAB/created-user" ]; then
    userdel "$LAB_USER" 2>/dev/null
    rm -f "$LAB/created-user"
  fi
  # Only once nothing is mounted below it.
  if ! awk -v p="$LAB/" 'index($5, p) == 1 { f = 1 } END { exit !f }' /proc/self/mountinfo; then
    [ -n "${LAB_KEEP:-}" ] || rm -rf "$LAB"
  else
    log "down: something is still mounted under $LAB; left in place"
  fi
  log "down: $LAB"
  return 0
}

case $cmd in
  up)
    # A half-done lab is taken down again.
    trap 'status=$?; [ $status = 0 ] || { log "up failed"; down; }' EXIT
    up "$@"
    ;;
  down) down ;;
  drop)
    [ $# = 1 ] || die "drop LAB smb|ssh"
    port=$(port_of "$1")
    while IFS= read -r line; do
      # shellcheck disable=SC2086
      ns_run iptables -I ${line/INPUT/INPUT 1}
      echo "$line" >>"$LAB/drops"
    done < <(rule_args "$port")
    ;;
  restore) restore "$@" ;;
  refuse)
    [ $# = 1 ] || die "refuse LAB smb|ssh"
    port_of "$1" >/dev/null
    # No grace: a server that crashes or loses power closes nothing in order.
    if [ "$1" = smb ]; then kill_tree "$LAB/pids/smbd" 0; else kill_tree "$LAB/pids/sshd" 0; fi
    ;;
  serve)
    [ $# = 1 ] || die "serve LAB smb|ssh"
    port_of "$1" >/dev/null
    if [ "$1" = smb ]; then start_smbd; else start_sshd; fi
    ;;
  mount) [ $# = 1 ] || die "mount LAB WHICH"; do_mount "$1" ;;
  unmount) [ $# = 1 ] || die "unmount LAB WHICH"; do_unmount "$1" ;;
  mounted) [ $# = 1 ] || die "mounted LAB WHICH"; mounted "$1" ;;
  sh) in_ns "${lab_env[@]}" "$@" ;;
  with)
    [ $# -ge 2 ] || die "with LAB FILES CMD…"
    files=$1
    shift
    trap 'status=$?; down || true; exit $status' EXIT
    trap 'exit 130' INT TERM
    up "$files"
    "$@"
    ;;
  *) die "unknown command $cmd" ;;
esac
