"""What the volume commands refuse on a real kernel, and an encrypted raw volume.

- A device path with a NUL after it is refused with 9995 before anything looks at the device: D5,
  holding an ext4 file system, keeps it (the tools would have read the path as D5).
- The disk of the system is out of reach with every partition of it.  The guest's system disk,
  /dev/vda, holds its root file system on the whole disk and has no partition; D7 stands in for a
  partitioned system disk: its partition 1 is mounted at /boot, then is active swap, and vg_create
  on its unused partition 2 (by its path, its by-id link and a second device node) answers 9982,
  naming the partition's kernel node, and leaves it without an LVM label.
- vg_create "md" while /dev/md holds udev's link of a named array (a RAID 0 over D5 and D6) is
  refused with 9995, and /dev/md stays as it was.
- A "lun" volume made with a passphrase (group ekvg17 on D5) is a LUKS container that
  `cryptsetup isLuks` accepts, open under its mapping and recorded in /etc/crypttab.
Takes away all it made: the array, the group, the partitions, the mounts and the swap."""

import os
import stat

from ekvm import by_id_name, call, check, disk, read_text, require, settle, sh, wait_for

TIMEOUT = 600
VG = "ekvg17"
BUSY = "磁盘设备被占用中: %s"


def fs_type(dev):
    return sh(["blkid", "-p", "-o", "value", "-s", "TYPE", dev]).out.strip()


def has_pv(dev):
    return sh(["pvs", dev]).rc == 0


def nul_refused():
    d5 = disk("D5")
    require("mkfs.ext4 on D5", sh(["mkfs.ext4", "-q", "-F", d5]).ok)
    r = call("vg_create", {"name": VG, "devs": [d5 + "\u0000"]})
    check("vg_create with a NUL after the path answers 9995", r == {"err": 9995, "errmsg": "参数中含有控制字符: devs"}, r)
    r = call("raid_create", {"devs": [d5 + "\u0000", disk("D6")], "level": 1})
    check("raid_create with a NUL after a member answers 9995", r == {"err": 9995, "errmsg": "参数中含有控制字符: devs"}, r)
    r = call("vgcache_remove", {"dev": d5 + "\n"})
    check("vgcache_remove with a line break answers 9995", r.get("err") == 9995, r)
    check("D5 keeps its file system and got no LVM label", fs_type(d5) == "ext4" and not has_pv(d5), fs_type(d5))
    check("no group was made", sh(["vgs", VG]).rc != 0)
    sh(["wipefs", "-a", d5])


def system_disk_refused():
    r = call("vg_create", {"name": VG, "devs": ["/dev/vda"]})
    check("vg_create on the guest's system disk answers 9982", r.get("err") == 9982, r)

    d7 = disk("D7")
    sh(["wipefs", "-a", d7])
    require("two partitions on D7", sh(["parted", "-s", d7, "mklabel", "gpt", "mkpart", "boot", "1MiB", "128MiB",
                                        "mkpart", "free", "128MiB", "100%"]).ok)
    settle()
    part1, part2 = d7 + "1", d7 + "2"
    require("the partitions are there", os.path.exists(part1) and os.path.exists(part2))
    node = "/run/ekvm-17-part2"
    st = os.stat(part2)
    os.mknod(node, stat.S_IFBLK | 0o600, st.st_rdev)
    names = {"its path": part2, "its by-id link": by_id_name("D7") + "-part2", "a second node": node}
    try:
        # The disk holds /boot.
        os.makedirs("/boot", exist_ok=True)
        require("ext4 on D7's partition 1", sh(["mkfs.ext4", "-q", "-F", part1]).ok)
        require("partition 1 mounted at /boot", sh(["mount", part1, "/boot"]).ok)
        try:
            # Whatever the name, the answer names the kernel's node of the partition.
            for how, name in names.items():
                r = call("vg_create", {"name": VG, "devs": [name]})
                check("vg_create on a partition of the /boot disk by %s answers 9982" % how,
                      r == {"err": 9982, "errmsg": BUSY % os.path.realpath(part2)}, r)
        finally:
            sh(["umount", "/boot"])
        # The disk holds active swap.
        require("swap on D7's partition 1", sh(["mkswap", part1]).ok and sh(["swapon", part1]).ok)
        try:
            r = call("vg_create", {"name": VG, "devs": [part2]})
            check("vg_create on a partition of the swap disk answers 9982", r == {"err": 9982, "errmsg": BUSY % part2}, r)
        finally:
            sh(["swapoff", part1])
        check("partition 2 got no LVM label and no group was made", not has_pv(part2) and sh(["vgs", VG]).rc != 0)
        # Once the disk holds nothing of the system, its partition is an ordinary device.
        r = call("vg_create", {"name": VG, "devs": [part2]})
        check("vg_create on the partition of a disk that holds nothing of the system succeeds", r.get("err") == 0, r)
        if r.get("err") == 0:
            r = call("vg_remove", {"name": VG})
            check("vg_remove of it", r.get("err") == 0, r)
            sh(["pvremove", "-y", part2])
    finally:
        os.remove(node)
        sh(["wipefs", "-a", part1])
        sh(["wipefs", "-a", part2])
        sh(["wipefs", "-a", d7])
        settle()


