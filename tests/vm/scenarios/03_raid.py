"""Software RAID through the agent on a real md kernel: creation of levels 1, 5 with a spare, 10 and 50,
inspection, a failed member, removal (also of an array built by hand on partition 3), mdadm.conf after
every change, and a refused creation on a disk that is in use."""

import json
import os
import stat
import time

from ekvm import call, check, disk, log, poll, read_text, require, settle, sh, stub_calls, wait_for

TIMEOUT = 1200
CONF = "/etc/mdadm/mdadm.conf"


def part(dev, n):
    return "%s%d" % (dev, n)


def mdstat():
    return read_text("/proc/mdstat", "")


def children(dev):
    r = sh(["lsblk", "-J", "-o", "NAME,PATH,TYPE,FSTYPE", dev])
    if not r.ok:
        return []
    node = json.loads(r.out)["blockdevices"][0]
    return [c["path"] for c in node.get("children", []) if c.get("type") == "part"]


def signatures(dev):
    return sh(["wipefs", "--noheadings", dev]).out.strip()


def create(level, devs, spares=None, chunk=None):
    params = {"devs": devs, "level": level}
    if spares:
        params["spares"] = spares
    if chunk:
        params["chunk"] = chunk
    reply = call("raid_create", params)
    if not check("raid_create level %d over %s starts" % (level, devs), reply.get("err") == 0, reply):
        return None, None
    dev = reply["results"]["dev"]
    check("raid_create answers dev, md and level", reply["results"] == {"dev": dev, "md": dev, "level": level}, reply)
    busy = call("raid_created", {"dev": dev})
    check("raid_created right after the start answers 9992 创建中 or the array",
          busy.get("err") in (0, 9992) and (busy.get("err") == 0 or busy.get("errmsg") == "创建中"), busy)
    done = poll("raid_created", {"dev": dev}, until=lambda r: r.get("err") != 9992, timeout=600, interval=2)
    if not check("raid_created of %s ends with err 0" % dev, done is not None and done.get("err") == 0, done):
        return dev, None
    settle()
    return dev, done["results"]


def remove(dev):
    reply = call("raid_remove", {"dev": dev})
    if not check("raid_remove %s starts" % dev, reply.get("err") == 0, reply):
        return False
    running = call("raid_removing")
    check("raid_removing right after the start answers 0 or 9881", running.get("err") in (0, 9881), running)
    done = poll("raid_removing", until=lambda r: r.get("err") == 9881, timeout=300, interval=1)
    settle()
    return check("raid_removing reaches 9881 after removing %s" % dev, done is not None, done)


def conf_check(what, present_uuids=(), absent_uuids=()):
    # The worker rebuilds the file after it has cleared its busy flag, so the
    # poll may answer a moment before the file is replaced.
    def settled():
        t = read_text(CONF, "")
        return all(u in t for u in present_uuids) and not any(u in t for u in absent_uuids)
    deadline = time.monotonic() + 120
    while not settled() and time.monotonic() < deadline:
        time.sleep(0.5)
    text = read_text(CONF, None)
    if not check("%s: %s exists" % (what, CONF), text is not None):
        return
    mode = stat.S_IMODE(os.stat(CONF).st_mode)
    check("%s: %s has mode 0644" % (what, CONF), mode == 0o644, oct(mode))
    for u in present_uuids:
        check("%s: %s names the array %s" % (what, CONF, u), u in text, text)
    for u in absent_uuids:
        check("%s: %s no longer names %s" % (what, CONF, u), u not in text, text)


