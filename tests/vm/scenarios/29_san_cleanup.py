"""SAN targets, clean-up: every target of the earlier SAN scenarios removed through the agent (LIO ends
empty), iscsid stopped, and the volume group, the array and the disks' signatures removed."""

import os

from ekvm import call, check, settle, sh
import sanvm
from sanvm import MD, VG

TIMEOUT = 300


def run():
    for name in sorted(call("iscsitarget_alload").get("results") or {}):
        check("iscsitarget_remove %s" % name, call("iscsitarget_remove", {"name": name}) == {"err": 0})
    for name in sorted(call("fcsantarget_alload").get("results") or {}):
        check("fcsantarget_remove %s" % name, call("fcsantarget_remove", {"name": name}) == {"err": 0})
    check("LIO is empty", sanvm.lio_targets() == [], sanvm.lio_targets())
    sh(["iscsiadm", "-m", "node", "-o", "delete"])
    sanvm.stop_iscsid()

    st = sanvm.state() if os.path.exists(sanvm.STATE) else {}
    sh(["vgremove", "-f", VG])
    if st.get("pv"):
        sh(["pvremove", "-y", st["pv"]])
    sh(["mdadm", "--stop", MD])
    for dev in st.get("members", []):
        sh(["mdadm", "--zero-superblock", dev])
    for dev in st.get("members", []) + [st.get("pv"), st.get("export"), st.get("open")]:
        if dev:
            sh(["wipefs", "-a", dev])
    settle()
    check("the SAN disks are free again", len(sanvm.free_disks()) >= 5)
