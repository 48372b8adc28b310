"""Helpers of the SAN scenarios (20_* to 29_*): the devices they share, the
kernel target as configfs shows it, and open-iscsi as the initiator.

The scenarios build on each other; 20_san_create picks the disks and keeps
its choices in STATE, the later ones read them, 29_san_cleanup undoes all.
"""

import glob
import json
import os
import time

from ekvm import DISKS, DISK_SSD, call, check, disk, log, read_text, settle, sh, wait_for

STATE = "/run/ekvm/san-state.json"
CONFIGFS = "/sys/kernel/config/target"
PREFIX = "iqn.2007-07.com.tolvik:istgt."
INITIATOR = "iqn.2024-01.test.ekvm:guest"
STRANGER = "iqn.2024-01.test.ekvm:stranger"
CHAP_USER = "ekuser"
CHAP_SECRET = "ekSecret1234"
PORTAL = "127.0.0.1:3260"
LIO_FILE = "/etc/rtslib-fb-target/saveconfig.json"
VG = "sanvg"
MD = "/dev/md20"


def state():
    with open(STATE) as f:
        return json.load(f)


def save_state(value):
    with open(STATE, "w") as f:
        json.dump(value, f, indent=1)


def iqn(name):
    return PREFIX + name


# ---- the kernel target ----------------------------------------------------

def tpg(name):
    return os.path.join(CONFIGFS, "iscsi", iqn(name), "tpgt_1")


def target_exists(name):
    return os.path.isdir(tpg(name))


def luns(name):
    """LUN number -> storage object path (block/NAME) of a target in configfs."""
    out = {}
    for lun in glob.glob(os.path.join(tpg(name), "lun", "lun_*")):
        links = [l for l in os.listdir(lun) if os.path.islink(os.path.join(lun, l))]
        target = os.path.realpath(os.path.join(lun, links[0])) if links else ""
        out[int(lun.rsplit("_", 1)[1])] = os.path.basename(target)
    return out


def acls(name):
    d = os.path.join(tpg(name), "acls")
    return sorted(os.listdir(d)) if os.path.isdir(d) else []


def attrib(name, key):
    return (read_text(os.path.join(tpg(name), "attrib", key), "") or "").strip()


def unit_serial(object_name):
    """The T10 unit serial of a block storage object, as configfs shows it."""
    for path in glob.glob(os.path.join(CONFIGFS, "core", "iblock_*", object_name, "wwn", "vpd_unit_serial")):
        text = read_text(path, "") or ""
        return text.split(":", 1)[1].strip() if ":" in text else text.strip()
    return None


def lio_targets():
    d = os.path.join(CONFIGFS, "iscsi")
    return sorted(x for x in os.listdir(d) if x.startswith("iqn.")) if os.path.isdir(d) else []


# ---- the agent ------------------------------------------------------------

def ok(cmd, params=None, results=False):
    reply = call(cmd, params)
    check("%s %s answers err 0" % (cmd, json.dumps(params, sort_keys=True) if params else ""),
          reply.get("err") == 0, reply)
    return reply.get("results") if results else reply


def free_disks():
    """Labels of the data disks nothing holds (not the SSD), in label order."""
    reply = call("disk_alload", {"flags": 5})
    inv = reply.get("results", {})
    return [label for label in sorted(DISKS) if label != DISK_SSD and inv.get(disk(label), {}).get("inuse") == 0]


# ---- the initiator --------------------------------------------------------

def set_initiator_name(name):
    os.makedirs("/etc/iscsi", exist_ok=True)
    with open("/etc/iscsi/initiatorname.iscsi", "w") as f:
        f.write("InitiatorName=%s\n" % name)


def start_iscsid(name=INITIATOR):
    """(Re)starts iscsid as the initiator of the given name."""
    stop_iscsid()
    set_initiator_name(name)
    sh(["busybox", "ip", "link", "set", "lo", "up"])  # the portal is 127.0.0.1
    sh(["modprobe", "iscsi_tcp"])
    r = sh(["iscsid"])
    check("iscsid starts as %s" % name, r.ok, r)
    return wait_for("iscsid runs", lambda: os.path.exists("/run/iscsid.pid"), timeout=30)


def _alive(pid):
    stat = read_text("/proc/%d/stat" % pid, "")
    return bool(stat) and stat.rsplit(")", 1)[-1].split()[0] != "Z"


def stop_iscsid():
    pid = int((read_text("/run/iscsid.pid", "") or "0").strip() or 0)
    if pid and _alive(pid):
        sh(["iscsiadm", "-k", "0"])
        wait_for("iscsid ends", lambda: not _alive(pid), timeout=30)
    if os.path.exists("/run/iscsid.pid"):
        os.unlink("/run/iscsid.pid")


def node(name, *args, timeout=120):
    return sh(["iscsiadm", "-m", "node", "-T", iqn(name), "-p", PORTAL] + list(args), timeout=timeout)


def discover():
    r = sh(["iscsiadm", "-m", "discovery", "-t", "sendtargets", "-p", PORTAL])
    return r, [line.split()[1] for line in r.out.splitlines() if len(line.split()) == 2]


def new_node(name, user=None, secret=None):
    """A node record made by hand (no discovery), with or without CHAP."""
    node(name, "-o", "delete")
    node(name, "-o", "new")
    if user is not None:
        set_chap(name, user, secret)


def set_chap(name, user, secret):
    for key, value in (("node.session.auth.authmethod", "CHAP"), ("node.session.auth.username", user),
                       ("node.session.auth.password", secret)):
        node(name, "-o", "update", "-n", key, "-v", value)


def login(name):
    return node(name, "--login", timeout=90)


def logout(name):
    node(name, "--logout", timeout=60)
    node(name, "-o", "delete")


def lun_device(name, lun=0, timeout=60):
    """The initiator's disk of a LUN, once udev made its by-path link."""
    link = "/dev/disk/by-path/ip-%s-iscsi-%s-lun-%d" % (PORTAL, iqn(name), lun)
    settle()
    if not wait_for("initiator disk %s" % link, lambda: os.path.exists(link), timeout=timeout):
        return None
    return os.path.realpath(link)


def scsi_serial(dev):
    """The unit serial the initiator reads (VPD page 0x80)."""
    path = "/sys/block/%s/device/vpd_pg80" % os.path.basename(dev)
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError:
        return None
    return data[4:4 + data[3]].decode("ascii", "replace").strip("\x00 \t\n") if len(data) >= 4 else None


def size_of(dev):
    r = sh(["blockdev", "--getsize64", dev])
    return int(r.out) if r.ok else None
