#!/bin/sh
# scripts/campaign/fuzz.sh - the long fuzzing run of every decoder that reads
# a peer's bytes: each libFuzzer target runs (one at a time, one job) for
# RUNS executions or MAX_SECS seconds, whichever comes first, starting from
# the corpus kept in the repository (fuzz/corpus/<target>) and the hand-made
# seeds (fuzz/seeds/<target>). What it found is merged, minimised, back into
# fuzz/corpus/<target>; a line per target gives executions, coverage
# (libFuzzer's edge count) and corpus size. A crash, leak or oversized
# allocation stops it with the artifact's path.
#
# Usage: scripts/campaign/fuzz.sh [RUNS] [MAX_SECS] [TARGET...]
#   RUNS      executions per target (default 10000000)
#   MAX_SECS  bound per target (default 3600); rerun to go on from the corpus
#   TARGET    default: every target
# BUILD_DIR chooses the clang build (default <repo>/build-fuzz).
set -eu
runs=${1:-10000000}
secs=${2:-3600}
[ $# -ge 2 ] && shift 2 || shift $#
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build-fuzz}
all="fuzz_ost_reply fuzz_mi_reply fuzz_mi_frame fuzz_dm_reply fuzz_xcomm_framer fuzz_velt_reply fuzz_velt_request fuzz_sim_request"
targets=${*:-$all}

cmake -S "$root" -B "$build" \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQV_FUZZ=ON -DQV_SANITIZE=ON -DQV_TESTS=OFF -DQV_BENCH=OFF >/dev/null
# shellcheck disable=SC2086
cmake --build "$build" -j2 --target $targets

printf '| target | executions | seconds | coverage (edges) | features | corpus files |\n'
printf '|---|---:|---:|---:|---:|---:|\n'
for t in $targets; do
    work="$build/campaign/$t"
    keep="$root/fuzz/corpus/$t"
    mkdir -p "$work" "$keep" "$root/fuzz/seeds/$t"
    log="$build/campaign/$t.log"
    start=$(date +%s)
    "$build/fuzz/$t" -runs="$runs" -max_total_time="$secs" -max_len=4400 -timeout=10 \
        -rss_limit_mb=1024 -malloc_limit_mb=8 -print_final_stats=1 \
        -artifact_prefix="$build/campaign/$t-" "$work" "$keep" "$root/fuzz/seeds/$t" \
        >"$log" 2>&1 || {
        tail -40 "$log"
        echo "fuzz: $t FAILED (artifacts in $build/campaign/)"
        exit 1
    }
    took=$(( $(date +%s) - start ))
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
    ft=$(grep -o 'ft: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
    # The kept corpus: the smallest set with the same coverage.
    fresh="$build/campaign/$t.min"
    rm -rf "$fresh" && mkdir -p "$fresh"
    "$build/fuzz/$t" -merge=1 -max_len=4400 "$fresh" "$keep" "$work" >>"$log" 2>&1
    rm -rf "$keep" && mv "$fresh" "$keep"
    files=$(find "$keep" -type f | wc -l)
    printf '| %s | %s | %s | %s | %s | %s |\n' "$t" "${execs:-?}" "$took" "${cov:-?}" \
        "${ft:-?}" "$files"
done
