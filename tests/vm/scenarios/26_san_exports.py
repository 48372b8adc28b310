"""SAN targets, what a target may not take or store: the disk that holds / is not offered and no target
mounts it, in either fabric, alone, in a set or as a backstore sent with a change; an ACL initiator name
that is a path, a portal address with a command after it and a Fibre-Channel wwn that is a path are refused
too.  Each answers 9995, and the target files, saveconfig.json and LIO stay as they were.  Makes the
inactive targets exp1 (iSCSI) and fcx1 (Fibre Channel) and removes them; needs nothing of the earlier SAN
scenarios."""

import os

from ekvm import call, check, require, sh
import sanvm

TIMEOUT = 300

FILES = ("/tolvik/etc/targetcli/iscsi.json", "/tolvik/etc/targetcli/fcsan.json", sanvm.LIO_FILE)


def system_disk():
    """The disk that holds the root file system (the file system itself when it has no parent)."""
    source = sh(["findmnt", "-nro", "SOURCE", "/"]).out.strip()
    parent = sh(["lsblk", "-ndo", "PKNAME", source]).out.strip() if source else ""
    return "/dev/" + parent if parent else source


def snapshot():
    out = {}
    for path in FILES:
        try:
            with open(path, "rb") as f:
                out[path] = f.read()
        except OSError:
            out[path] = None
    return out


def run():
    sysdisk = system_disk()
    require("the disk that holds / is a block device", sysdisk.startswith("/dev/") and os.path.exists(sysdisk), sysdisk)
    reply = call("iscsitarget_create", {"name": "exp1", "wwn": "exp1-id", "active": 0})
    require("iscsitarget_create exp1", reply == {"err": 0}, reply)
    reply = call("fcsantarget_create", {"name": "fcx1", "wwn": "21:00:00:24:ff:00:00:09", "active": 0})
    check("fcsantarget_create fcx1", reply == {"err": 0}, reply)
    try:
        for cmd, name in (("iscsitarget_availdevices", "exp1"), ("fcsantarget_availdevices", "fcx1")):
            reply = call(cmd, {"name": name})
            check("%s does not offer %s" % (cmd, sysdisk),
                  reply.get("err") == 0 and reply.get("results") and sysdisk not in reply["results"], sorted(reply.get("results", {})))

        before, lio_before = snapshot(), sanvm.lio_targets()
        refused = (
            ("iscsitarget_mount of the system disk", "iscsitarget_mount", {"name": "exp1", "dev": sysdisk}),
            ("iscsitarget_mount of a set with the system disk", "iscsitarget_mount", {"name": "exp1", "devs": [sysdisk]}),
            ("fcsantarget_mount of the system disk", "fcsantarget_mount", {"name": "fcx1", "dev": sysdisk}),
            ("iscsitarget_change switching exp1 on with the system disk", "iscsitarget_change",
             {"name": "exp1", "wwn": "exp1-id", "active": 1, "backstores": {sysdisk: {}}}),
            ("an ACL initiator name that is a path", "iscsitarget_change",
             {"name": "exp1", "wwn": "exp1-id", "acls": {"../../../../x": {}}}),
            ("a portal address with a command after it", "iscsitarget_create",
             {"name": "exp2", "wwn": "exp2-id", "portals": [{"ip": "0.0.0.0;reboot", "port": 3260}]}),
            ("a Fibre-Channel wwn that is a path", "fcsantarget_create", {"name": "fcx2", "wwn": "../../x"}),
        )
        for what, cmd, params in refused:
            reply = call(cmd, params)
            check("%s is refused with 9995" % what, reply == {"err": 9995}, reply)
        check("the target files and saveconfig.json are as they were", snapshot() == before,
              [path for path in FILES if snapshot().get(path) != before.get(path)])
        check("LIO is as it was", sanvm.lio_targets() == lio_before, sanvm.lio_targets())
    finally:
        for cmd, name in (("iscsitarget_remove", "exp1"), ("fcsantarget_remove", "fcx1")):
            reply = call(cmd, {"name": name})
            check("%s %s" % (cmd, name), reply == {"err": 0}, reply)
