"""A cached group loses its SSD.  Group ekvg3 on D6 (through the agent) with a volume whose
writethrough cache and a spare cache volume lie on D9 (set up by the scenario); D9 is then torn out
of the SCSI layer while the volume is mounted.  vgcache_faulty and lv_inspect report it as the agent
specifies, vgcache_secede recovers the group with a loop device standing in for the lost SSD, and
the volume's data survives.  Removes ekvg3; D9 is then brought back by a rescan of the SCSI hosts
and its stale LVM labels wiped, so that the guest has its disks as before."""

import glob
import hashlib
import os

from ekvm import by_id_name, call, check, disk, read_text, require, settle, sh, wait_for

TIMEOUT = 600
VG = "ekvg3"
MNT = "/mnt/%s/data" % VG


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


# The volumes of ekvg3 once D9 is gone, by their device-mapper nodes.  The kernel keeps the mappings
# of a disk torn out under them, so every active volume keeps its node, those on D9 too; the attached
# cache pool and the pool metadata spare are not active and have none.
ACTIVE_NODES = ["ekvg3-data", "ekvg3-data_corig", "ekvg3-ekvg3_data_ssd_cache_cpool_cdata",
                "ekvg3-ekvg3_data_ssd_cache_cpool_cmeta", "ekvg3-ekvg3_x_unused_cache"]
INACTIVE_NODES = ["ekvg3-ekvg3_data_ssd_cache_cpool", "ekvg3-lvol0_pmspare"]
# So lv_inspect finds no active volume without its node: an inactive one without a node is no fault.
EXPECTED_INSPECTION = {"err": 0}


def bring_back_d9():
    """The torn-out SSD returns on a rescan of the SCSI hosts; the labels it still holds of the
    removed ekvg3 are wiped."""
    link = by_id_name("D9")
    if not os.path.exists(link):
        for scan in glob.glob("/sys/class/scsi_host/host*/scan"):
            sh(["sh", "-c", "echo '- - -' > %s" % scan])
        settle()
        if not wait_for("D9 back after a rescan of the SCSI hosts", lambda: os.path.exists(link), timeout=60):
            return
    dev = os.path.realpath(link)
    if sh(["wipefs", "--noheadings", dev]).out.strip():
        check("the stale labels of D9 wiped", sh(["wipefs", "-a", dev]).ok)
        sh(["pvscan", "--cache"])
    settle()


def run():
    try:
        lose_the_ssd()
    finally:
        bring_back_d9()


def lose_the_ssd():
    d6, d9 = disk("D6"), disk("D9")
    require("D9 is there", os.path.exists(d9) and d9 != disk("D8"), d9)
    for d in (d6, d9):
        sh(["wipefs", "-a", d])
    r = call("vg_create", {"name": VG, "devs": [d6]})
    require("vg_create ekvg3 on D6", r.get("err") == 0, r)
    r = call("lv_create", {"vg": VG, "lv": "data", "type": "linear", "fstype": "ext4", "size": 128}, timeout=600)
    require("lv_create ekvg3/data", r.get("err") == 0, r)
    r = call("vg_extend", {"name": VG, "devs": [d9]})
    require("vg_extend with D9", r.get("err") == 0, r)
    pool = "%s_data_ssd_cache" % VG
    require("cache pool on D9", sh(["lvcreate", "-y", "--type", "cache-pool", "-L", "64", "-n", pool, VG, d9]).ok)
    require("spare cache volume on D9", sh(["lvcreate", "-y", "-L", "32", "-n", "%s_x_unused_cache" % VG, VG, d9]).ok)
    conv = sh(["lvconvert", "-y", "--type", "cache", "--cachepool", "%s/%s" % (VG, pool), "--cachemode", "writethrough",
               "%s/data" % VG])
    require("lvconvert --type cache (writethrough)", conv.ok, conv)
    # Written and read through the cache.
    sh(["dd", "if=/dev/urandom", "of=%s/blob" % MNT, "bs=1M", "count=24", "status=none"])
    sh(["sync"])
    before = digest("%s/blob" % MNT)
    member = call("vg_member", {"name": VG})
    check("vg_member marks D9 as the cache device", member.get("results", {}).get(d9, {}).get("cache") == 2, member)
    check("no fault while the SSD is there", call("vgcache_faulty") == {"err": 0})

    # The SSD goes.
    require("D9 torn out of the SCSI layer",
            sh(["sh", "-c", "echo 1 > /sys/block/%s/device/delete" % os.path.basename(d9)]).ok)
    settle()
    wait_for("lvs warns about the missing SSD", lambda: ("VG %s is missing PV" % VG) in sh(["lvs"]).err, timeout=60)

    faulty = call("vgcache_faulty")
    check("vgcache_faulty: a mounted volume lost its cache data, a reboot is due",
          faulty == {"err": 9951, "results": {"reboot": 1}}, faulty)
    nodes = {n: os.path.exists("/dev/mapper/" + n) for n in ACTIVE_NODES + INACTIVE_NODES}
    check("the active volumes kept their nodes, the cache pool and the spare have none",
          nodes == {n: n in ACTIVE_NODES for n in nodes}, nodes)
    inspect = call("lv_inspect")
    check("lv_inspect: no active volume lacks its node", inspect == EXPECTED_INSPECTION,
          {"agent": inspect, "lvs": sh(["lvs", "-a", "--noheading", "-o", "lv_name,lv_attr,lv_dm_path", VG]).out})

    sh(["modprobe", "loop"])
    secede = call("vgcache_secede", timeout=600)
    stand_in = secede.get("results", {}).get(VG, "")
    check("vgcache_secede recovers ekvg3 with a loop device", secede.get("err") == 0
          and list(secede.get("results", {})) == [VG] and stand_in.startswith("/dev/loop"), secede)
    settle()
    lvs = sh(["lvs", "-a", "--noheading", "-o", "lv_name,lv_layout,devices", VG])
    check("the group misses nothing any more", "missing" not in lvs.err, lvs)
    check("the volume is no longer cached and the cache parts are gone",
          "cache" not in lvs.out and "_unused_cache" not in lvs.out and "data" in lvs.out, lvs)
    pvs = sh(["pvs", "--noheading", "-o", "pv_name", "-S", "vg_name=%s" % VG]).out.split()
    check("only D6 is left in the group", pvs == [d6], pvs)
    check("the stand-in was detached and its image deleted",
          "loop_%s" % VG not in sh(["losetup", "-a"]).out
          and not any(n.startswith("loop_%s" % VG) for n in os.listdir("/tmp")), sh(["losetup", "-a"]).out)
    check("no fault any more", call("vgcache_faulty") == {"err": 0})

    # The data, read back from the disk itself.
    require("umount", sh(["umount", MNT]).ok)
    fsck = sh(["e2fsck", "-fn", "/dev/%s/data" % VG], timeout=300)
    check("the file system is clean", fsck.ok, fsck)
    r = sh(["mount", MNT])
    check("mounted again from /etc/fstab", r.ok, r)
    check("the data survived the loss of its cache", r.ok and digest("%s/blob" % MNT) == before)

    sh(["umount", MNT])
    r = call("vg_remove", {"name": VG})
    check("vg_remove ekvg3", r.get("err") == 0, r)
    sh(["pvremove", "-y", d6])
    sh(["wipefs", "-a", d6])
    check("no fstab line of ekvg3 left", "/mnt/%s/" % VG not in read_text("/etc/fstab", ""), read_text("/etc/fstab"))
