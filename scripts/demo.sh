#!/usr/bin/env bash
# The main job: builds the plugin, the host tool and the simulated appliance,
# then backs up a 256 MiB data set through the plugin by block transfer
# (deduplicated), backs the same bytes up again under a second name (which
# sends almost nothing), lists them, restores the first, checks every byte
# and prints the throughput of both directions.
#
# Usage: scripts/demo.sh [--addr ADDR] [--prebuilt] [BUILD_DIR]
#   --addr ADDR   address the simulated appliance listens on (default
#                 127.0.0.2, or $DEMO_ADDR); any local address, so two demos
#                 can run side by side
#   --prebuilt    use the programs already in BUILD_DIR/bin: no package
#                 installation, no configure, no build
#   BUILD_DIR     build tree (default build/release)
# DEMO_MIB=N changes the data set size; DEMO_TLS=1 runs every connection
# over TLS (test certificates from scripts/make-certs.sh); DEMO_IO_PATH=1
# keeps the data on the data mover instead of block transfer.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
ADDR="${DEMO_ADDR:-127.0.0.2}"
PREBUILT=0
BUILD=""
while [ $# -gt 0 ]; do
  case "$1" in
    --addr) ADDR="${2:?--addr needs an address}"; shift 2 ;;
    --addr=*) ADDR="${1#--addr=}"; shift ;;
    --prebuilt) PREBUILT=1; shift ;;
    -h|--help) sed -n '2,18p' "$0"; exit 0 ;;
    -*) echo "demo.sh: unknown option $1 (see --help)" >&2; exit 2 ;;
    *) BUILD="$1"; shift ;;
  esac
done
BUILD="${BUILD:-$ROOT/build/release}"
MIB="${DEMO_MIB:-256}"
IO_PATH="${DEMO_IO_PATH:-4}"
SERVER="QUARVELIN:quarvelin-sim:$ADDR"

if [ "$PREBUILT" = 1 ]; then
  for prog in stsctl quarvelin-sim; do
    [ -x "$BUILD/bin/$prog" ] || { echo "demo.sh: no $BUILD/bin/$prog (build it, or drop --prebuilt)" >&2; exit 2; }
  done
else
  # Only what the demo needs: no test or fuzzing toolchain.
  "$ROOT/scripts/setup-deps.sh" demo
  GEN=()
  if command -v ninja >/dev/null 2>&1; then GEN=(-G Ninja); fi
  cmake -S "$ROOT" -B "$BUILD" "${GEN[@]}" -DCMAKE_BUILD_TYPE=Release -DQV_TESTS=OFF -DQV_BENCH=OFF >/dev/null
  cmake --build "$BUILD" -j "$(nproc)" --target stsctl stspiQUARVELIN velt64 quarvelin-sim >/dev/null
fi

# Everything the demo makes lives in one temporary directory: the
# appliance's store, the plugin's base directory (configuration and log) and
# the data set. The appliance is stopped and the directory removed on any exit.
WORK="$(mktemp -d "${TMPDIR:-/tmp}/qv-demo.XXXXXX")"
SIM_PID=""
cleanup() {
  if [ -n "$SIM_PID" ] && kill -0 "$SIM_PID" 2>/dev/null; then
    kill "$SIM_PID" 2>/dev/null || true
    wait "$SIM_PID" 2>/dev/null || true
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

export WINDIR="$WORK/base"
mkdir -p "$WINDIR" "$WORK/store"
# Block transfer (IO_PATH=4, the default; DEMO_IO_PATH=1: data mover); no
# legacy pause after a completed backup.
printf 'DEBUG_LEVEL=info\nIO_PATH=%s\nLEGACY_BACKUP_OPT=0\n' "$IO_PATH" > "$WINDIR/libstspiQUARVELIN.ini"
# The password goes through a file, as it would on a media server.
printf 'demo-secret\n' > "$WORK/password"
chmod 600 "$WORK/password"
export STS_USER=backup STS_PASSWORD_FILE="$WORK/password"
STSCTL="$BUILD/bin/stsctl"

# DEMO_TLS=1: test certificates from scripts/make-certs.sh, the plugin's in
# <base>/QUARVELIN with ENCRYPTION_REQUIRED=1, and an appliance that refuses
# plain clients: both connections of every image run TLS.
SIM_TLS=()
if [ "${DEMO_TLS:-0}" = 1 ]; then
  echo "== TLS: making test certificates; the appliance requires TLS"
  "$ROOT/scripts/make-certs.sh" "$WORK/certs" >/dev/null
  cp -rp "$WORK/certs/client" "$WINDIR/QUARVELIN"
  printf 'ENCRYPTION_REQUIRED=1\n' >>"$WINDIR/libstspiQUARVELIN.ini"
  SIM_TLS=(--tls-dir "$WORK/certs/server" --tls-required)
fi

echo "== starting quarvelin-sim on $ADDR (store $WORK/store)"
"$BUILD/bin/quarvelin-sim" --listen "$ADDR" --store "$WORK/store" --user "$STS_USER" \
  --password demo-secret --lsu lsu1 --name quarvelin-sim "${SIM_TLS[@]}" \
  >"$WORK/sim.out" 2>"$WORK/sim.err" &
SIM_PID=$!
for _ in $(seq 100); do
  grep -q '^ready$' "$WORK/sim.out" 2>/dev/null && break
  kill -0 "$SIM_PID" 2>/dev/null || { cat "$WORK/sim.err" >&2; exit 1; }  # says why (address in use, ...)
  sleep 0.1
done
grep -q '^ready$' "$WORK/sim.out" || { echo "quarvelin-sim did not start" >&2; exit 1; }

echo "== making a ${MIB} MiB data set (AES-CTR key stream: deterministic, incompressible)"
head -c "$((MIB * 1048576))" /dev/zero |
  openssl enc -aes-128-ctr -nosalt -pbkdf2 -pass pass:quarvelin-demo >"$WORK/data.bin"
sha256sum "$WORK/data.bin" | cut -c1-64

echo
echo "== stsctl info"
"$STSCTL" info
echo
echo "== stsctl backup $SERVER lsu1 demo-image"
"$STSCTL" backup "$SERVER" lsu1 demo-image "$WORK/data.bin"
echo
echo "== the same bytes again: stsctl backup $SERVER lsu1 demo-image-again"
echo "   (block transfer sends only the chunks the appliance lacks: none this time)"
"$STSCTL" backup "$SERVER" lsu1 demo-image-again "$WORK/data.bin"
echo
echo "== stsctl image $SERVER lsu1 demo-image-again"
"$STSCTL" image "$SERVER" lsu1 demo-image-again
echo
echo "== stsctl images $SERVER lsu1"
"$STSCTL" images "$SERVER" lsu1
echo
echo "== stsctl restore $SERVER lsu1 demo-image"
"$STSCTL" restore "$SERVER" lsu1 demo-image "$WORK/restored.bin"
echo
echo "== verifying the restored bytes"
cmp "$WORK/data.bin" "$WORK/restored.bin"
sha256sum "$WORK/restored.bin" | cut -c1-64
echo "restored image is identical to the data set"
echo
echo "== plugin log, throughput lines"
grep -h "Image Name:" "$WINDIR"/libstspiQUARVELIN*.log | sed 's/^.*Image Name:/Image Name:/' || true
