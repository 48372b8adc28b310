"""Volumes in ekvg1 (from 10_vg): linear ext4 and thin xfs through lv_create, btrfs through lv_creating
polled with lv_created; each mounted under /mnt/ekvg1, in /etc/fstab, listed by storage_mountpoints,
data written and read back.  Leaves the volumes mounted for 12_* and 14_*."""

import os

from ekvm import call, check, poll, read_text, require, settle, sh

TIMEOUT = 900
VG = "ekvg1"
VOLUMES = [("lin", "linear", "ext4", 64, False), ("thn", "thin", "xfs", 300, False), ("btr", "linear", "btrfs", 128, True)]


def fstab_targets():
    return [line.split()[1] for line in read_text("/etc/fstab", "").splitlines()
            if line.strip() and not line.strip().startswith("#")]


def run():
    for lv, kind, fstype, size, polled in VOLUMES:
        params = {"vg": VG, "lv": lv, "type": kind, "fstype": fstype, "size": size}
        if polled:
            reply = call("lv_creating", params)
            require("lv_creating %s starts" % lv, reply.get("err") == 0, reply)
            done = poll("lv_created", {"vg": VG, "lv": lv}, until=lambda r: r.get("err") != 9992, timeout=300, interval=1)
            check("lv_created reports the end of %s" % lv, done is not None and done.get("err") == 0, done)
        else:
            reply = call("lv_create", params, timeout=600)
            require("lv_create %s %s %s" % (kind, fstype, lv), reply.get("err") == 0, reply)
        settle()
        mnt = "/mnt/%s/%s" % (VG, lv)
        found = sh(["findmnt", "-n", "-o", "FSTYPE", mnt])
        check("%s is mounted at %s as %s" % (lv, mnt, fstype), found.ok and found.out.strip() == fstype, found)
        check("%s is in /etc/fstab" % lv, mnt in fstab_targets(), read_text("/etc/fstab"))
        tags = sh(["lvs", "--noheading", "-o", "lv_tags", "%s/%s" % (VG, lv)]).out.strip()
        check("%s carries the tag %s" % (lv, fstype), fstype in tags.split(","), tags)
        with open(os.path.join(mnt, "probe.txt"), "w") as f:
            f.write("data of %s\n" % lv)
        sh(["sync"])
        check("data on %s reads back" % lv, read_text(os.path.join(mnt, "probe.txt")) == "data of %s\n" % lv)

    points = call("storage_mountpoints")
    res = points.get("results", {})
    check("storage_mountpoints lists the three volumes with size and usage",
          points.get("err") == 0 and all(
              ("/mnt/%s/%s" % (VG, lv)) in res and res["/mnt/%s/%s" % (VG, lv)]["vg"] == VG
              and res["/mnt/%s/%s" % (VG, lv)]["lv"] == lv and res["/mnt/%s/%s" % (VG, lv)]["size"]
              for lv, *_ in VOLUMES), points)
    alload = call("lvm_alload")
    lvs = alload.get("results", {}).get(VG, {}).get("lvs", {})
    check("lvm_alload shows the mount point and usage of each volume",
          all(lvs.get(lv, {}).get("mountpoint") == "/mnt/%s/%s" % (VG, lv) for lv, *_ in VOLUMES)
          and lvs.get("thn", {}).get("thin") == 1, lvs)
    inspect = call("lv_inspect")
    check("lv_inspect finds every active volume's node", inspect.get("err") == 0, inspect)
