#!/bin/sh
# Builds the libFuzzer targets of the message decoders (management and
# block transfer) and of the transport's receive framer with clang and runs
# each one for a short while over its corpus directory.
#
# New inputs go to the corpus directory; fuzz/corpus/<target> (the corpus
# kept in the repository, grown by scripts/campaign/fuzz.sh) and
# fuzz/seeds/<target> are read only.
#
# Usage: fuzz/run_brief.sh [SECONDS] [BUILD_DIR] [CORPUS_DIR]
#   SECONDS     run time of each target (default 10)
#   BUILD_DIR   clang build directory (default <repo>/build-fuzz)
#   CORPUS_DIR  corpus root, one sub-directory per target (default BUILD_DIR/corpus)
# Exits non-zero when a build fails or a target finds a crash, a leak or an
# allocation above the limit.
set -eu

secs=${1:-10}
root=$(cd "$(dirname "$0")/.." && pwd)
build=${2:-$root/build-fuzz}
corpus=${3:-$build/corpus}
targets="fuzz_ost_reply fuzz_mi_reply fuzz_mi_frame fuzz_dm_reply fuzz_xcomm_framer fuzz_velt_reply fuzz_velt_request fuzz_sim_request"

cmake -S "$root" -B "$build" \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQV_FUZZ=ON -DQV_SANITIZE=ON -DQV_TESTS=OFF -DQV_BENCH=OFF >/dev/null
# shellcheck disable=SC2086
cmake --build "$build" -j2 --target $targets

for t in $targets; do
    mkdir -p "$corpus/$t" "$root/fuzz/corpus/$t"
    echo "fuzz: $t for ${secs}s"
    # Decoders must never allocate much: any single allocation above 8 MiB
    # is reported as a failure.
    "$build/fuzz/$t" -max_total_time="$secs" -max_len=4400 -timeout=10 \
        -rss_limit_mb=1024 -malloc_limit_mb=8 -print_final_stats=1 \
        -artifact_prefix="$build/fuzz/$t-" "$corpus/$t" "$root/fuzz/corpus/$t" \
        "$root/fuzz/seeds/$t" 2>"$build/fuzz/$t.log" || {
        tail -40 "$build/fuzz/$t.log"
        echo "fuzz: $t FAILED (artifacts in $build/fuzz/)"
        exit 1
    }
    grep -E '^stat::number_of_executed_units' "$build/fuzz/$t.log" || true
done
echo "fuzz: all targets ran ${secs}s without findings"
