#!/usr/bin/env bash
# Builds the two Debian packages (quarvelin-ost, quarvelin-sim) and checks,
# in a scratch dpkg root (never the running system), that they install,
# upgrade to a later version and remove cleanly, leaving no file behind but
# the base directory that a purge then removes.
# Usage: packaging/check-packages.sh [--no-build] [BUILD_DIR]
#   --no-build  package an existing tree (its install prefix is kept)
#   BUILD_DIR   default build/package (configured Release, prefix /usr)
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD_IT=1
if [ "${1:-}" = --no-build ]; then BUILD_IT=0; shift; fi
BUILD="${1:-$ROOT/build/package}"

if [ "$BUILD_IT" = 1 ]; then
  "$ROOT/scripts/setup-deps.sh" package
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_TESTS=OFF -DQV_BENCH=OFF \
    -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
  cmake --build "$BUILD" -j2 --target stsctl stspiQUARVELIN quarvelin-sim >/dev/null
fi

WORK="$(mktemp -d "${TMPDIR:-/tmp}/qv-pkg.XXXXXX")"
trap 'rm -rf "$WORK"' EXIT
VERSION="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$BUILD/CMakeCache.txt")"
(cd "$BUILD" && cpack -G DEB -B "$WORK/v1" >/dev/null)
(cd "$BUILD" && cpack -G DEB -B "$WORK/v2" -D CPACK_PACKAGE_VERSION="$VERSION.1" >/dev/null)

SCRATCH="$WORK/root"
mkdir -p "$SCRATCH/var/lib/dpkg/updates" "$SCRATCH/var/lib/dpkg/info"
touch "$SCRATCH/var/lib/dpkg/status"
dpkg_s() {
  dpkg --root="$SCRATCH" --force-not-root --force-script-chrootless --force-depends \
    --log=/dev/null "$@"
}
fail() { echo "check-packages: $*" >&2; exit 1; }

for pkg in quarvelin-ost quarvelin-sim; do
  deb1="$(ls "$WORK"/v1/${pkg}_*.deb)" deb2="$(ls "$WORK"/v2/${pkg}_*.deb)"
  dpkg-deb --info "$deb1" >/dev/null
  echo "== $pkg: install $(basename "$deb1")"
  dpkg_s -i "$deb1" >/dev/null
  dpkg_s -L "$pkg" >"$WORK/$pkg.files"
  echo "== $pkg: upgrade to $(basename "$deb2")"
  dpkg_s -i "$deb2" >/dev/null
  [ "$(dpkg_s -s "$pkg" | sed -n 's/^Version: //p')" = "$VERSION.1" ] || fail "$pkg not upgraded"
done
prefix="$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$BUILD/CMakeCache.txt")"
for f in bin/stsctl bin/quarvelin-sim share/man/man1/stsctl.1.gz share/man/man5/libstspiQUARVELIN.ini.5.gz \
         share/bash-completion/completions/stsctl share/zsh/vendor-completions/_stsctl \
         share/doc/quarvelin-ost/libstspiQUARVELIN.ini.sample lib/systemd/system/quarvelin-sim.service; do
  [ -e "$SCRATCH$prefix/$f" ] || [ -e "$SCRATCH$prefix/${f%.gz}" ] || fail "missing $prefix/$f"
done
ls "$SCRATCH$prefix"/lib*/quarvelin/libstspiQUARVELIN.so >/dev/null || fail "plugin not installed"
[ -d "$SCRATCH/var/opt/quarvelin" ] || fail "base directory not created"
echo "== remove"
dpkg_s -r quarvelin-ost quarvelin-sim >/dev/null
left="$(cd "$SCRATCH" && find . -path ./var/lib/dpkg -prune -o \( -type f -o -type l \) -print)"
[ -z "$left" ] || fail "files left after removal: $left"
[ -d "$SCRATCH/var/opt/quarvelin" ] || fail "removal took the base directory (configuration, logs)"
dpkg_s -P quarvelin-ost quarvelin-sim >/dev/null
[ ! -d "$SCRATCH/var/opt/quarvelin" ] || fail "purge left an empty base directory"
echo "packages install, upgrade and remove cleanly"
