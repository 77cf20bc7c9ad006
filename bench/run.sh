#!/usr/bin/env bash
# bench/run.sh - builds a Release, non-sanitized tree and runs qv-bench: every
# main path beside its physical limit, in one run (a few minutes on 2 cores).
# Arguments go to qv-bench (e.g. --size-mib 256, --only restore,tcp-read).
# BUILD_DIR chooses the tree (default build/perf under the repository).
# Then bench_copy: optimized duplication of QV_BENCH_COPY_MIB (default 1024)
# MiB between two simulators beside the host-side copy (QV_BENCH_COPY=0
# skips it).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build/perf}"
if [ -x "$root/scripts/setup-deps.sh" ]; then
    "$root/scripts/setup-deps.sh" >/dev/null
fi
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_TESTS=OFF \
    -DQV_SANITIZE=OFF -DQV_TSAN=OFF >/dev/null
cmake --build "$build" -j2 --target qv-bench bench_copy
status=0
"$build/bin/qv-bench" "$@" || status=$?
if [ "${QV_BENCH_COPY:-1}" != 0 ]; then
    "$build/bench/bench_copy" || status=$?
fi
exit "$status"
