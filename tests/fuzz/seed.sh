#!/bin/bash
# Seeds a fuzz target's kept corpus with recorded tool outputs.
#
# Usage: tests/fuzz/seed.sh TARGET FILE...
#   e.g. tests/fuzz/seed.sh mdstat tests/fixtures/proc-mdstat-*.txt
#
# Each file is copied to tests/fuzz/corpus/TARGET/seed-<its name>.
set -euo pipefail
[ $# -ge 2 ] || { echo "usage: $0 TARGET FILE..." >&2; exit 2; }
here=$(dirname "$(readlink -f "$0")")
target=$1
shift
mkdir -p "$here/corpus/$target"
for f in "$@"; do
    cp "$f" "$here/corpus/$target/seed-$(basename "$f")"
done
