#!/bin/bash
# Builds every benchmark and runs them one after the other, then prints the
# goal lines of all of them ("goal: ...: figure (met|not met)") together,
# with the machine's load before and after.  Each benchmark's whole output
# is kept in build/bench-results/<name>.txt.
#
#   tools/bench-all.sh           # everything, about ten minutes on 8 cores
#   tools/bench-all.sh NAME...   # only these (bench_roundtrip, bench_sqlite, ...)
#
# Run it as root on a quiet machine (load 4 or less): bench_lvm makes real
# volume groups on a loop device and bench_account imports accounts in a
# private mount namespace; the logger's goals count only at a load of 4 or
# less.  The instruction counts (the --callgrind runs, under valgrind) do not
# depend on the load.
set -uo pipefail
cd "$(dirname "$(readlink -f "$0")")/.."
source tools/deps.sh
ek_install_deps bench

cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DEK_BUILD_TESTS=OFF >/dev/null || exit 1
cmake --build build/release || exit 1
# bench_account uses the tests' helpers: it is built in a tree with the tests.
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null || exit 1
cmake --build build/bench --target bench_account || exit 1

out=build/bench-results
mkdir -p "$out"
rel=build/release/bench
runs=(
    "bench_roundtrip_callgrind $rel/bench_roundtrip --callgrind"
    "bench_roundtrip $rel/bench_roundtrip"
    "bench_sqlite_callgrind $rel/bench_sqlite --callgrind"
    "bench_sqlite $rel/bench_sqlite"
    "bench_logger $rel/bench_logger"
    "bench_lfqueue $rel/bench_lfqueue"
    "bench_disk_callgrind $rel/bench_disk --callgrind"
    "bench_disk $rel/bench_disk"
    "bench_lvm_callgrind $rel/bench_lvm --callgrind"
    "bench_lvm $rel/bench_lvm"
    "bench_san $rel/bench_san --native"
    "bench_account build/bench/bench/bench_account"
    "bench_http $rel/bench_http"
    "bench_hostile $rel/bench_hostile"
)
wanted=("$@")
start=$(cut -d' ' -f1-3 /proc/loadavg)
for run in "${runs[@]}"; do
    read -r name command <<<"$run"
    if [ ${#wanted[@]} -gt 0 ]; then
        match=0
        for w in "${wanted[@]}"; do [[ "$name" == "$w" || "$name" == "${w}_callgrind" ]] && match=1; done
        [ $match = 1 ] || continue
    fi
    echo "=== $name: $command (load $(cut -d' ' -f1-3 /proc/loadavg))"
    # shellcheck disable=SC2086
    $command 2>&1 | tee "$out/$name.txt"
    echo
done

echo "=== goals (load $start at the start, $(cut -d' ' -f1-3 /proc/loadavg) at the end)"
for run in "${runs[@]}"; do
    read -r name _ <<<"$run"
    [ -f "$out/$name.txt" ] || continue
    grep -h '^goal:' "$out/$name.txt" | sed "s/^/$name: /"
done
