#!/usr/bin/env bash
# Installs the Debian 12 packages a job needs, when any of them is missing.
# Safe to run repeatedly.
# Usage: scripts/setup-deps.sh [demo|test|package|all]
#   demo     build the plugin, stsctl and quarvelin-sim, make the data set
#   test     demo + GoogleTest and Google Benchmark (scripts/test.sh, tsan.sh)
#   package  demo + what CPack's .deb packages and their check use
#   all      everything, the fuzzing toolchain (clang) too (the default, as
#            CI runs the fuzzers after the tests)
set -euo pipefail

DEMO=(
  build-essential cmake ninja-build pkg-config
  libssl-dev libtirpc-dev libsqlite3-dev libzstd-dev
  libcli11-dev nlohmann-json3-dev
  openssl
  librust-blake3-dev
)
TEST=(libgtest-dev libgmock-dev libbenchmark-dev binutils)
PACKAGE=(dpkg-dev fakeroot file)
FUZZ=(clang libclang-rt-dev)

case "${1:-all}" in
  demo) PACKAGES=("${DEMO[@]}") ;;
  test) PACKAGES=("${DEMO[@]}" "${TEST[@]}") ;;
  package) PACKAGES=("${DEMO[@]}" "${PACKAGE[@]}") ;;
  all) PACKAGES=("${DEMO[@]}" "${TEST[@]}" "${PACKAGE[@]}" "${FUZZ[@]}") ;;
  *) echo "usage: $0 [demo|test|package|all]" >&2; exit 2 ;;
esac

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  echo "installing: ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
