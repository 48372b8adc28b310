"""SAN targets, LIO cleared behind the agent's back: tgt3 (the array and a "lun" volume, an ACL) is
exported, `targetcli clearconfig confirm=True` empties LIO, and the next change through the agent (a new,
inactive target) puts tgt3 back whole from the agent's files.  Leaves tgt3 and tgt4 for 25 and 29."""

from ekvm import call, check, require, sh
import sanvm
from sanvm import CHAP_SECRET, CHAP_USER, INITIATOR, MD, VG

TIMEOUT = 300


def picture():
    return {"targets": sanvm.lio_targets(), "luns": sanvm.luns("tgt3"), "acls": sanvm.acls("tgt3"),
            "serial": sanvm.unit_serial("%s-lun1" % VG), "auth": sanvm.attrib("tgt3", "authentication")}


def run():
    reply = call("iscsitarget_create", {"name": "tgt3", "wwn": "tgt3-id", "active": 1,
                                        "acls": {INITIATOR: {"uid": CHAP_USER, "pwd": CHAP_SECRET}}})
    require("iscsitarget_create tgt3", reply == {"err": 0}, reply)
    reply = call("iscsitarget_mount", {"name": "tgt3", "devs": [MD, "/dev/%s/lun1" % VG]})
    require("iscsitarget_mount tgt3", reply.get("err") == 0, reply)
    before = picture()
    check("LIO: tgt3 with the array and the volume", before["luns"] == {0: "dev-md20", 1: "%s-lun1" % VG}, before)

    r = sh(["targetcli", "clearconfig", "confirm=True"])
    check("targetcli clearconfig behind the agent's back", r.ok, r)
    check("LIO is empty", sanvm.lio_targets() == [], sanvm.lio_targets())

    reply = call("iscsitarget_create", {"name": "tgt4", "wwn": "tgt4-id"})
    check("the next change through the agent answers err 0", reply == {"err": 0}, reply)
    after = picture()
    check("LIO is whole again from the agent's files", after == before, {"before": before, "after": after})
