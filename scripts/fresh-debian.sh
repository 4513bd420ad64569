#!/usr/bin/env bash
# Proves that Zelvo installs and runs on a fresh Debian 12, as root (debootstrap, chroot):
#   scripts/fresh-debian.sh [ZELVO.deb]
# (a) the package (default: the one scripts/package-deb.sh builds from this clone) installed with
#     apt into a fresh minbase root: zelvo --version, zelvo index on a small tree, zelvo search,
#     and zelvo --serve answered over HTTP with its token;
# (b) in a second fresh root, a clone of this repository (its last commit) and the README's run
#     command, scripts/run.sh: it installs what packages-run.txt lists, builds, and, without a
#     display, serves the page, which must answer; then it is stopped. Before that, the sizes of
#     the run and test set-ups as apt would install them there (simulated).
# Prints each step's time; exits non-zero when any step fails. Takes minutes (the build in (b)
# most), so it is not part of CI. Needs debootstrap, git and curl on this machine.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
[ "$(id -u)" = 0 ] || { echo "fresh-debian: run as root (debootstrap, chroot, mounts)" >&2; exit 2; }
for tool in debootstrap git curl findmnt; do
  command -v $tool >/dev/null || { echo "fresh-debian: $tool is missing" >&2; exit 2; }
done

# ---- Debian's archive as this machine's apt reaches it ----

