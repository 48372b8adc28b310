"""Smoke: the agent serves its socket, and the guest has the kernel and disks the other scenarios need."""

import os
import json
import stat

from ekvm import DISKS, DISK_4K, DISK_SSD, Client, agent, by_id_name, check, encode, request, sh

TIMEOUT = 300


def run():
    # The agent and its channel.
    check("the agent process is running", agent.running(), {"exit code": agent.exit_code()})
    mode = os.stat(agent.socket).st_mode if os.path.exists(agent.socket) else 0
    check("the agent's socket %s exists" % agent.socket, stat.S_ISSOCK(mode))

    reply = request({"cmd": "no_such_command"})
    check("an unknown command is answered with {\"err\": 9972} only", reply == {"err": 9972}, reply)
    reply = request({"cmd": ""})
    check("an empty command name is answered with {\"err\": 9999} only", reply == {"err": 9999}, reply)

    # A keep-alive gets no reply; a data frame sent in the same write is still answered.
    with Client() as c:
        c.send_raw(b"\x00ka\x00" + encode({"cmd": "no_such_command"}))
        reply, _ = c.read_frame(timeout=60)
    check("a keep-alive and a command in one write: only the command is answered", reply == {"err": 9972}, reply)

    # The kernel: md, device-mapper and the LIO target.
    sh(["modprobe", "md_mod"])
    check("md: /proc/mdstat exists", os.path.exists("/proc/mdstat"))
    r = sh(["dmsetup", "version"])
    check("device-mapper: dmsetup version talks to the kernel",
          r.ok and "Driver version" in r.out and os.path.exists("/dev/mapper/control"), r)
    r = sh(["modprobe", "target_core_mod"])
    check("LIO: /sys/kernel/config/target exists after modprobe target_core_mod",
          os.path.isdir("/sys/kernel/config/target"), r)

    # The eight data disks, found by serial, with the identities the fixtures were recorded on.
    r = sh(["lsblk", "-J", "-d", "-b", "-o", "NAME,MODEL,SERIAL,WWN,TRAN,ROTA,PHY-SEC,SIZE"])
    devices = {d["name"]: d for d in json.loads(r.out)["blockdevices"]} if r.ok else {}
    for label, (model, serial, wwn) in DISKS.items():
        link = by_id_name(label)
        if not check("%s: %s exists" % (label, link), os.path.exists(link), sh(["ls", "/dev/disk/by-id"]).out):
            continue
        d = devices.get(os.path.basename(os.path.realpath(link)), {})
        want = {"model": model, "serial": serial, "wwn": wwn, "tran": "sata",
                "rota": label != DISK_SSD, "phy-sec": 4096 if label == DISK_4K else 512, "size": 512 << 20}
        got = {k: d.get(k) for k in want}
        check("%s: lsblk shows %s" % (label, want), got == want, got)
        if wwn:
            check("%s: /dev/disk/by-id/wwn-%s exists" % (label, wwn), os.path.exists("/dev/disk/by-id/wwn-" + wwn))
