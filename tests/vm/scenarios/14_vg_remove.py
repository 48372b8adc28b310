"""Refusals (a disk of a running RAID creation, a mounted disk, a bad name, a failed mount rolled
back) and the removal of ekvg1 (from 10_vg to 12_crypt): after unmounting its volumes and closing its
container, vg_remove leaves no group, no /dev/ekvg1, no /mnt/ekvg1 and no fstab or crypttab line.
Uses D1 and D2 for a RAID 1 that it removes again."""

import os

from ekvm import call, check, disk, poll, read_text, require, settle, sh, wait_for

TIMEOUT = 600
VG = "ekvg1"


def raid_disk_refused():
    """A disk that a running RAID creation holds is refused to vg_create and vg_extend, whatever
    stage the creation is at; the disk stays the array's."""
    d1, d2 = disk("D1"), disk("D2")
    r = call("raid_create", {"devs": [d1, d2], "level": 1})
    require("raid_create over D1 and D2 starts", r.get("err") == 0, r)
    md = r["results"]["dev"]
    busy = "磁盘设备被占用中: %s" % d1
    r = call("vg_create", {"name": "ekvg8", "devs": [disk("D7"), d1]})
    check("vg_create with a disk of the running RAID creation answers 9982", r.get("err") == 9982
          and r.get("errmsg") == busy, r)
    r = call("vg_extend", {"name": VG, "devs": [d1]})
    check("vg_extend with it answers 9982", r.get("err") == 9982 and r.get("errmsg") == busy, r)
    check("the other disk was not touched either", sh(["pvs", disk("D7")]).rc != 0 and sh(["vgs", "ekvg8"]).rc != 0)
    done = poll("raid_created", {"dev": md}, until=lambda r: r.get("err") != 9992, timeout=300, interval=1)
    check("the RAID creation ends well", done is not None and done.get("err") == 0, done)
    check("D1 went into the array, not into a group", sh(["pvs", d1]).rc != 0
          and os.path.basename(d1) in read_text("/proc/mdstat", ""), read_text("/proc/mdstat", ""))
    r = call("raid_remove", {"dev": md})
    if check("raid_remove %s starts" % md, r.get("err") == 0, r):
        poll("raid_removing", until=lambda r: r.get("err") == 9881, timeout=300, interval=1)
    settle()
    for d in (d1, d2):
        sh(["wipefs", "-a", d])


def run():
    raid_disk_refused()

    # A disk holding a mounted file system.
    d7 = disk("D7")
    sh(["mkfs.ext4", "-q", "-F", d7])
    os.makedirs("/run/ekvm-d7", exist_ok=True)
    sh(["mount", d7, "/run/ekvm-d7"])
    r = call("vg_create", {"name": "ekvg7", "devs": [d7]})
    check("a mounted disk is refused with 9982", r.get("err") == 9982, r)
    sh(["umount", "/run/ekvm-d7"])
    sh(["wipefs", "-a", d7])
    r = call("lv_create", {"vg": VG, "lv": "a/b", "type": "linear", "fstype": "ext4"})
    check("a bad volume name is refused with 9995", r.get("err") == 9995, r)

    # A mount that cannot happen: a file holds the volume's mount point.  The failed mount step is
    # answered with the code of a failed tool, 9999, never 0.
    os.makedirs("/mnt/%s" % VG, exist_ok=True)
    with open("/mnt/%s/blocked" % VG, "w") as f:
        f.write("x")
    r = call("lv_create", {"vg": VG, "lv": "blocked", "type": "linear", "fstype": "ext4", "size": 32}, timeout=300)
    check("a failed mount is answered 9999 with a message", r.get("err") == 9999 and r.get("errmsg"), r)
    fstab = read_text("/etc/fstab", "")
    check("nothing of the failed volume in fstab", "/mnt/%s/blocked " % VG not in fstab, fstab)
    os.remove("/mnt/%s/blocked" % VG)
    sh(["lvremove", "-f", "%s/blocked" % VG])

    # Removal.
    r = call("vg_remove", {"name": VG})
    check("vg_remove of a group with mounted volumes fails with vgremove's text", r.get("err") == 9999 and r.get("errmsg"), r)
    for line in read_text("/proc/mounts", "").splitlines():
        mnt = line.split()[1]
        if mnt.startswith("/mnt/%s/" % VG):
            sh(["umount", mnt])
    sh(["cryptsetup", "close", "%s-sec_crypt" % VG])
    settle()
    r = call("vg_remove", {"name": VG})
    check("vg_remove succeeds", r.get("err") == 0, r)
    check("no group left", sh(["vgs", VG]).rc != 0)
    wait_for("no /dev/%s and no /mnt/%s" % (VG, VG),
             lambda: not os.path.exists("/dev/%s" % VG) and not os.path.exists("/mnt/%s" % VG), timeout=30)
    check("no fstab line", "/mnt/%s/" % VG not in read_text("/etc/fstab", ""), read_text("/etc/fstab"))
    check("no crypttab line", "%s-" % VG not in read_text("/etc/crypttab", ""), read_text("/etc/crypttab"))
    for d in ("D5", "D6"):
        sh(["pvremove", "-y", disk(d)])
        sh(["wipefs", "-a", disk(d)])
