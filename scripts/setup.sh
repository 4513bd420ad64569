#!/usr/bin/env bash
# Idempotent set-up on Debian 12: installs the Debian packages Zelvo needs (only when some are
# missing) and builds the Release binary in build/. Quick when all is in place.
#   scripts/setup.sh                    what building and running need (scripts/packages-run.txt)
#                                       + the Release build of zelvo
#   scripts/setup.sh --test --no-build  also the test tools (scripts/packages-test.txt), Node.js
#                                       and the locked browser-test tools; no build
set -euo pipefail
cd "$(dirname "$0")/.."

test_tools=0 build=1
for arg; do
  case $arg in
    --test) test_tools=1 ;;
    --no-build) build=0 ;;
    *) echo "setup: unknown option $arg" >&2; exit 2 ;;
  esac
done

sudo_if_needed() { if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi; }
apt_install() {
  sudo_if_needed env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$@" >/dev/null
}

lists=(scripts/packages-run.txt)
[ $test_tools = 1 ] && lists+=(scripts/packages-test.txt)
# Package names without comments and blank lines.
mapfile -t pkgs < <(sed -e 's/#.*//' -e 's/[[:space:]]//g' "${lists[@]}" | grep -v '^$')
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}" >&2
  sudo_if_needed apt-get update -qq
  apt_install "${missing[@]}"
  # The network-share tests start their own SMB and SSH servers on a private test network. The
  # packages would also switch on system services listening on every interface: those installed
  # just now are switched off again (a server the machine already had is left as it was).
  if [ -d /run/systemd/system ]; then
    for p in "${missing[@]}"; do
      case $p in
        samba) sudo_if_needed systemctl disable --now smbd nmbd samba-ad-dc >/dev/null 2>&1 || true ;;
        openssh-server) sudo_if_needed systemctl disable --now ssh ssh.socket >/dev/null 2>&1 || true ;;
      esac
    done
  fi
fi

if [ $test_tools = 1 ]; then
  # Node.js for the browser tests: the machine's own when present, else Debian's (Node 18).
  if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
    apt_install nodejs npm
  fi
  # playwright-core at the version package-lock.json locks (it drives Debian's Chromium; no
  # browser download). A lock changed since the last install is installed again.
  if [ ! -f tests/e2e/node_modules/.package-lock.json ] ||
     [ tests/e2e/package-lock.json -nt tests/e2e/node_modules/.package-lock.json ]; then
    (cd tests/e2e && npm ci --no-audit --no-fund) >&2
  fi
fi

[ $build = 0 ] && exit 0
# Only the program: a first configure leaves the tests and benchmarks out (their tools are the
# test set-up's); a build folder that scripts/test.sh configured keeps its settings.
if [ ! -f build/CMakeCache.txt ]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELVO_TESTS=OFF -DZELVO_BENCH=OFF >/dev/null
fi
ninja -C build zelvo
