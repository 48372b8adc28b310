"""SAN targets, Fibre Channel without FC hardware: fcsan_qlogic lists no port; an FC target may be stored,
but switching it on fails in targetcli restoreconfig and is answered 9893 with targetcli's message, while
the iSCSI targets of 24_san_clearconfig stay in LIO; removing the FC target puts LIO right."""

from ekvm import call, check, require
import sanvm

TIMEOUT = 300


def run():
    st = sanvm.state()
    reply = call("fcsan_qlogic")
    check("fcsan_qlogic: no FC host port here", reply == {"err": 0, "results": {}}, reply)

    reply = call("fcsantarget_create", {"name": "fc1", "wwn": "21:00:00:24:ff:00:00:01", "active": 0})
    require("fcsantarget_create of an inactive FC target", reply == {"err": 0}, reply)
    reply = call("fcsantarget_mount", {"name": "fc1", "dev": st["open"]})
    check("fcsantarget_mount while inactive", reply == {"err": 0}, reply)
    before = sanvm.luns("tgt3")

    reply = call("fcsantarget_active", {"name": "fc1", "active": 1})
    check("fcsantarget_active on: 9893 with targetcli's message",
          reply.get("err") == 9893 and len(reply.get("errmsg", "").strip()) > 0, reply)
    check("the iSCSI targets stay in LIO", sanvm.luns("tgt3") == before and sanvm.target_exists("tgt3"), sanvm.lio_targets())
    check("the FC target stays switched on in the agent's file",
          (call("fcsantarget_alload").get("results") or {}).get("fc1", {}).get("active") == 1)

    reply = call("fcsantarget_remove", {"name": "fc1"})
    check("fcsantarget_remove puts LIO right", reply == {"err": 0}, reply)
    check("fcsantarget_alload is empty", call("fcsantarget_alload") == {"err": 0, "results": {}})
