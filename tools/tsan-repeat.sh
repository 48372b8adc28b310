#!/bin/bash
# Runs every ThreadSanitizer suite of build/tsan N times in a row (default 20)
# and counts the runs that failed, per suite; a failed run's output is kept
# in build/tsan-repeat/.  Prefix with `taskset -c 0,1` for two processors.
set -uo pipefail
cd "$(dirname "$(readlink -f "$0")")/.."
runs=${1:-20}
out=build/tsan-repeat
mkdir -p "$out"
suites=$(sed -n '/^set(EK_TSAN_TESTS/,/)/p' tests/CMakeLists.txt | tr -d '()' | tr ' ' '\n' | grep '^tst_')
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
failed=0 total=0
start=$(date +%s)
for s in $suites; do
    bad=0
    for i in $(seq 1 "$runs"); do
        total=$((total + 1))
        if ! (cd build/tsan/tests && timeout 900 "./$s" >"../../../$out/$s.$i.txt" 2>&1); then
            bad=$((bad + 1))
        else
            rm -f "$out/$s.$i.txt"
        fi
    done
    failed=$((failed + bad))
    echo "$s: $bad of $runs failed"
done
echo "all: $failed of $total runs failed in $(( $(date +%s) - start )) s"
