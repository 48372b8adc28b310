#!/bin/bash
# One run of a fuzz target on its kept corpus.
#
# Usage: fuzz.sh FUZZ_BINARY WORKDIR [libFuzzer options...]
#
# The kept corpus tests/fuzz/corpus/<target>/ is read, never written: the new
# inputs the run finds go to WORKDIR/corpus, a crashing, leaking or hanging
# input to WORKDIR/artifacts/.  The target's dictionary <target>.dict and its
# libFuzzer options <target>.options are used when there are.  Exits non-zero
# on any finding.
set -euo pipefail
[ $# -ge 2 ] || { echo "usage: $0 FUZZ_BINARY WORKDIR [libFuzzer options...]" >&2; exit 2; }
bin=$1 work=$2
shift 2
here=$(dirname "$(readlink -f "$0")")
name=$(basename "$bin")
target=${name#fuzz_}
[ -x "$bin" ] || { echo "$bin: no such fuzz target (build the EK_FUZZ tree)" >&2; exit 1; }
mkdir -p "$work/corpus" "$work/artifacts" "$here/corpus/$target"
args=(-artifact_prefix="$work/artifacts/" -timeout=20 -rss_limit_mb=2560 -malloc_limit_mb=1024
      -print_final_stats=1)
[ -f "$here/$target.dict" ] && args+=(-dict="$here/$target.dict")
# A target's own options (one per line, e.g. -max_len=65536 for long tool outputs).
[ -f "$here/$target.options" ] && mapfile -t -O ${#args[@]} args < <(grep -v '^#' "$here/$target.options" | grep .)
# A freed block stays poisoned until 16 MiB of later frees rather than 256,
# and a block keeps the last 5 calls of its allocation rather than 30: the
# targets allocate a string per field, and recording those stacks was half
# of their time.  Two to four times the inputs per second, for a
# use-after-free found a little less far from its free and reported with
# shorter stacks (run the input again with the defaults for the whole).
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:quarantine_size_mb=16:malloc_context_size=5}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
exec "$bin" "${args[@]}" "$@" "$work/corpus" "$here/corpus/$target"
