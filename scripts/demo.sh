#!/usr/bin/env bash
# The main job: builds the plugin and the host tool, and drives the plugin
# through stsctl. Usage: scripts/demo.sh [BUILD_DIR]
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${1:-$ROOT/build/release}"

"$ROOT/scripts/setup-deps.sh"

GEN=()
if command -v ninja >/dev/null 2>&1; then GEN=(-G Ninja); fi
cmake -S "$ROOT" -B "$BUILD" "${GEN[@]}" -DCMAKE_BUILD_TYPE=Release -DQV_TESTS=OFF -DQV_BENCH=OFF >/dev/null
cmake --build "$BUILD" -j "$(nproc)" --target stsctl stspiQUARVELIN >/dev/null

# The plugin's log and configuration live in a base directory of the demo's own.
export WINDIR="${WINDIR:-$BUILD/demo-base}"
mkdir -p "$WINDIR"
if [ ! -f "$WINDIR/libstspiQUARVELIN.ini" ]; then
  printf 'DEBUG_LEVEL=info\n' > "$WINDIR/libstspiQUARVELIN.ini"
fi
STSCTL="$BUILD/bin/stsctl"

echo "== stsctl info"
"$STSCTL" info
echo
echo "== stsctl claim QUARVELIN:x:127.0.0.2"
"$STSCTL" claim QUARVELIN:x:127.0.0.2
echo
echo "== plugin log ($WINDIR/libstspiQUARVELIN0.log), last lines"
tail -n 8 "$WINDIR/libstspiQUARVELIN0.log"
