"""Disk inventory: the eight SATA disks as the agent reports them (disk_allist, disk_overall, disk_alload)."""

import os

from ekvm import DISKS, DISK_4K, DISK_SSD, call, check, disk, read_text, require

TIMEOUT = 300
SIZE = 512 << 20


def run():
    devs = {label: disk(label) for label in DISKS}
    by_dev = {dev: label for label, dev in devs.items()}

    reply = call("disk_allist")
    require("disk_allist answers err 0", reply.get("err") == 0, reply)
    listed = reply.get("results", {})
    for label, (model, serial, wwn) in DISKS.items():
        d = listed.get(devs[label])
        if not check("disk_allist lists %s as %s" % (label, devs[label]), d is not None, sorted(listed)):
            continue
        want = {"dev": devs[label], "type": "disk", "model": model, "serial": serial, "vendor": "ATA",
                "tran": "sata", "size": SIZE, "inuse": 0}
        if wwn:
            want["wwn"] = wwn
        got = {k: d.get(k) for k in want}
        check("%s: disk_allist object %s" % (label, want), got == want, d)
        check("%s: no wwn key when the disk has none" % label, wwn is not None or "wwn" not in d, d)
    check("disk_allist leaves out the read-only transfer disk and partitions",
          all(v.get("type") == "disk" for v in listed.values()), sorted(listed))

    # Disk | InUse: sector sizes, the SSD flag and the system disk.
    reply = call("disk_alload", {"flags": 5})
    require("disk_alload flags 5 answers err 0", reply.get("err") == 0, reply)
    inv = reply.get("results", {})
    for label, dev in devs.items():
        d = inv.get(dev, {})
        check("%s: sector %d" % (label, 4096 if label == DISK_4K else 512),
              d.get("sector") == (4096 if label == DISK_4K else 512), d)
        check("%s: ssd only on the SSD" % label, (d.get("ssd") == 1) == (label == DISK_SSD), d)
        check("%s: inuse 0 and not the system disk" % label, d.get("inuse") == 0 and "sysdisk" not in d, d)
    root = os.path.realpath("/dev/vda")
    check("the root disk %s carries sysdisk 1" % root, inv.get(root, {}).get("sysdisk") == 1, inv.get(root))

    # Flags as text are the same flags.
    reply_text = call("disk_alload", {"flags": "5"})
    check("disk_alload flags \"5\" answers like flags 5",
          set(reply_text.get("results", {})) == set(inv), reply_text)

    # Smart: the probes run on the real disks (QEMU has no attribute 194, so no temperature).
    reply = call("disk_alload", {"flags": 9}, timeout=300)
    require("disk_alload flags 9 answers err 0", reply.get("err") == 0, reply)
    inv = reply.get("results", {})
    for label, dev in devs.items():
        d = inv.get(dev, {})
        check("%s: SMART probe leaves no warn and no sleep on a healthy active disk" % label,
              d and "warn" not in d and "sleep" not in d, d)

    reply = call("disk_overall")
    require("disk_overall answers err 0", reply.get("err") == 0, reply)
    overall = reply.get("results", {})
    check("disk_overall lists the eight disks", all(dev in overall for dev in devs.values()), sorted(overall))
    ssd = overall.get(devs[DISK_SSD], {})
    check("disk_overall marks the SSD", ssd.get("ssd") == 1, ssd)
    rot = read_text("/sys/block/%s/queue/rotational" % os.path.basename(devs["D1"]), "").strip()
    check("D1 rotates (sysfs says %s) and carries no ssd" % rot, rot == "1" and "ssd" not in overall.get(devs["D1"], {}))
