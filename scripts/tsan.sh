#!/usr/bin/env bash
# Builds the suites labelled tsan with ThreadSanitizer and runs them.
# Usage: scripts/tsan.sh [BUILD_DIR]
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${1:-$ROOT/build/tsan}"

"$ROOT/scripts/setup-deps.sh"

GEN=()
if command -v ninja >/dev/null 2>&1; then GEN=(-G Ninja); fi
cmake -S "$ROOT" -B "$BUILD" "${GEN[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_TSAN=ON -DQV_BENCH=OFF
cmake --build "$BUILD" -j "$(nproc)" --target qv_tsan_tests

export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:${TSAN_OPTIONS:-}"
ctest --test-dir "$BUILD" --output-on-failure -j "$(nproc)" --timeout 300 --no-tests=error -L tsan
