"""Old file systems do not survive inside RAID members: D1 and D2 each carry a GPT whose first partition
(at 1 MiB, where the new RAID partition will start) holds ext4; a RAID 1 made of them through the agent
shows only the md signature on its members, and after its removal no ext4 is left at 1 MiB.  Then the
same history with the array made by hand (as before new partitions were wiped), so that its members
carry both signatures: its removal through the agent leaves no ext4 either.
Leaves D1 and D2 blank, as it found them."""

import os

from ekvm import call, check, disk, poll, read_text, require, settle, sh

TIMEOUT = 300
OLD_FS = 1 << 20            # the old partition 1, and the new one, start at 1 MiB
EXT4_MAGIC = OLD_FS + 0x438  # where ext4 keeps its magic number, 53 ef
SPEED = "/proc/sys/dev/raid/speed_limit_max"


def part1(dev):
    return dev + "1"


def signature_types(dev):
    r = sh(["wipefs", "-n", "--noheadings", "-O", "TYPE", dev])
    return sorted(r.out.split()) if r.ok else ["<wipefs failed: %s>" % r.err.strip()]


def magic_at_old_fs(dev):
    with open(dev, "rb") as f:
        f.seek(EXT4_MAGIC)
        return f.read(2)


def old_ext4(members):
    """The disk history: a GPT with partition 1 from 1 MiB, holding ext4."""
    for dev in members:
        r = sh(["parted", "-s", dev, "mklabel", "gpt", "mkpart", "old", "ext4", "1MiB", "100%", "set", "1", "raid", "on"])
        require("%s: a GPT with partition 1 at 1 MiB" % dev, r.ok, r)
        settle()
        r = sh(["mkfs.ext4", "-q", "-F", part1(dev)])
        require("%s: ext4 on partition 1" % dev, r.ok, r)
        require("%s: wipefs -n shows the ext4 before" % part1(dev), signature_types(part1(dev)) == ["ext4"],
                signature_types(part1(dev)))


def remove(md, members, what):
    reply = call("raid_remove", {"dev": md})
    require("%s: raid_remove of %s starts" % (what, md), reply.get("err") == 0, reply)
    done = poll("raid_removing", until=lambda r: r.get("err") != 0, timeout=180, interval=1)
    check("%s: raid_removing ends with 9881" % what, done == {"err": 9881}, done)
    settle()
    check("%s: the array is gone" % what, md[len("/dev/"):] + " :" not in read_text("/proc/mdstat", ""),
          read_text("/proc/mdstat", ""))
    for dev in members:
        check("%s: %s: no partition and no signature left" % (what, dev),
              signature_types(dev) == [] and not os.path.exists(part1(dev)), signature_types(dev))
        check("%s: %s: no ext4 magic left at 1 MiB + 0x438" % (what, dev), magic_at_old_fs(dev) != b"\x53\xef",
              magic_at_old_fs(dev).hex())
        r = sh(["blkid", "-p", "-O", str(OLD_FS), dev])
        check("%s: %s: blkid finds no file system at 1 MiB" % (what, dev), r.rc == 2 and "ext4" not in r.out, r)


def run():
    members = [disk("D1"), disk("D2")]
    sh(["modprobe", "md_mod"])
    # No need to wait for a mirror to be in sync: keep the resyncs slow and quiet.
    speed = (read_text(SPEED, "") or "").strip()
    with open(SPEED, "w") as f:
        f.write("1000\n")
    try:
        # Made through the agent: the new partitions lose the old ext4 before mdadm writes to them.
        old_ext4(members)
        reply = call("raid_create", {"devs": members, "level": 1})
        require("raid_create of a RAID 1 over D1 and D2 starts", reply.get("err") == 0, reply)
        md = reply["results"]["dev"]
        done = poll("raid_created", {"dev": md}, until=lambda r: r.get("err") != 9992, timeout=180, interval=1)
        require("raid_created of %s answers 0" % md, done is not None and done.get("err") == 0, done)
        settle()
        for dev in members:
            check("%s: wipefs -n shows the md member and no ext4" % part1(dev),
                  signature_types(part1(dev)) == ["linux_raid_member"], signature_types(part1(dev)))
        remove(md, members, "made by the agent")

        # Made by hand over the old ext4 (mdadm --run asks nothing): each member carries both.
        old_ext4(members)
        r = sh(["mdadm", "--create", "/dev/md9", "--run", "--level=1", "--raid-devices=2"] + [part1(d) for d in members])
        settle()
        require("a RAID 1 made by hand over the old partitions", r.ok and "md9 :" in read_text("/proc/mdstat", ""), r)
        for dev in members:
            require("%s: wipefs -n shows both the md member and the ext4" % part1(dev),
                    signature_types(part1(dev)) == ["ext4", "linux_raid_member"], signature_types(part1(dev)))
        remove("/dev/md9", members, "made by hand")
    finally:
        if speed:
            with open(SPEED, "w") as f:
                f.write(speed + "\n")
