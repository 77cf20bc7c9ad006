#!/usr/bin/env bash
# bench/run.sh - builds a Release, non-sanitized tree and runs qv-bench: every
# main path beside its physical limit, in one run (a few minutes on 2 cores).
# Arguments go to qv-bench (e.g. --size-mib 256, --only restore,tcp-read).
# BUILD_DIR chooses the tree (default build/perf under the repository).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build/perf}"
if [ -x "$root/scripts/setup-deps.sh" ]; then
    "$root/scripts/setup-deps.sh" >/dev/null
fi
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_TESTS=OFF \
    -DQV_SANITIZE=OFF -DQV_TSAN=OFF >/dev/null
cmake --build "$build" -j2 --target qv-bench
exec "$build/bin/qv-bench" "$@"