def run():
    D = {label: disk(label) for label in ("D1", "D2", "D3", "D4", "D5", "D6", "D7", "D8")}
    sh(["modprobe", "md_mod"])
    require("no array exists before the scenario", not any(l.startswith("md") for l in mdstat().splitlines()), mdstat())
    initramfs_before = len(stub_calls("update-initramfs"))

    # --- RAID 1 over D1 and D2 --------------------------------------------------------------
    md0, obj = create(1, [D["D1"], D["D2"]])
    if obj:
        check("RAID 1 is /dev/md0", md0 == "/dev/md0", md0)
        check("RAID 1 level 1 with two members keyed by disk",
              obj.get("level") == 1 and sorted(obj.get("members", {})) == sorted([D["D1"], D["D2"]]), obj)
        m = obj.get("members", {}).get(D["D1"], {})
        check("a member shows its partition and the disk's model", m.get("part") == part(D["D1"], 1)
              and m.get("model") == "QEMU HARDDISK" and m.get("bytes") == 512 << 20, m)
        check("/proc/mdstat shows md0 active raid1", "md0 : active raid1" in mdstat(), mdstat())
        conf_check("after RAID 1", present_uuids=[obj.get("uuid", "?")])
        wait_for("update-initramfs recorded", lambda: len(stub_calls("update-initramfs")) > initramfs_before)
        check("update-initramfs -u ran after the change",
              stub_calls("update-initramfs")[initramfs_before:] == ["-u"], stub_calls("update-initramfs"))
    uuid0 = (obj or {}).get("uuid", "?")

    # --- RAID 5 over D3, D4, D5 with D6 as spare ---------------------------------------------
    md1, obj = create(5, [D["D3"], D["D4"], D["D5"]], spares=[D["D6"]], chunk=64)
    uuid1 = (obj or {}).get("uuid", "?")
    if obj:
        check("RAID 5 is /dev/md1", md1 == "/dev/md1", md1)
        check("RAID 5: level 5, chunk 64K, three members, one spare",
              obj.get("level") == 5 and obj.get("chunk_size") == "64K" and len(obj.get("members", {})) == 3
              and list(obj.get("spares", {})) == [D["D6"]], obj)
        check("the spare shows an empty state", obj.get("spares", {}).get(D["D6"], {}).get("state") == "", obj)
        conf_check("after RAID 5", present_uuids=[uuid0, uuid1])

    listing = call("raid_allist")
    check("raid_allist lists md0 and md1", sorted(listing.get("results", {})) == ["/dev/md0", "/dev/md1"], listing)
    status = call("raid_status", {"dev": "/dev/md0"})
    check("raid_status of a healthy array: faulty 0, sync 0, used 0",
          status == {"err": 0, "results": {"faulty": 0, "sync": 0, "used": 0}}, status)
    check("raid_acquit of an unlisted path answers 9994", call("raid_acquit", {"md": "/dev/md99"}) == {"err": 9994})

    # --- a disk in use cannot be taken ---------------------------------------------------------
    sh(["mkfs.ext4", "-q", "-F", D["D7"]])
    os.makedirs("/mnt/busy", exist_ok=True)
    sh(["mount", D["D7"], "/mnt/busy"])
    reply = call("raid_create", {"devs": [D["D7"], D["D8"]], "level": 1})
    check("raid_create over a mounted disk answers 9986 naming it",
          reply.get("err") == 9986 and D["D7"] in reply.get("errmsg", ""), reply)
    check("the refused creation touched neither disk", children(D["D8"]) == [] and "ext4" in signatures(D["D7"]))
    sh(["umount", "/mnt/busy"])
    sh(["wipefs", "-a", D["D7"]])

    # --- a failed member --------------------------------------------------------------------------
    if obj:
        # Throttle the rebuild onto the spare so the degraded state can be seen.
        sh(["sh", "-c", "echo 1000 > /proc/sys/dev/raid/speed_limit_max; echo 1000 > /proc/sys/dev/raid/speed_limit_min"])
        sh(["mdadm", "/dev/md1", "--fail", part(D["D3"], 1)])
        time.sleep(1)
        status = call("raid_status", {"md": "/dev/md1"})
        check("raid_status after a member failed: faulty 1", status.get("err") == 0
              and status.get("results", {}).get("faulty") == 1, status)
        detail = call("raid_acquit", {"md": "/dev/md1"}).get("results", {})
        check("raid_acquit shows the member faulty", "faulty" in detail.get("members", {}).get(D["D3"], {}).get("state", ""), detail)
        sh(["sh", "-c", "echo 200000 > /proc/sys/dev/raid/speed_limit_max; echo 1000 > /proc/sys/dev/raid/speed_limit_min"])

    # --- removal ------------------------------------------------------------------------------------
    if md0 and remove(md0):
        check("md0 is gone from /proc/mdstat", "md0 :" not in mdstat(), mdstat())
        for label in ("D1", "D2"):
            check("%s: no partition and no signature left" % label,
                  children(D[label]) == [] and signatures(D[label]) == "", sh(["lsblk", D[label]]).out)
        conf_check("after removing md0", present_uuids=[uuid1], absent_uuids=[uuid0])
    if md1 and remove(md1):
        check("md1 is gone from /proc/mdstat", "md1 :" not in mdstat(), mdstat())
        for label in ("D3", "D4", "D5", "D6"):
            check("%s: no partition left" % label, children(D[label]) == [], sh(["lsblk", D[label]]).out)
        conf_check("after removing md1", absent_uuids=[uuid0, uuid1])
    check("raid_remove of an unlisted array answers 9994",
          call("raid_remove", {"dev": "/dev/md77"}).get("err") == 9994)

    # --- an array built by hand on partition 3: removal keeps partitions 1 and 2 -----------------
    for label in ("D7", "D8"):
        sh(["parted", "-s", D[label], "mklabel", "gpt", "mkpart", "p1", "1MiB", "100MiB",
            "mkpart", "p2", "100MiB", "200MiB", "mkpart", "p3", "200MiB", "100%"])
    settle()
    sh(["mkfs.ext4", "-q", "-F", part(D["D7"], 1)])
    os.makedirs("/mnt/keep", exist_ok=True)
    sh(["mount", part(D["D7"], 1), "/mnt/keep"])
    with open("/mnt/keep/data.txt", "w") as f:
        f.write("must survive\n")
    sh(["umount", "/mnt/keep"])
    r = sh(["mdadm", "--create", "/dev/md5", "--run", "--level=1", "--raid-devices=2",
            part(D["D7"], 3), part(D["D8"], 3)])
    settle()
    if check("a hand-made RAID 1 on partition 3 of D7 and D8", r.ok and "md5 :" in mdstat(), r) and remove("/dev/md5"):
        check("md5 is gone", "md5 :" not in mdstat(), mdstat())
        for label in ("D7", "D8"):
            check("%s: partitions 1 and 2 survive, 3 is gone" % label,
                  children(D[label]) == [part(D[label], 1), part(D[label], 2)], sh(["lsblk", D[label]]).out)
        sh(["mount", "-o", "ro", part(D["D7"], 1), "/mnt/keep"])
        check("the file system on D7 partition 1 and its file survive",
              read_text("/mnt/keep/data.txt") == "must survive\n")
        sh(["umount", "/mnt/keep"])
    for label in ("D7", "D8"):
        sh(["wipefs", "-a", D[label]])
    settle()

    # --- RAID 10 over D1..D4 ----------------------------------------------------------------------
    md10, obj = create(10, [D["D1"], D["D2"], D["D3"], D["D4"]])
    if obj:
        check("RAID 10: level 10 with four members", obj.get("level") == 10 and len(obj.get("members", {})) == 4, obj)
        check("/proc/mdstat shows raid10", "active raid10" in mdstat(), mdstat())
        remove(md10)

    # --- RAID 50 over D1..D6 -------------------------------------------------------------------------
    top, obj = create(50, [D[l] for l in ("D1", "D2", "D3", "D4", "D5", "D6")])
    if obj:
        alload = call("raid_alload").get("results", {})
        allist = call("raid_allist").get("results", {})
        check("raid_alload reports only the top array, level 50",
              list(alload) == [top] and alload[top].get("level") == 50, alload)
        check("raid_allist reports the top array and its two RAID 5 halves",
              len(allist) == 3 and sorted(a.get("level") for a in allist.values()) == [0, 5, 5], allist)
        check("/proc/mdstat shows one raid0 over two raid5",
              mdstat().count("active raid5") == 2 and mdstat().count("active raid0") == 1, mdstat())
        conf_check("after RAID 50", present_uuids=[a.get("uuid", "?") for a in allist.values()])
        if remove(top):
            check("every array of the RAID 50 is gone", "active" not in mdstat(), mdstat())
            for label in ("D1", "D2", "D3", "D4", "D5", "D6"):
                check("%s: no partition left after the RAID 50 removal" % label, children(D[label]) == [],
                      sh(["lsblk", D[label]]).out)
    log("update-initramfs calls: %s" % stub_calls("update-initramfs"))
