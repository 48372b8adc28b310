#!/bin/bash
# Seeds a fuzz target's kept corpus with recorded tool outputs.
#
# Usage: tests/fuzz/seed.sh TARGET [FILE...]
#   e.g. tests/fuzz/seed.sh mdstat tests/fixtures/proc-mdstat-*.txt
#
# Each file is copied to tests/fuzz/corpus/TARGET/seed-<its name>; a JSON
# file is stored compact (re-serialised without indentation), so that whole
# reports fit the target's -max_len.  For the lvm target, JSON reports keep
# only the sections and columns its readers take (a fullreport is mostly
# segment columns no reader looks at).  Without files, the target's own
# recorded outputs below are used.
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: $0 TARGET [FILE...]" >&2; exit 2; }
here=$(dirname "$(readlink -f "$0")")
fixtures=$here/../fixtures
real=/work/shared/fixtures-real
target=$1
shift
if [ $# -eq 0 ]; then
    case $target in
    lvm) set -- "$fixtures"/lvm-fullreport-*.json "$fixtures"/lvm-vgs-json*.json "$fixtures"/lvs-a-json-*.json \
                "$fixtures"/lvs-*.txt "$fixtures"/vgs-*.txt "$fixtures"/pvscan*.txt "$fixtures"/lvs-missing-pv.stderr.txt ;;
    findmnt) set -- "$fixtures"/findmnt-seJ-fstab.json ;;
    fstab) set -- "$fixtures"/etc-fstab-input.txt ;;
    crypttab) set -- "$fixtures"/etc-crypttab-input.txt ;;
    targetcli) set -- "$fixtures"/lvs-json-san.json "$real"/sudo-lvs-san.txt "$fixtures"/lio-saveconfig-input-valid.json ;;
    *) echo "$0: name the files for $target" >&2; exit 2 ;;
    esac
fi
mkdir -p "$here/corpus/$target"
for f in "$@"; do
    out=$here/corpus/$target/seed-$(basename "$f")
    case $f in
    *.json) python3 - "$f" "$target" >"$out" <<'PY'
import json, sys
doc = json.load(open(sys.argv[1]))
if sys.argv[2] == "lvm" and isinstance(doc, dict):
    cols = {"vg_name", "vg_size", "vg_free", "vg_attr", "pv_name", "dev_size", "pv_size", "pv_free", "pv_used",
            "pv_attr", "lv_name", "lv_role", "lv_tags", "lv_attr", "lv_path", "lv_dm_path", "lv_size"}
    for report in doc.get("report", []):
        for section in [k for k in report if k not in ("vg", "pv", "lv")]:
            del report[section]
        for rows in report.values():
            for row in rows:
                for k in [k for k in row if k not in cols]:
                    del row[k]
sys.stdout.write(json.dumps(doc, separators=(",", ":")))
PY
    ;;
    *) cp "$f" "$out" ;;
    esac
done