def md_name_refused():
    d5, d6 = disk("D5"), disk("D6")
    for d in (d5, d6):
        sh(["wipefs", "-a", d])
    r = sh(["mdadm", "--create", "/dev/md/ek17", "--run", "--level=0", "--raid-devices=2", "--metadata=1.2", d5, d6])
    require("a named RAID 0 over D5 and D6", r.ok, r)
    try:
        settle()
        require("udev links it under /dev/md", os.path.islink("/dev/md/ek17"), sorted(os.listdir("/dev/md")) if os.path.isdir("/dev/md") else None)
        before = {e: os.readlink(os.path.join("/dev/md", e)) for e in os.listdir("/dev/md")}
        r = call("vg_create", {"name": "md", "devs": [disk("D8")]})
        check("vg_create named md answers 9995", r == {"err": 9995, "errmsg": "卷组名与/dev下已有的文件冲突: md"}, r)
        after = {e: os.readlink(os.path.join("/dev/md", e)) for e in os.listdir("/dev/md")} if os.path.isdir("/dev/md") else None
        check("/dev/md is as it was", after == before, {"before": before, "after": after})
        check("D8 was not touched and no group md was made", not has_pv(disk("D8")) and sh(["vgs", "md"]).rc != 0)
        if os.path.isdir("/dev/block"):
            r = call("vg_create", {"name": "block", "devs": [disk("D8")]})
            check("vg_create named block (udev's links of every block device) answers 9995", r.get("err") == 9995
                  and os.path.isdir("/dev/block") and not has_pv(disk("D8")), r)
    finally:
        sh(["mdadm", "--stop", "/dev/md/ek17"])
        sh(["mdadm", "--zero-superblock", d5, d6])
        for d in (d5, d6):
            sh(["wipefs", "-a", d])
        settle()


def encrypted_lun():
    d5 = disk("D5")
    r = call("vg_create", {"name": VG, "devs": [d5]})
    require("vg_create %s on D5" % VG, r.get("err") == 0, r)
    lv = "/dev/%s/lun0" % VG
    mapping = "%s-lun0_crypt" % VG
    key = "/tolvik/etc/cryptlvm/lvm.%s.pass" % mapping
    try:
        r = call("lv_create", {"vg": VG, "lv": "lun0", "type": "linear", "fstype": "lun", "size": "64", "pwd": "lun pass"},
                 timeout=600)
        check("lv_create of a lun volume with a passphrase", r == {"err": 0}, r)
        settle()
        check("cryptsetup isLuks accepts the volume", sh(["cryptsetup", "isLuks", lv]).ok)
        tags = sh(["lvs", "--noheadings", "-o", "lv_tags", lv]).out.strip().split(",")
        check("tagged crypt and lun", sorted(tags) == ["crypt", "lun"], tags)
        check("open under its mapping", os.path.exists("/dev/mapper/" + mapping))
        crypttab = read_text("/etc/crypttab", "")
        check("its crypttab line", "%s %s %s" % (mapping, lv, key) in crypttab.splitlines(), crypttab)
        test = sh(["cryptsetup", "open", "--test-passphrase", "--key-file", key, lv])
        check("the key file opens it", test.ok, test)
        check("not formatted, not mounted", "/mnt/%s/" % VG not in read_text("/proc/mounts", ""))
    finally:
        sh(["cryptsetup", "close", mapping])
        settle()
        r = call("vg_remove", {"name": VG})
        check("vg_remove %s" % VG, r.get("err") == 0, r)
        wait_for("no /dev/%s" % VG, lambda: not os.path.exists("/dev/%s" % VG), timeout=30)
        check("no crypttab line and no key file left", mapping not in read_text("/etc/crypttab", "") and not os.path.exists(key))
        sh(["pvremove", "-y", d5])
        sh(["wipefs", "-a", d5])
        settle()


def run():
    nul_refused()
    system_disk_refused()
    md_name_refused()
    encrypted_lun()
