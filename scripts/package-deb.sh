#!/usr/bin/env bash
# Builds the Debian package out/zelvo_VERSION_amd64.deb from this clone:
#   scripts/package-deb.sh [--lint]      (--lint: also run lintian and appstreamcli on the result)
# A plain script around `cmake --install` and dpkg-deb rather than a debian/ folder for
# dpkg-buildpackage: the version stays CMake's alone, the build needs nothing beyond
# scripts/packages-run.txt and dpkg-dev (no debhelper), it goes through ccache like every other
# build here, and the files shipped are exactly those the README's `cmake --install` installs.
# Run-time Depends come from the binaries (dpkg-shlibdeps); the helpers Zelvo runs when present
# (Ghostscript, thumbnailers) are Recommends. The desktop, icon and manual caches are refreshed by
# the triggers of the packages that own them, so nothing here runs after installation.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD

lint=0
[ "${1:-}" = "--lint" ] && lint=1

version=$(sed -n 's/^project(zelvo VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ -n "$version" ] || { echo "package-deb: no version in CMakeLists.txt" >&2; exit 1; }
arch=$(dpkg --print-architecture)
# Software centres show the newest release; a version bump must add one.
newest=$(sed -n 's/.*<release version="\([^"]*\)".*/\1/p' data/net.kavrel.zelvo.metainfo.xml | head -1)
if [ "$newest" != "$version" ]; then
  echo "package-deb: the metainfo's newest release is $newest, the project is $version" >&2
  exit 1
fi
# Dates inside the package (changelog, file times) are the last commit's, so that two builds of
# one commit give the same files.
SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null || date +%s)
export SOURCE_DATE_EPOCH

# Release build of the program with Debian's hardening flags (without -g: the package ships
# stripped binaries and no debug symbols package).
if command -v ccache >/dev/null; then
  export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
  export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1
fi
flags() { DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$1" | sed 's/\(^\| \)-g\( \|$\)/\1/'; }
CFLAGS="$(flags CPPFLAGS) $(flags CFLAGS)" CXXFLAGS="$(flags CPPFLAGS) $(flags CXXFLAGS)" \
  LDFLAGS=$(flags LDFLAGS) \
  cmake -S . -B build-deb -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
    -DZELVO_TESTS=OFF -DZELVO_BENCH=OFF >/dev/null
ninja -C build-deb zelvo

# The package's tree: what `cmake --install` puts under /usr, then Debian's conventions.
stage=$(mktemp -d)
work=$(mktemp -d)
trap 'rm -rf "$stage" "$work"' EXIT
DESTDIR=$stage cmake --install build-deb >/dev/null
doc=$stage/usr/share/doc/zelvo
mkdir -p "$doc" "$stage/DEBIAN"
is_elf() { cmp -s -n 4 "$1" <(printf '\177ELF'); }
# Binaries without symbol tables; the loadable modules are not executables.
elves=()
while IFS= read -r -d '' f; do
  is_elf "$f" || continue
  elves+=("$f")
  case $f in
    *.so) strip --strip-unneeded --remove-section=.comment --remove-section=.note "$f"; chmod 644 "$f" ;;
    *) strip --remove-section=.comment --remove-section=.note "$f" ;;
  esac
done < <(find "$stage/usr" -type f -print0)
gzip -9n "$stage/usr/share/man/man1/zelvo.1"
# A native package's changelog: this version, dated by its last commit.
cat >"$work/changelog" <<EOF
zelvo ($version) unstable; urgency=medium

  * Release $version; the changes are in the project's history (git log).

 -- ${DEB_MAINTAINER:-Zelvo developers <zelvo@kavrel.net>}  $(date -R -u -d "@$SOURCE_DATE_EPOCH")
EOF
gzip -9nc "$work/changelog" >"$doc/changelog.gz"
cat >"$doc/copyright" <<EOF
Zelvo

Copyright: $(date -u -d "@$SOURCE_DATE_EPOCH" +%Y) Zelvo developers
License: proprietary. All rights reserved; this package grants no licence to copy, modify or
redistribute it.
EOF
find "$stage" -type d -exec chmod 755 {} +
find "$stage/usr" -type f ! -path '*/bin/*' -exec chmod 644 {} +

# Depends: the shared libraries every ELF file links, at the versions their packages declare.
# dpkg-shlibdeps wants a debian/control to read, even a minimal one.
mkdir -p "$work/debian"
printf 'Source: zelvo\n\nPackage: zelvo\nArchitecture: any\n' >"$work/debian/control"
depends=$(cd "$work" && dpkg-shlibdeps -O "${elves[@]}" 2>/dev/null | sed -n 's/^shlibs:Depends=//p')
[ -n "$depends" ] || { echo "package-deb: dpkg-shlibdeps found no dependencies" >&2; exit 1; }

cat >"$stage/DEBIAN/control" <<EOF
Package: zelvo
Version: $version
Architecture: $arch
Maintainer: ${DEB_MAINTAINER:-Zelvo developers <zelvo@kavrel.net>}
Installed-Size: $(du -sk --apparent-size "$stage/usr" | cut -f1)
Depends: $depends
Recommends: ghostscript, ffmpegthumbnailer, libgsf-bin, gnome-epub-thumbnailer, gnome-font-viewer, desktop-file-utils
Suggests: gnome-sushi
Section: utils
Priority: optional
Homepage: https://kavrel.net/zelvo/
Description: find files by name, instantly, with previews
 Zelvo indexes the home folder, mounted volumes, network shares and any
 folder added to it, keeps the index current from change notifications, and
 searches every place on each keystroke. Hits are ranked and shown as a grid
 of thumbnails or a list, with filters by kind, year and place, a preview
 column and a large view.
 .
 The same page is served to a browser on the local machine (zelvo --serve),
 and the command line indexes and searches like updatedb and locate.
 .
 Ghostscript and the recommended thumbnailers add previews of PostScript,
 videos, office documents, e-books and fonts.
EOF
(cd "$stage" && find usr -type f -print0 | sort -z | xargs -0 md5sum) >"$stage/DEBIAN/md5sums"
chmod 644 "$stage/DEBIAN/control" "$stage/DEBIAN/md5sums"
find "$stage" -newermt "@$SOURCE_DATE_EPOCH" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +

mkdir -p out
deb=out/zelvo_${version}_${arch}.deb
dpkg-deb --root-owner-group -Zxz --build "$stage" "$deb" >/dev/null
echo "$deb: $(du -k "$deb" | cut -f1) KiB, installed $(dpkg-deb -f "$deb" Installed-Size) KiB" >&2
echo "Depends: $depends" >&2

if [ $lint = 1 ]; then
  # Warnings kept on purpose are listed in README ("Debian package").
  lintian --info --display-info "$deb" || exit 1
  dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/metainfo/net.kavrel.zelvo.metainfo.xml \
    >"$work/net.kavrel.zelvo.metainfo.xml"
  appstreamcli validate --no-net --pedantic "$work/net.kavrel.zelvo.metainfo.xml"
fi
echo "$src/$deb"
