#!/bin/sh
# scripts/campaign/soak.sh - soak: STREAMS concurrent backup/restore streams
# (random sizes up to 24 MiB, one backup in four abandoned part way) from one
# host process against one quarvelin-sim for MINUTES; every complete image
# is restored and compared, and again at the end; the host's RSS after the
# warm-up and at the end are printed (soak_host.cpp).
#
# Usage: scripts/campaign/soak.sh [--minutes N] [--streams N] [--build DIR] [--addr A]
# Default: 10 minutes, 8 streams, the Release tree build/perf (built here:
# plugin and simulator), address 127.0.13.50. Run it in a network namespace:
#   unshare --net sh -c 'ip link set lo up && scripts/campaign/soak.sh'
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
minutes=10 streams=8 build=$root/build/perf addr=127.0.13.50
while [ $# -gt 0 ]; do
    case $1 in
    --minutes) minutes=$2; shift 2 ;;
    --streams) streams=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    --addr) addr=$2; shift 2 ;;
    *) echo "usage: $0 [--minutes N] [--streams N] [--build DIR] [--addr A]" >&2; exit 2 ;;
    esac
done
if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_TESTS=OFF \
        -DQV_SANITIZE=OFF -DQV_TSAN=OFF >/dev/null
fi
cmake --build "$build" -j2 --target stspiQUARVELIN quarvelin-sim
work=$(mktemp -d /tmp/qv-soak-XXXXXX)
sim=
cleanup() {
    [ -n "$sim" ] && kill "$sim" 2>/dev/null && wait "$sim" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT INT TERM
c++ -O2 -std=c++17 -pthread -I"$root/include" "$root/scripts/campaign/soak_host.cpp" \
    -o "$work/soak_host" -ldl
mkdir -p "$work/base"
echo "LEGACY_BACKUP_OPT=0" >"$work/base/libstspiQUARVELIN.ini"
"$build/bin/quarvelin-sim" --listen "$addr" --store "$work/store" --user soak \
    --password soak-pw --lsu lsu1 --lsu-capacity-gib 64 --log-level 2 >"$work/sim.out" 2>&1 &
sim=$!
i=0
until grep -q ready "$work/sim.out"; do
    i=$((i + 1))
    [ $i -gt 300 ] && { echo "soak: quarvelin-sim did not get ready" >&2; exit 1; }
    sleep 0.1
done
sim_rss() { awk '/VmRSS/ {print $2}' "/proc/$sim/status"; }
echo "soak: quarvelin-sim RSS at start $(sim_rss) KiB"
rc=0
WINDIR=$work/base "$work/soak_host" "$build/lib/libstspiQUARVELIN.so" \
    "QUARVELIN:quarvelin-sim:$addr" soak soak-pw lsu1 "$minutes" "$streams" || rc=$?
echo "soak: quarvelin-sim RSS at the end $(sim_rss) KiB"
exit $rc
