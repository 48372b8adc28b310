#!/bin/bash
# The long fuzz run for releases: builds the fuzz targets (clang's libFuzzer,
# AddressSanitizer and UBSan, in build/fuzz) and runs each for a number of
# inputs, split over several processes, on its kept corpus.  Prints one line
# per target: inputs, seconds, inputs per second, coverage (edges, features),
# corpus size and findings.  A finding leaves its input in
# build/fuzz-long/<target>/artifacts and makes the script exit non-zero.
#
# Usage: tools/fuzz-long.sh [-r INPUTS] [-p PROCESSES] [-m] [TARGET...]
#   -r INPUTS     inputs per target (default 10000000)
#   -p PROCESSES  processes per target (default 1)
#   -m            merge the inputs that add coverage into tests/fuzz/corpus/<target>
#   TARGET        e.g. frame, lsblk (default: every tests/fuzz/fuzz_*.cpp)
# Run as root (the targets enter a private mount namespace).
set -euo pipefail
cd "$(dirname "$(readlink -f "$0")")/.."
RUNS=10000000 PROCS=1 MERGE=0
while getopts "r:p:m" o; do
    case $o in
        r) RUNS=$OPTARG ;;
        p) PROCS=$OPTARG ;;
        m) MERGE=1 ;;
        *) sed -n '2,16p' "$0" >&2; exit 2 ;;
    esac
done
shift $((OPTIND - 1))
[[ $RUNS =~ ^[0-9]+$ && $PROCS =~ ^[1-9][0-9]*$ ]] || { echo "-r and -p take numbers" >&2; exit 2; }
if [ $# -eq 0 ]; then
    set -- $(ls tests/fuzz/fuzz_*.cpp | sed 's|.*/fuzz_||; s|\.cpp$||')
fi

source tools/deps.sh
ek_install_deps test
CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DEK_FUZZ=ON -DEK_BUILD_BENCH=OFF >/dev/null
cmake --build build/fuzz -j "$(nproc)" >/dev/null

status=0
printf '%-14s %12s %8s %8s %8s %8s %7s %s\n' target inputs seconds exec/s edges features corpus findings
for t in "$@"; do
    bin=build/fuzz/tests/fuzz/fuzz_$t
    work=build/fuzz-long/$t
    [ -x "$bin" ] || { echo "$t: no such target" >&2; status=1; continue; }
    rm -rf "$work/logs"
    # Findings of an earlier run are kept aside, so only this run's count.
    if [ -n "$(ls -A "$work/artifacts" 2>/dev/null)" ]; then
        mkdir -p "$work/earlier"
        mv "$work"/artifacts/* "$work/earlier/"
    fi
    mkdir -p "$work/logs"
    start=$SECONDS
    pids=()
    for p in $(seq "$PROCS"); do
        bash tests/fuzz/fuzz.sh "$bin" "$work" -runs=$(( (RUNS + PROCS - 1) / PROCS )) -seed=$((RANDOM * 32768 + RANDOM + p)) \
            >"$work/logs/$p.log" 2>&1 &
        pids+=($!)
    done
    failed=0
    for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
    secs=$((SECONDS - start))
    inputs=$(cat "$work"/logs/*.log | sed -n 's/^stat::number_of_executed_units: *//p' | paste -sd+ | bc)

    edges=$(grep -h -o 'cov: [0-9]*' "$work"/logs/*.log | awk '{print $2}' | sort -n | tail -n 1)
    feats=$(grep -h -o 'ft: [0-9]*' "$work"/logs/*.log | awk '{print $2}' | sort -n | tail -n 1)
    corpus=$(ls "$work/corpus" | wc -l)
    findings=$(ls "$work/artifacts" 2>/dev/null | wc -l)
    [ "$failed" = 0 ] && [ "$findings" = 0 ] || status=1
    printf '%-14s %12s %8s %8s %8s %8s %7s %s\n' "$t" "${inputs:-0}" "$secs" "$(( ${inputs:-0} / (secs > 0 ? secs : 1) ))" \
        "${edges:-?}" "${feats:-?}" "$corpus" "$findings"
    if [ "$MERGE" = 1 ]; then
        "$bin" -merge=1 "tests/fuzz/corpus/$t" "$work/corpus" >"$work/logs/merge.log" 2>&1 || status=1
    fi
done
exit $status
