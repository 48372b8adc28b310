"""SAN targets, access: tgt1 (20_san_create) refuses a wrong CHAP secret and an initiator its ACL does not
name; a target without ACLs (tgt2, made and removed here) lets any initiator in without CHAP.  Needs iscsid
from 21_san_login; leaves it running as this guest's own initiator."""

from ekvm import call, check, require, sh
import sanvm
from sanvm import CHAP_SECRET, CHAP_USER, INITIATOR, STRANGER

TIMEOUT = 300


def refused(what, name):
    r = sanvm.login(name)
    check(what, not r.ok and sh(["iscsiadm", "-m", "session"]).rc == 21, r)
    if r.ok:
        sanvm.logout(name)


def run():
    st = sanvm.state()
    sanvm.new_node("tgt1", CHAP_USER, "wrongSecret99")
    refused("a wrong CHAP secret is refused", "tgt1")
    sanvm.new_node("tgt1")
    refused("a login without CHAP is refused", "tgt1")

    require("iscsid as an initiator the ACL does not name", sanvm.start_iscsid(STRANGER))
    try:
        sanvm.new_node("tgt1", CHAP_USER, CHAP_SECRET)
        refused("an initiator not in the ACL is refused, even with the secret", "tgt1")
        sanvm.node("tgt1", "-o", "delete")

        reply = call("iscsitarget_create", {"name": "tgt2", "wwn": "tgt2-id", "active": 1})
        require("iscsitarget_create tgt2 without ACLs", reply == {"err": 0}, reply)
        reply = call("iscsitarget_mount", {"name": "tgt2", "devs": [st["open"]]})
        require("iscsitarget_mount tgt2", reply.get("err") == 0 and list(reply.get("results", {})) == [st["open"]], reply)
        check("configfs: tgt2 generates ACLs for anyone", sanvm.attrib("tgt2", "generate_node_acls") == "1")
        r, found = sanvm.discover()
        check("any initiator discovers tgt2, and not tgt1", sanvm.iqn("tgt2") in found and sanvm.iqn("tgt1") not in found, r)
        r = sanvm.login("tgt2")
        check("any initiator logs in to a target without ACLs", r.ok, r)
        if r.ok:
            dev = sanvm.lun_device("tgt2")
            check("and sees its LUN", dev is not None and sanvm.size_of(dev) == sanvm.size_of(st["open"]))
            sanvm.logout("tgt2")
        reply = call("iscsitarget_remove", {"name": "tgt2"})
        check("iscsitarget_remove tgt2", reply == {"err": 0}, reply)
        check("configfs: tgt2 is gone, tgt1 stays", not sanvm.target_exists("tgt2") and sanvm.target_exists("tgt1"),
              sanvm.lio_targets())
    finally:
        sanvm.start_iscsid(INITIATOR)
