"""Refusals (a mounted disk, a bad name, a failed mount rolled back) and the removal of ekvg1 (from
10_vg to 12_crypt): after unmounting its volumes and closing its container, vg_remove leaves no
group, no /dev/ekvg1, no /mnt/ekvg1 and no fstab or crypttab line."""

import os

from ekvm import call, check, disk, read_text, settle, sh, wait_for

TIMEOUT = 600
VG = "ekvg1"


def run():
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

    # A mount that fails: the ext3 driver refuses the ext4-only mount options of a volume whose
    # mount point is held by a file.
    os.makedirs("/mnt/%s" % VG, exist_ok=True)
    with open("/mnt/%s/blocked" % VG, "w") as f:
        f.write("x")
    r = call("lv_create", {"vg": VG, "lv": "blocked", "type": "linear", "fstype": "ext4", "size": 32}, timeout=300)
    check("a failed mount is reported, not answered 0", r.get("err") not in (0, None), r)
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