# "URI SUITE" for every enabled Debian source of apt, one-line (*.list) and deb822 (*.sources).
apt_sources() {
  local files=() f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && files+=("$f")
  done
  [ ${#files[@]} -gt 0 ] || return 0
  awk '
    function flush() {
      if (types ~ /(^| )deb( |$)/ && enabled != "no") {
        n = split(uris, u, " "); m = split(suites, s, " ")
        for (i = 1; i <= n; i++) for (j = 1; j <= m; j++) print u[i], s[j]
      }
      types = uris = suites = ""; enabled = "yes"
    }
    FNR == 1 { flush() }
    /^[[:space:]]*#/ { next }
    FILENAME ~ /\.list$/ {
      if ($1 != "deb") next
      i = 2
      if ($2 ~ /^\[/) { while ($i !~ /\]$/) i++; i++ }
      print $i, $(i + 1); next
    }
    /^[[:space:]]*$/ { flush(); next }
    tolower($1) == "types:"   { $1 = ""; types = $0 }
    tolower($1) == "uris:"    { $1 = ""; uris = $0 }
    tolower($1) == "suites:"  { $1 = ""; suites = $0 }
    tolower($1) == "enabled:" { enabled = tolower($2) }
    END { flush() }
  ' "${files[@]}"
}
mirror_for() { apt_sources | awk -v s="$1" '$2 == s && !found { print $1; found = 1 }'; }
mirror=$(mirror_for bookworm)
security=$(mirror_for bookworm-security)
[ -n "$mirror" ] || { echo "fresh-debian: apt has no source for bookworm" >&2; exit 2; }

deb=${1:-}

# ---- the temporary roots, their mounts, and cleaning up whatever happens ----

tmp=$(mktemp -d "${TMPDIR:-/var/tmp}/zelvo-fresh.XXXXXX")
pids=()
cleanup() {
  local status=$? p m
  set +e
  for p in "${pids[@]}" $(procs_in "$tmp/a") $(procs_in "$tmp/b"); do kill -9 "$p" 2>/dev/null; done
  # Innermost mounts first; only then may the roots be removed.
  for m in $(findmnt -rn -o TARGET | grep "^$tmp/" | sort -r); do
    umount "$m" 2>/dev/null || umount -l "$m"
  done
  if findmnt -rn -o TARGET | grep -q "^$tmp/"; then
    echo "fresh-debian: mounts left under $tmp; not removing it" >&2
  else
    rm -rf --one-file-system "$tmp"
  fi
  exit $status
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Each step's wall time, printed as it ends.
step() {
  local name=$1 t0 t1
  shift
  echo "== $name"
  t0=$(date +%s.%N)
  "$@"
  t1=$(date +%s.%N)
  printf '   %s: %.1f s\n' "$name" "$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')"
}
fail() { echo "FAIL: $*" >&2; exit 1; }

# Mounts what programs in a root need: processes, devices, the host's name resolution.
enter_ready() {
  local root=$1
  mount -t proc proc "$root/proc"
  mount -t sysfs sysfs "$root/sys"
  mount --bind /dev "$root/dev"
  mount --bind /dev/pts "$root/dev/pts"
  cp -L /etc/resolv.conf "$root/etc/resolv.conf"
}
# Runs a command in a root as a fresh login of root would: no display, no session, plain PATH.
# In the background, start it as `chroot "$root" "${root_env[@]}" CMD &` (not through in_root), so
# that $! is the program itself (chroot and env exec it) and a signal reaches it.
root_env=(/usr/bin/env -i HOME=/root TERM=dumb PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin)
in_root() { chroot "$1" "${root_env[@]}" "${@:2}"; }

bootstrap() {
  debootstrap --variant=minbase bookworm "$tmp/base" "$mirror" >"$tmp/debootstrap.log" 2>&1 ||
    { tail -20 "$tmp/debootstrap.log" >&2; fail "debootstrap"; }
  # Debian's archive as this machine has it: the release, its updates and security updates.
  {
    echo "deb $mirror bookworm main"
    echo "deb $mirror bookworm-updates main"
    [ -z "$security" ] || echo "deb $security bookworm-security main"
  } >"$tmp/base/etc/apt/sources.list"
  # debootstrap leaves its packages in apt's cache; a fresh machine starts without them.
  rm -f "$tmp/base/var/cache/apt/archives/"*.deb
  # Packages may not start services in a root that has no init.
  printf '#!/bin/sh\nexit 101\n' >"$tmp/base/usr/sbin/policy-rc.d"
  chmod 755 "$tmp/base/usr/sbin/policy-rc.d"
}
# A fresh copy of the bootstrapped root, ready to enter, with apt's lists read.
new_root() {
  cp -a "$tmp/base" "$tmp/$1"
  enter_ready "$tmp/$1"
  in_root "$tmp/$1" apt-get update -qq
}

# Waits up to $2 seconds for $1 (a file) to hold a line starting "http://"; fails at once when
# process $3 ends first.
wait_for_url() {
  local deadline=$((SECONDS + $2))
  until grep -q '^http://' "$1" 2>/dev/null; do
    kill -0 "$3" 2>/dev/null || { tail -30 "$1" "$1.err" >&2; fail "the process ended without an address"; }
    [ $SECONDS -lt $deadline ] || { tail -30 "$1" "$1.err" >&2; fail "no address within $2 s"; }
    sleep 1
  done
  grep -m1 '^http://' "$1"
}
# The page must answer with its token and refuse a request without it.
check_page() {
  local url=$1 base code
  base=${url%%/\?*}
  curl -sf -o "$tmp/page.html" "$url" || fail "the page did not answer at $url"
  grep -qi '<html' "$tmp/page.html" || fail "the answer is not the page"
  code=$(curl -s -o /dev/null -w '%{http_code}' "$base/")
  [ "$code" != 200 ] || fail "the page answered without its token"
  echo "   $base answered with the token (page $(wc -c <"$tmp/page.html") bytes), without it: $code"
}
# Processes whose root is $1.
procs_in() {
  local p
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/root" 2>/dev/null)" = "$1" ] && echo "${p#/proc/}"
  done
  return 0
}
# Sends SIGTERM to zelvo (pid $1, in root $2) and waits up to 30 s for it to end and leave no
# process behind in the root.
stop() {
  local deadline=$((SECONDS + 30)) left
  [ "$(cat "/proc/$1/comm" 2>/dev/null)" = zelvo ] || fail "process $1 is not zelvo"
  kill -TERM "$1"
  while kill -0 "$1" 2>/dev/null; do
    [ $SECONDS -lt $deadline ] || fail "zelvo ($1) did not stop within 30 s of SIGTERM"
    sleep 0.2
  done
  left=$(procs_in "$2")
  [ -z "$left" ] || fail "processes left in $2 after zelvo quit: $left"
  echo "   zelvo quit on SIGTERM"
}
# apt's figures for installing packages ($2…) in root $1: download and disk space (simulated).
apt_sizes() {
  local root=$1
  shift
  in_root "$root" apt-get install -s --no-install-recommends "$@" |
    awk '/^Inst / { print $2 }' >"$tmp/inst"
  in_root "$root" xargs apt-cache show --no-all-versions <"$tmp/inst" |
    awk -v n="$(wc -l <"$tmp/inst")" '/^Size:/ { d += $2 } /^Installed-Size:/ { i += $2 }
      END { printf "%d packages, download %.0f MB, installed %.0f MB\n", n, d / 1e6, i / 1024 }'
}
list() { sed -e 's/#.*//' -e 's/[[:space:]]//g' "$@" | grep -v '^$'; }

# ---- the steps ----

package() {
  [ -n "$deb" ] || deb=$(scripts/package-deb.sh | tail -1)
  echo "   $deb ($(du -k "$deb" | cut -f1) KiB)"
}
install_deb() {
  local root=$tmp/a
  cp "$deb" "$root/tmp/"
  in_root "$root" env DEBIAN_FRONTEND=noninteractive apt-get install -y "/tmp/${deb##*/}" >"$tmp/apt-a.log" 2>&1 ||
    { tail -30 "$tmp/apt-a.log" >&2; fail "apt-get install of the package"; }
  grep -E '^(Need to get|After this operation)' "$tmp/apt-a.log" | sed 's/^/   /'
}
use_package() {
  local root=$tmp/a out
  out=$(in_root "$root" zelvo --version) || fail "zelvo --version"
  echo "   $out"
  mkdir -p "$root/root/tree/Dokumente/2019" "$root/root/tree/Bilder"
  echo "Rechnung" >"$root/root/tree/Dokumente/2019/rechnung-2019.txt"
  echo "Logo" >"$root/root/tree/Bilder/logo.svg"
  in_root "$root" zelvo index /root/tree >"$tmp/index.out" 2>&1 || { cat "$tmp/index.out" >&2; fail "zelvo index"; }
  out=$(in_root "$root" zelvo search rechnung 2019) || fail "zelvo search rechnung 2019"
  [ "$out" = /root/tree/Dokumente/2019/rechnung-2019.txt ] || fail "zelvo search answered: $out"
  echo "   zelvo search rechnung 2019 -> $out"
}
serve_package() {
  local root=$tmp/a url pid
  chroot "$root" "${root_env[@]}" zelvo --serve >"$tmp/serve.out" 2>"$tmp/serve.out.err" &
  pid=$!
  pids+=("$pid")
  url=$(wait_for_url "$tmp/serve.out" 60 "$pid")
  check_page "$url"
  stop "$pid" "$root"
}
setup_sizes() {
  local root=$tmp/b
  echo "   scripts/run.sh:  $(apt_sizes "$root" $(list "$repo/scripts/packages-run.txt"))"
  echo "   scripts/test.sh: $(apt_sizes "$root" $(list "$repo/scripts/packages-run.txt" "$repo/scripts/packages-test.txt") nodejs npm)"
}
clone() {
  git clone -q "$repo" "$tmp/b/root/zelvo"
  git -C "$tmp/b/root/zelvo" checkout -q "$(git -C "$repo" rev-parse HEAD)"
  echo "   $(git -C "$tmp/b/root/zelvo" log -1 --format='%h %s' | cut -c1-90)"
}
run_command() {
  local root=$tmp/b url pid before after
  before=$(du -sxm "$root" | cut -f1)
  chroot "$root" "${root_env[@]}" /bin/bash -c 'cd /root/zelvo && exec scripts/run.sh' \
    >"$tmp/run.out" 2>"$tmp/run.out.err" &
  pid=$!
  pids+=("$pid")
  # Installing and a first build without ccache: allow an hour on a slow machine.
  url=$(wait_for_url "$tmp/run.out" 3600 "$pid")
  # The program's own line when it falls back to the browser face.
  grep -m1 'Kein Bildschirm' "$tmp/run.out.err" | cut -c1-110 | sed 's/^/   /' ||
    fail "scripts/run.sh did not say it fell back to the browser face"
  check_page "$url"
  stop "$pid" "$root"
  after=$(du -sxm "$root" | cut -f1)
  echo "   the root grew by $((after - before)) MB (packages, apt's downloads, the build); of it apt's downloads: $(du -sm "$root/var/cache/apt/archives" | cut -f1) MB, build/: $(du -sm "$root/root/zelvo/build" | cut -f1) MB"
}

echo "fresh-debian: Debian 12 from $mirror, in $tmp"
step "package" package
step "debootstrap bookworm minbase" bootstrap
step "(a) fresh root, apt lists" new_root a
step "(a) apt-get install ./${deb##*/}" install_deb
step "(a) zelvo --version, index, search" use_package
step "(a) zelvo --serve answered over HTTP" serve_package
step "(b) second fresh root, apt lists" new_root b
step "(b) sizes of the two set-ups (simulated)" setup_sizes
step "(b) clone of the repository" clone
step "(b) scripts/run.sh until its page answers" run_command
echo "fresh-debian: all steps passed"
