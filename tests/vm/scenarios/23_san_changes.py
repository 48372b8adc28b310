"""SAN targets, changes: on tgt1 (20_san_create) a LUN from a "lun" volume is added, the target is modified
and changed, a LUN unmounted and mounted again, the target switched off and on and finally removed; LIO
follows each time, a device keeps its LUN number while others come and go, and the volume's unit serial
stays the same from apply to apply and is what the initiator reads.  Leaves no target (tgt1 removed); iscsid stays."""

from ekvm import call, check, require
import sanvm
from sanvm import CHAP_SECRET, CHAP_USER, INITIATOR, VG

TIMEOUT = 400

LV = "/dev/%s/lun0" % VG
LV_OBJECT = "%s-lun0" % VG


def answered(cmd, params, want=None):
    reply = call(cmd, params)
    return check("%s answers err 0" % cmd, reply.get("err") == 0 and (want is None or reply == want), reply)


def run():
    st = sanvm.state()
    disk_object = "dev-" + st["export"].rsplit("/", 1)[1]
    acls = {INITIATOR: {"uid": CHAP_USER, "pwd": CHAP_SECRET}}

    require("iscsitarget_mount of the lun volume", answered("iscsitarget_mount", {"name": "tgt1", "dev": LV}, {"err": 0}))
    check("LIO: the disk stays LUN 0, the volume is LUN 1", sanvm.luns("tgt1") == {0: disk_object, 1: LV_OBJECT}, sanvm.luns("tgt1"))
    serial = sanvm.unit_serial(LV_OBJECT)
    check("the volume has a unit serial", bool(serial), serial)

    answered("iscsitarget_modify", {"name": "tgt1", "wwn": "tgt1-id", "acls": acls, "active": 0, "backstores": {}})
    check("modify keeps the target active and its LUNs", sanvm.luns("tgt1") == {0: disk_object, 1: LV_OBJECT}, sanvm.luns("tgt1"))
    check("the volume's unit serial after a second apply", sanvm.unit_serial(LV_OBJECT) == serial,
          {"before": serial, "after": sanvm.unit_serial(LV_OBJECT)})

    # The initiator reads that serial.
    sanvm.new_node("tgt1", CHAP_USER, CHAP_SECRET)
    r = sanvm.login("tgt1")
    if check("login to tgt1 with two LUNs", r.ok, r):
        dev = sanvm.lun_device("tgt1", 1)
        check("the initiator reads the volume's unit serial", dev is not None and sanvm.scsi_serial(dev) == serial,
              dev and sanvm.scsi_serial(dev))
        sanvm.logout("tgt1")

    reply = call("iscsitarget_umount", {"name": "tgt1", "dev": st["export"]})
    check("iscsitarget_umount answers the remaining backstores", reply.get("err") == 0 and
          list(reply.get("results", {})) == [LV], reply)
    check("LIO: only the volume, still LUN 1", sanvm.luns("tgt1") == {1: LV_OBJECT}, sanvm.luns("tgt1"))
    answered("iscsitarget_mount", {"name": "tgt1", "devs": [st["export"]]})
    check("LIO: both again, the disk under the free LUN 0", sanvm.luns("tgt1") == {0: disk_object, 1: LV_OBJECT},
          sanvm.luns("tgt1"))
    check("the volume's unit serial after a third apply", sanvm.unit_serial(LV_OBJECT) == serial)

    answered("iscsitarget_change", {"name": "tgt1", "wwn": "tgt1-id", "acls": acls, "active": 1, "headerdigest": 1,
                                    "backstores": {LV: {}}})
    check("change replaces the backstores", sanvm.luns("tgt1") == {0: LV_OBJECT}, sanvm.luns("tgt1"))

    answered("iscsitarget_active", {"name": "tgt1", "active": 0})
    check("LIO: tgt1 off", not sanvm.target_exists("tgt1"), sanvm.lio_targets())
    answered("iscsitarget_active", {"name": "tgt1", "active": 1})
    check("LIO: tgt1 on again", sanvm.luns("tgt1") == {0: LV_OBJECT}, sanvm.luns("tgt1"))
    check("the volume's unit serial is still the same", sanvm.unit_serial(LV_OBJECT) == serial)

    answered("iscsitarget_remove", {"name": "tgt1"})
    check("LIO: no target left", sanvm.lio_targets() == [], sanvm.lio_targets())
    check("the agent lists no target", call("iscsitarget_alload").get("results") == {})
