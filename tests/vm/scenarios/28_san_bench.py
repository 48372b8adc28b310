"""SAN targets, the apply of a large configuration (the reference of bench/bench_san), run only when asked
for by name (EK_VM_SCENARIOS=2*,28_*): it costs minutes under emulation, and is reported as SKIP otherwise.  100 iSCSI targets with 4 LUNs (the
devices of the SAN scenarios, shared) and 8 CHAP ACLs each go into the agent's iSCSI file; one change
through the agent builds, writes and applies them, then `targetcli restoreconfig` of the same file is timed
alone.  The figures go to san-bench.json in the results.  The iSCSI file of before is put back and applied,
so 29_san_cleanup finds the targets of 24_san_clearconfig."""

import json
import os
import shutil
import time

import ekvm
from ekvm import call, check, log, require, sh
import sanvm
from sanvm import MD, VG

TIMEOUT = 900
FILE = "/tolvik/etc/targetcli/iscsi.json"


def asked_for():
    settings = json.load(open(os.path.join(os.path.dirname(ekvm.__file__), "run.json")))
    return any(p.strip().startswith("28") for p in (settings.get("scenarios") or "").split(","))


def run():
    if not asked_for():
        ekvm.skip("name 28_* in EK_VM_SCENARIOS to time the apply of 100 targets")
    st = sanvm.state()
    devices = [st["export"], st["open"], MD, "/dev/%s/lun0" % VG]
    targets = {}
    for t in range(100):
        acls = {"iqn.2024-01.test.bench:host%d" % a: {"uid": "user%d" % a, "pwd": "secret%d-abcdef" % a} for a in range(8)}
        targets["b%03d" % t] = {"name": "b%03d" % t, "wwn": "b%03d" % t, "active": 1, "ver": 2, "acls": acls,
                                "backstores": {d: {} for d in devices}}
    shutil.copy2(FILE, FILE + ".before")
    try:
        with open(FILE, "w") as f:
            json.dump(targets, f)
        t0 = time.monotonic()
        reply = call("iscsitarget_create", {"name": "bench", "wwn": "bench-id"}, timeout=300)
        command_ms = (time.monotonic() - t0) * 1000
        lio_after_apply = len(sanvm.lio_targets())

        sh(["targetcli", "clearconfig", "confirm=True"], timeout=300)
        t0 = time.monotonic()
        r = sh(["targetcli", "restoreconfig", sanvm.LIO_FILE, "true"], timeout=300)
        restore_ms = (time.monotonic() - t0) * 1000
        check("targetcli restoreconfig of the file the agent wrote", r.ok, r)
        check("LIO holds the 100 targets", len(sanvm.lio_targets()) == 100, len(sanvm.lio_targets()))
        # The agent waits 60 s for restoreconfig and then ends it.  Under emulation restoring these
        # 100 targets takes minutes (about 190 s), so the agent ends it and answers 9893, without a
        # message for an iSCSI command; LIO does not refuse the file, which restores whole alone.
        # Where the restore fits in the 60 s, the apply succeeds and LIO holds the 100 targets.
        timed_out = restore_ms >= 60000
        check("the apply succeeds, or is ended after the agent's 60 s when restoreconfig alone takes longer",
              reply == {"err": 9893} and command_ms >= 60000 if timed_out
              else reply == {"err": 0} and lio_after_apply == 100,
              {"reply": reply, "command_ms": round(command_ms), "restoreconfig_ms": round(restore_ms),
               "lio_targets_after_apply": lio_after_apply})
        figures = {"targets": 100, "luns": 4, "acls": 8, "devices": len(devices), "bytes": os.path.getsize(sanvm.LIO_FILE),
                   "command_ms": round(command_ms), "command_err": reply.get("err"), "restoreconfig_ms": round(restore_ms)}
        with open("/run/ekvm/san-bench.json", "w") as f:
            json.dump(figures, f, indent=1)
        log("figures: %s" % json.dumps(figures))
    finally:
        shutil.move(FILE + ".before", FILE)
        reply = call("iscsitarget_remove", {"name": "tgt4"}, timeout=300)
        require("the targets of before are back in LIO", reply == {"err": 0} and sanvm.lio_targets() == [sanvm.iqn("tgt3")],
                {"reply": reply, "lio": sanvm.lio_targets()})
