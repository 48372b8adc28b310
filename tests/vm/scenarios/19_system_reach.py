"""Removals are judged like creations, and the system's volume group is no command's, on a real kernel.
D7 stands in for the system disk: its partition 1 is active swap for the whole scenario.

- A RAID 1 over D7's partition 3 and D6, made by hand and unused, is refused by raid_remove (9982, naming
  the array): the array keeps running, and the partition is still there with the array's md superblock
  (nothing was stopped, zeroed, wiped or unpartitioned).
- A group over D7's partition 2 with two volumes, the first unused and the second mounted outside /mnt:
  lv_create, lv_creating (thin), vg_extend (with D5) and vg_remove all answer 9982 "卷组被系统占用中";
  the group keeps its two volumes and its one device, D5 gets no LVM label, and vg_allist does not
  offer the group.
Takes away all it made: the mount, the group, the array, the swap and the partitions."""

import os

from ekvm import call, check, disk, poll, read_text, require, settle, sh

TIMEOUT = 600
MD = "/dev/md/ek19"
SYSVG = "eksys19"
MNT = "/run/ek19-b"


def has_pv(dev):
    return sh(["pvs", dev]).rc == 0


def md_uuid(dev):
    for line in sh(["mdadm", "--examine", "--export", dev]).out.splitlines():
        if line.startswith("MD_UUID="):
            return line.split("=", 1)[1]
    return None


def array_kept(d7, part3, d6):
    r = sh(["mdadm", "--create", MD, "--run", "--assume-clean", "--level=1", "--raid-devices=2", "--metadata=1.2", part3, d6])
    require("a RAID 1 over D7's partition 3 and D6", r.ok, r)
    settle()
    node = os.path.realpath(MD)
    uuid = md_uuid(part3)
    require("the partition carries the array's superblock", uuid is not None)
    r = call("raid_remove", {"dev": node})
    check("raid_remove of the array over the system disk's partition answers 9982",
          r == {"err": 9982, "errmsg": "RAID 建在系统盘上，无法删除: %s" % node}, r)
    r = poll("raid_removing", until=lambda r: r.get("err") != 0, timeout=60)
    check("no removal ran (raid_removing answers 9881)", r is not None and r.get("err") == 9881, r)
    settle()
    check("the array still runs", os.path.basename(node) in read_text("/proc/mdstat", ""), read_text("/proc/mdstat", ""))
    table = sh(["parted", "-s", d7, "print"]).out
    check("the partition is still there", os.path.exists(part3) and "ek19p3" in table, table)
    check("the partition keeps the array's superblock", md_uuid(part3) == uuid, md_uuid(part3))


def group_kept(part2, d5):
    require("a group on D7's partition 2", sh(["vgcreate", SYSVG, part2]).ok)
    require("its first volume, unused", sh(["lvcreate", "-y", "-L", "32M", "-n", "a", SYSVG]).ok)
    require("its second volume", sh(["lvcreate", "-y", "-L", "32M", "-n", "b", SYSVG]).ok)
    settle()
    b = "/dev/%s/b" % SYSVG
    os.makedirs(MNT, exist_ok=True)
    require("ext4 on the second volume, mounted at %s" % MNT, sh(["mkfs.ext4", "-q", b]).ok and sh(["mount", b, MNT]).ok)
    refused = {"err": 9982, "errmsg": "卷组被系统占用中: %s" % SYSVG}
    for cmd, params in (("lv_create", {"vg": SYSVG, "lv": "peer1", "type": "linear", "fstype": "ext4", "size": "32"}),
                        ("lv_creating", {"vg": SYSVG, "lv": "peer2", "type": "thin", "fstype": "ext4"}),
                        ("vg_extend", {"name": SYSVG, "devs": [d5]}),
                        ("vg_remove", {"name": SYSVG})):
        r = call(cmd, params, timeout=300)
        check("%s in the system's group answers 9982" % cmd, r == refused, r)
    settle()
    lvs = sh(["lvs", "--noheadings", "-o", "lv_name", SYSVG]).out.split()
    check("the group keeps its two volumes and got no new one", sorted(lvs) == ["a", "b"], lvs)
    pvs = sh(["pvs", "--noheadings", "-o", "pv_name", "-S", "vg_name=" + SYSVG]).out.split()
    check("the group keeps its one device", [os.path.realpath(p) for p in pvs] == [os.path.realpath(part2)], pvs)
    check("D5 got no LVM label", not has_pv(d5))
    check("the second volume is still mounted", MNT in read_text("/proc/mounts", ""))
    r = call("vg_allist")
    check("vg_allist does not offer the group", r.get("err") == 0 and SYSVG not in (r.get("results") or {}), r)


def run():
    d5, d6, d7 = disk("D5"), disk("D6"), disk("D7")
    for d in (d5, d6, d7):
        sh(["wipefs", "-a", d])
    require("three partitions on D7",
            sh(["parted", "-s", d7, "mklabel", "gpt", "mkpart", "swap", "1MiB", "64MiB", "mkpart", "pv", "64MiB", "192MiB",
                "mkpart", "ek19p3", "192MiB", "448MiB"]).ok)
    settle()
    part1, part2, part3 = (d7 + str(n) for n in range(1, 4))
    require("the partitions are there", all(os.path.exists(p) for p in (part1, part2, part3)))
    require("swap on D7's partition 1", sh(["mkswap", part1]).ok and sh(["swapon", part1]).ok)
    try:
        array_kept(d7, part3, d6)
        group_kept(part2, d5)
    finally:
        sh(["umount", MNT])
        if os.path.isdir(MNT):
            os.rmdir(MNT)
        # Whatever a refused command should not have made is taken away too.
        for line in read_text("/proc/mounts", "").splitlines():
            if line.split()[1].startswith("/mnt/%s/" % SYSVG):
                sh(["umount", line.split()[1]])
        sh(["vgremove", "-y", "-f", SYSVG])
        sh(["pvremove", "-y", part2])
        sh(["pvremove", "-y", d5])
        sh(["mdadm", "--stop", MD])
        settle()
        sh(["mdadm", "--zero-superblock", part3, d6])
        sh(["swapoff", part1])
        for p in (part1, part2, part3):
            sh(["wipefs", "-a", p])
        for d in (d7, d6, d5):
            sh(["wipefs", "-a", d])
        settle()
