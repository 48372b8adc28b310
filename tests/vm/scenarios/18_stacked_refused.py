"""The system disk through links that move and devices stacked on it, on a real kernel.  D7 stands in
for the system disk: its partition 1 is active swap for the whole scenario.

- A link the caller turns between a free disk (D5) and a partition of the system disk (D7's
  partition 2, filled with a pattern) while vg_create runs, nine times: each command either works on
  D5 alone or is refused, and the partition never gets an LVM label or loses its pattern (the agent
  resolves the link once, to the kernel's node, and gives every check and tool that node).
- What is built on the system disk is the system's: a volume of a group on D7's partition 2 (tagged
  "lun") and a RAID 1 over its partitions 3 and 4 are refused by vg_create (by each of their names,
  9982), not offered by iscsitarget_availdevices, and lv_create with a passphrase in that group is
  refused before cryptsetup formats anything.
Takes away all it made: the groups, the array, the swap, the partitions and the link."""

import hashlib
import os
import threading

from ekvm import call, check, disk, log, require, settle, sh

TIMEOUT = 600
VG = "ekvg18"
SYSVG = "eksys18"
MD = "/dev/md/ek18"
LINK = "/run/ek18-evil"
PATTERN_MIB = 6


def has_pv(dev):
    return sh(["pvs", dev]).rc == 0


def head_digest(dev):
    with open(dev, "rb", buffering=0) as f:
        return hashlib.sha256(f.read(PATTERN_MIB << 20)).hexdigest()


def point(target):
    tmp = LINK + ".new"
    if os.path.lexists(tmp):
        os.remove(tmp)
    os.symlink(target, tmp)
    os.replace(tmp, LINK)


def flipped_link(d5, part2):
    """vg_create of a link that a thread keeps turning between D5 and the system disk's partition."""
    with open(part2, "r+b", buffering=0) as f:
        f.write(b"ek18" * (PATTERN_MIB << 18))
        os.fsync(f.fileno())
    before = head_digest(part2)
    outcomes = []
    for attempt in range(9):
        point(d5)
        stop = threading.Event()

        def flip():
            targets = (part2, d5)
            n = 0
            while not stop.is_set():
                point(targets[n % 2])
                n += 1

        flipper = threading.Thread(target=flip, daemon=True)
        flipper.start()
        try:
            r = call("vg_create", {"name": VG, "devs": [LINK]}, timeout=120)
        finally:
            stop.set()
            flipper.join()
        outcomes.append(r.get("err"))
        if r.get("err") == 0:
            pvs = sh(["pvs", "--noheadings", "-o", "pv_name", "-S", "vg_name=" + VG]).out.split()
            check("try %d: the group is on D5 alone" % attempt,
                  [os.path.realpath(p) for p in pvs] == [os.path.realpath(d5)], pvs)
            r = call("vg_remove", {"name": VG})
            check("try %d: vg_remove" % attempt, r.get("err") == 0, r)
            sh(["pvremove", "-y", d5])
        else:
            check("try %d: refused as the system's (9982)" % attempt, r.get("err") == 9982, r)
        check("try %d: the system disk's partition got no LVM label" % attempt, not has_pv(part2))
    check("the system disk's partition keeps its pattern", head_digest(part2) == before)
    log("answers of the nine tries: %s" % outcomes)
    sh(["wipefs", "-a", d5])


def stacked(part2, part3, part4):
    require("a group on D7's partition 2", sh(["vgcreate", SYSVG, part2]).ok)
    require("a lun volume in it", sh(["lvcreate", "-y", "-L", "32M", "-n", "lv1", SYSVG]).ok
            and sh(["lvchange", "--addtag", "lun", "%s/lv1" % SYSVG]).ok)
    r = sh(["mdadm", "--create", MD, "--run", "--level=1", "--raid-devices=2", "--metadata=1.2", part3, part4])
    require("a RAID 1 over D7's partitions 3 and 4", r.ok, r)
    settle()
    lv = "/dev/%s/lv1" % SYSVG
    md_node = os.path.realpath(MD)
    for name in (lv, "/dev/mapper/%s-lv1" % SYSVG, MD, md_node):
        r = call("vg_create", {"name": VG, "devs": [name]})
        check("vg_create on %s answers 9982" % name, r.get("err") == 9982, r)
    check("neither got an LVM label, and no group was made",
          not has_pv(lv) and not has_pv(md_node) and sh(["vgs", VG]).rc != 0)

    r = call("iscsitarget_availdevices", {"name": "ek18"})
    offered = {os.path.realpath(p) for p in (r.get("results") or {})}
    check("iscsitarget_availdevices answers", r.get("err") == 0, r)
    check("the volume and the array on the system disk are not offered",
          os.path.realpath(lv) not in offered and md_node not in offered, sorted(offered))

    r = call("lv_create", {"vg": SYSVG, "lv": "sec", "type": "linear", "fstype": "lun", "size": "16", "pwd": "x"},
             timeout=300)
    check("lv_create with a passphrase in the system's group is refused", r.get("err") == 9982, r)
    settle()
    sec = "/dev/%s/sec" % SYSVG
    check("no LUKS container was made there", not os.path.exists(sec) or not sh(["cryptsetup", "isLuks", sec]).ok)


def run():
    d5, d7 = disk("D5"), disk("D7")
    for d in (d5, d7):
        sh(["wipefs", "-a", d])
    require("four partitions on D7",
            sh(["parted", "-s", d7, "mklabel", "gpt", "mkpart", "swap", "1MiB", "64MiB", "mkpart", "pv", "64MiB", "192MiB",
                "mkpart", "m1", "192MiB", "320MiB", "mkpart", "m2", "320MiB", "448MiB"]).ok)
    settle()
    part1, part2, part3, part4 = (d7 + str(n) for n in range(1, 5))
    require("the partitions are there", all(os.path.exists(p) for p in (part1, part2, part3, part4)))
    require("swap on D7's partition 1", sh(["mkswap", part1]).ok and sh(["swapon", part1]).ok)
    try:
        flipped_link(d5, part2)
        stacked(part2, part3, part4)
    finally:
        if os.path.lexists(LINK):
            os.remove(LINK)
        sh(["lvremove", "-y", "%s/sec" % SYSVG])
        sh(["vgremove", "-y", SYSVG])
        sh(["mdadm", "--stop", MD])
        settle()
        sh(["mdadm", "--zero-superblock", part3, part4])
        sh(["pvremove", "-y", part2])
        sh(["swapoff", part1])
        for p in (part1, part2, part3, part4):
            sh(["wipefs", "-a", p])
        sh(["wipefs", "-a", d7])
        sh(["wipefs", "-a", d5])
        settle()
