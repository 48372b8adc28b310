#!/bin/bash
# Runs every ThreadSanitizer suite of build/tsan N times in a row (default
# 20) and counts the runs that failed, per suite; a failed run's output is
# kept in build/tsan-repeat/ (or $TSAN_REPEAT_OUT).  With -j K, K suites run side by side (each
# still N times in a row).  Prefix with `taskset -c 0,1` for two processors.
set -uo pipefail
cd "$(dirname "$(readlink -f "$0")")/.."
jobs=1
if [ "${1:-}" = -j ]; then jobs=$2; shift 2; fi
runs=${1:-20}
out=${TSAN_REPEAT_OUT:-$PWD/build/tsan-repeat}
mkdir -p "$out"
suites=$(sed -n '/^set(EK_TSAN_TESTS/,/)/p' tests/CMakeLists.txt | tr -d '()' | tr ' ' '\n' | grep '^tst_')
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
start=$(date +%s)
one_suite() {
    local s=$1 bad=0 i
    for i in $(seq 1 "$runs"); do
        if (cd build/tsan/tests && timeout 900 "./$s" >"$out/$s.$i.txt" 2>&1); then
            rm -f "$out/$s.$i.txt"
        else
            bad=$((bad + 1))
        fi
    done
    echo "$s: $bad of $runs failed"
}
export -f one_suite
export runs out
printf '%s\n' $suites | xargs -P "$jobs" -I{} bash -c 'one_suite {}' | tee "$out/summary.txt"
failed=$(awk '{s += $2} END {print s + 0}' "$out/summary.txt")
total=$(( $(wc -l < "$out/summary.txt") * runs ))
echo "all: $failed of $total runs failed in $(( $(date +%s) - start )) s"
