"""SAN targets, first step: a RAID1 array and an LVM group with "lun"-tagged volumes are built with the tools;
iscsitarget_availdevices offers the free disks, the array and the tagged volumes; iscsitarget_create and
iscsitarget_mount export a disk with an ACL for this guest's initiator and CHAP; configfs shows it and the
target files are 0600.  Leaves: md20, VG sanvg, target tgt1 (the later SAN scenarios build on them;
29_san_cleanup removes everything)."""

import os
import stat

from ekvm import call, check, disk, require, settle, sh
import sanvm
from sanvm import CHAP_SECRET, CHAP_USER, INITIATOR, MD, VG, ok

TIMEOUT = 400


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode) if os.path.exists(path) else None


def run():
    labels = sanvm.free_disks()
    require("five free data disks for the SAN scenarios", len(labels) >= 5, labels)
    members, pv, export, spare = labels[-5:-3], labels[-3], labels[-2], labels[-1]
    st = {"members": [disk(l) for l in members], "pv": disk(pv), "export": disk(export), "open": disk(spare),
          "export_label": export}
    sanvm.save_state(st)

    r = sh(["mdadm", "--create", MD, "--run", "--level=1", "--raid-devices=2", "--assume-clean", "--metadata=1.2"]
           + st["members"])
    require("an md RAID1 for the SAN scenarios", r.ok, r)
    for argv in (["pvcreate", "-y", st["pv"]], ["vgcreate", VG, st["pv"]],
                 ["lvcreate", "-y", "-n", "lun0", "-L", "64m", "--addtag", "lun", VG],
                 ["lvcreate", "-y", "-n", "lun1", "-L", "32m", "--addtag", "lun", VG],
                 ["lvcreate", "-y", "-n", "plain", "-L", "16m", VG]):
        r = sh(argv)
        require(" ".join(argv), r.ok, r)
    settle()

    offered = sanvm.ok("iscsitarget_availdevices", {"name": "tgt1"}, results=True) or {}
    check("offered: the free disk to export, with its wwn as the unit serial",
          offered.get(st["export"], {}).get("wwn") == "0x500a07510000000%s" % export[1:], offered.get(st["export"]))
    check("offered: the RAID1 array", offered.get(MD, {}).get("name") == "dev-md20", offered.get(MD))
    lun0 = offered.get("/dev/%s/lun0" % VG, {})
    check("offered: the lun-tagged volume with its size in bytes", lun0.get("size") == 64 << 20 and
          lun0.get("name") == "%s-lun0" % VG and lun0.get("inuse") == 0, lun0)
    check("not offered: an untagged volume", "/dev/%s/plain" % VG not in offered, sorted(offered))
    check("not offered: the array members and the physical volume (in use)",
          not any(d in offered for d in st["members"] + [st["pv"]]), sorted(offered))
    again = call("iscsitarget_availdevices", {"name": "tgt1"}).get("results", {})
    check("a volume keeps its wwn from one inventory to the next",
          again.get("/dev/%s/lun0" % VG, {}).get("wwn") == lun0.get("wwn") and lun0.get("wwn"), again.get("/dev/%s/lun0" % VG))

    reply = call("iscsitarget_create", {"name": "tgt1", "wwn": "tgt1-id", "active": 1,
                                        "acls": {INITIATOR: {"uid": CHAP_USER, "pwd": CHAP_SECRET}}})
    require("iscsitarget_create tgt1 answers err 0", reply == {"err": 0}, reply)
    check("a name that is no IQN is refused with 9995",
          call("iscsitarget_create", {"name": "Bad_Name", "wwn": "x"}).get("err") == 9995)
    check("a name that differs only in case is refused with 9995",
          call("iscsitarget_create", {"name": "TGT1", "wwn": "y"}).get("err") == 9995)
    reply = call("iscsitarget_mount", {"name": "tgt1", "dev": st["export"]})
    require("iscsitarget_mount tgt1 %s answers err 0" % st["export"], reply == {"err": 0}, reply)

    require("configfs has the target", sanvm.target_exists("tgt1"), sanvm.lio_targets())
    check("configfs: LUN 0 is the exported disk", sanvm.luns("tgt1") == {0: "dev-%s" % os.path.basename(st["export"])},
          sanvm.luns("tgt1"))
    check("configfs: the ACL of this guest's initiator", sanvm.acls("tgt1") == [INITIATOR], sanvm.acls("tgt1"))
    for key, want in (("authentication", "1"), ("generate_node_acls", "0"), ("demo_mode_discovery", "0")):
        check("configfs: tpgt_1 attrib %s is %s" % (key, want), sanvm.attrib("tgt1", key) == want, sanvm.attrib("tgt1", key))
    check("saveconfig.json is 0600", mode(sanvm.LIO_FILE) == 0o600, oct(mode(sanvm.LIO_FILE) or 0))
    check("the iSCSI target file is 0600", mode("/tolvik/etc/targetcli/iscsi.json") == 0o600)
    check("the agent's target lists it", "tgt1" in (call("iscsitarget_alload").get("results") or {}))
