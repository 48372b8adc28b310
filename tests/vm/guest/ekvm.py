"""Helpers for the in-guest scenarios of the real-kernel test suite.

A scenario is a file scenarios/NN_name.py with a function run() that uses:

    call(cmd, params=None, timeout=120)  send {"cmd": cmd, "params": params}, return the reply dict
    request(obj, timeout=120)            send any command object, return the reply dict
    poll(cmd, params, until, timeout, interval)
                                         call until until(reply) is true; the reply, or None after a
                                         failed check on time-out
    check(name, condition, detail=None)  record one pass/fail check; returns bool(condition)
    require(name, condition, detail=None)
                                         as check, but ends the scenario when it fails
    sh(argv, input=None, timeout=120)    run a guest command (no shell); Result(rc, out, err)
    disk(label) / disks()                "D1".."D9" -> /dev/sdX, found by serial (disks(): D1..D8)
    settle() / wait_for(name, predicate, timeout)
                                         udevadm settle; wait for a condition (failed check on time-out)
    stub_calls("update-initramfs")       the argument lines the stub recorded
    agent                                the agent under test (socket path, restart(), console())
    log(text)                            a line in the scenario's log (also on the guest console)
    Client()                             a connection of its own (raw frames, keep-alives)

The agent's local socket speaks frames whose numbers are unsigned 32-bit
little-endian: a data frame is 00 68 78 01 01, n, m, FF FF FF, n bytes of
compact UTF-8 JSON and m bytes of attachment; a keep-alive frame is 00 6B 61 00.
"""

import json
import os
import socket
import struct
import subprocess
import time

SOCKET = "/run/ekagent/ekagent.sock"

KEEPALIVE = b"\x00ka\x00"
MARK = b"\x00hx"

# The data disks the host attaches: label -> (model, serial, wwn or None).
DISKS = {
    "D1": ("QEMU HARDDISK", "QM00001", "0x500a075100000001"),
    "D2": ("QEMU HARDDISK", "QM00002", "0x500a075100000002"),
    "D3": ("QEMU HARDDISK", "QM00003", "0x500a075100000003"),
    "D4": ("QEMU HARDDISK", "QM00004", "0x500a075100000004"),
    "D5": ("QEMU HARDDISK", "QM00005", "0x500a075100000005"),
    "D6": ("QEMU HARDDISK", "QM00006", "0x500a075100000006"),
    "D7": ("QEMU HARDDISK", "QM00007", "0x500a075100000007"),  # 4096-byte physical sectors
    "D8": ("QEMU SSD", "QMSSD0008", None),                       # non-rotational
}
DISK_4K = "D7"
DISK_SSD = "D8"
# A second SSD, not among the recorded eight: a scenario tears it out of the
# SCSI layer, so no later scenario can use it.
EXTRA_DISKS = {
    "D9": ("QEMU SSD", "QMSSD0009", None),
}


class ScenarioAbort(Exception):
    """Ends the current scenario (raised by require())."""


class ScenarioSkip(Exception):
    """Ends the current scenario as not run by choice (raised by skip()): the runner reports it as
    SKIP, neither passed nor failed."""


class ProtocolError(Exception):
    pass


# --------------------------------------------------------------------------
# Frames

def encode(obj, attachment=b""):
    text = json.dumps(obj, ensure_ascii=False, separators=(",", ":")).encode("utf-8")
    return MARK + b"\x01\x01" + struct.pack("<II", len(text), len(attachment)) + b"\xff\xff\xff" + text + attachment


class Client:
    """One connection to the agent's local socket."""

    def __init__(self, path=None, timeout=120):
        self.path = path or SOCKET
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(timeout)
        self.sock.connect(self.path)

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def send_raw(self, data):
        self.sock.sendall(data)

    def keepalive(self):
        self.sock.sendall(KEEPALIVE)

    def _read_exact(self, n):
        buf = bytearray()
        while len(buf) < n:
            chunk = self.sock.recv(n - len(buf))
            if not chunk:
                raise ProtocolError("connection closed by the agent after %d of %d bytes" % (len(buf), n))
            buf += chunk
        return bytes(buf)

    def read_frame(self, timeout=None):
        """Next data frame as (object, attachment); keep-alives are skipped."""
        if timeout is not None:
            self.sock.settimeout(timeout)
        while True:
            head = self._read_exact(4)
            if head == KEEPALIVE:
                continue
            if head[:3] != MARK:
                raise ProtocolError("not a frame: %r" % head)
            head += self._read_exact(12)
            n, m = struct.unpack_from("<II", head, 5)
            text = self._read_exact(n)
            attachment = self._read_exact(m) if m else b""
            try:
                obj = json.loads(text.decode("utf-8"))
            except ValueError as e:
                raise ProtocolError("reply is not JSON (%s): %r" % (e, text[:200]))
            return obj, attachment

    def request(self, obj, timeout=120, attachment=b""):
        self.sock.settimeout(timeout)
        self.sock.sendall(encode(obj, attachment))
        return self.read_frame(timeout)[0]


# --------------------------------------------------------------------------
# State of the current scenario (set by the runner)

class _Scenario:
    def __init__(self, name):
        self.name = name
        self.checks = []
        self.logs = []


_current = None
_client = None
agent = None  # set by the runner: an Agent object


def _begin(name):
    global _current
    _current = _Scenario(name)
    return _current


def _drop_client():
    global _client
    if _client is not None:
        _client.close()
        _client = None


def _short(value, limit=2000):
    if value is None:
        return None
    if not isinstance(value, str):
        try:
            value = json.dumps(value, ensure_ascii=False, sort_keys=True)
        except (TypeError, ValueError):
            value = repr(value)
    return value if len(value) <= limit else value[:limit] + " ...(%d more)" % (len(value) - limit)


def log(text):
    line = "%8.1f %s" % (time.monotonic(), text)
    if _current is not None:
        _current.logs.append(line)
    print("[%s] %s" % (_current.name if _current else "-", text), flush=True)


def check(name, condition, detail=None):
    ok = bool(condition)
    entry = {"name": name, "passed": ok}
    if detail is not None:
        entry["detail"] = _short(detail)
    _current.checks.append(entry)
    log("%s: %s%s" % ("PASS" if ok else "FAIL", name, "" if ok or detail is None else " -- " + entry["detail"]))
    return ok


def require(name, condition, detail=None):
    if not check(name, condition, detail):
        raise ScenarioAbort(name)
    return True


def skip(reason):
    """Ends the scenario without running it, for the reason given (it is reported as SKIP)."""
    raise ScenarioSkip(reason)


# --------------------------------------------------------------------------
# Commands

def request(obj, timeout=120):
    """Send one command object on the shared connection and return the reply."""
    global _client
    for attempt in (1, 2):
        fresh = _client is None
        try:
            if fresh:
                _client = Client(timeout=timeout)
            return _client.request(obj, timeout=timeout)
        except (OSError, ProtocolError) as e:
            _drop_client()
            # A kept connection may have been closed by an agent restart: retry once on a new one.
            if fresh or attempt == 2 or not isinstance(e, (BrokenPipeError, ConnectionResetError, ProtocolError)):
                raise


def call(cmd, params=None, timeout=120):
    obj = {"cmd": cmd}
    if params is not None:
        obj["params"] = params
    reply = request(obj, timeout=timeout)
    log("call %s %s -> %s" % (cmd, _short(params, 300) if params is not None else "", _short(reply, 300)))
    return reply


def poll(cmd, params=None, until=lambda r: r.get("err") == 0, timeout=300, interval=1.0):
    """Call cmd until until(reply) holds; returns that reply, or None after a failed check on time-out."""
    deadline = time.monotonic() + timeout
    reply = None
    while True:
        reply = request({"cmd": cmd, "params": params} if params is not None else {"cmd": cmd})
        if until(reply):
            log("poll %s -> %s" % (cmd, _short(reply, 300)))
            return reply
        if time.monotonic() >= deadline:
            check("poll %s reached its condition within %d s" % (cmd, timeout), False, {"last reply": reply})
            return None
        time.sleep(interval)


# --------------------------------------------------------------------------
# Guest commands and devices

class Result:
    def __init__(self, argv, rc, out, err):
        self.argv, self.rc, self.out, self.err = argv, rc, out, err

    @property
    def ok(self):
        return self.rc == 0

    def __repr__(self):
        return "Result(%r, rc=%r, out=%r, err=%r)" % (self.argv, self.rc, self.out[:500], self.err[:500])


def sh(argv, input=None, timeout=120, env=None):
    """Run a guest command (argv list, no shell); returns Result(rc, out, err) with texts."""
    if isinstance(argv, str):
        raise TypeError("sh() takes an argument list, not a shell line")
    try:
        p = subprocess.run(argv, input=input, capture_output=True, text=True, timeout=timeout,
                           env=env, errors="replace")
        r = Result(argv, p.returncode, p.stdout, p.stderr)
    except FileNotFoundError as e:
        r = Result(argv, 127, "", str(e))
    except subprocess.TimeoutExpired as e:
        out = e.stdout.decode(errors="replace") if isinstance(e.stdout, bytes) else (e.stdout or "")
        r = Result(argv, -1, out, "timed out after %d s" % timeout)
    log("sh %s -> rc %s" % (" ".join(argv), r.rc))
    return r


def read_text(path, default=None):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except OSError:
        return default


def by_id_name(label):
    model, serial, _ = DISKS[label] if label in DISKS else EXTRA_DISKS[label]
    return "/dev/disk/by-id/ata-%s_%s" % (model.replace(" ", "_"), serial)


def disk(label):
    """Kernel device (/dev/sdX) of a data disk, found by its serial: sdX order is not stable."""
    return os.path.realpath(by_id_name(label))


def disks():
    return {label: disk(label) for label in DISKS}


def settle(timeout=120):
    """Wait until udev has handled every event (after partitioning, array or volume changes)."""
    return sh(["udevadm", "settle", "--timeout=%d" % timeout], timeout=timeout + 10).ok


def wait_for(name, predicate, timeout=60, interval=0.5):
    """Wait until predicate() is true; records a failed check named name on time-out."""
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() >= deadline:
            check("%s within %d s" % (name, timeout), False)
            return False
        time.sleep(interval)
    return True


def stub_calls(tool):
    """Argument lines recorded by a stubbed tool (update-initramfs) since boot."""
    text = read_text("/run/ekvm/stub-%s.calls" % tool, "")
    return [line for line in text.splitlines() if line]


def guest_state():
    """What the scenarios may add to the guest and must take away again: md arrays, LVM volume
    groups, device-mapper devices, LIO backstores and iSCSI targets, mounts under /mnt, the lines
    of /etc/fstab and /etc/crypttab, the ARRAY lines of mdadm.conf, the user and group accounts
    and the block devices.  A dict of sorted lists."""
    def lines(path, keep=lambda l: True):
        text = read_text(path, "") or ""
        return sorted(l.strip() for l in text.splitlines()
                      if l.strip() and not l.strip().startswith("#") and keep(l.strip()))

    def dirs(path):
        try:
            return sorted(e for e in os.listdir(path) if os.path.isdir(os.path.join(path, e)))
        except OSError:
            return []

    state = {
        "md arrays": sorted(l.split()[0] for l in (read_text("/proc/mdstat", "") or "").splitlines()
                            if l.startswith("md") and " : " in l),
        "mounts under /mnt": sorted(l.split()[1] for l in (read_text("/proc/mounts", "") or "").splitlines()
                                    if len(l.split()) > 1 and (l.split()[1] == "/mnt" or l.split()[1].startswith("/mnt/"))),
        "/etc/fstab lines": lines("/etc/fstab"),
        "/etc/crypttab lines": lines("/etc/crypttab"),
        "mdadm.conf ARRAY lines": lines("/etc/mdadm/mdadm.conf", lambda l: l.startswith("ARRAY")),
        "user accounts": sorted(l.split(":")[0] for l in lines("/etc/passwd")),
        "group accounts": sorted(l.split(":")[0] for l in lines("/etc/group")),
        "disks by id": sorted(e for e in (os.listdir("/dev/disk/by-id") if os.path.isdir("/dev/disk/by-id") else [])
                              if e.startswith("ata-") and "-part" not in e),
        "iSCSI targets": [t for t in dirs("/sys/kernel/config/target/iscsi") if t.startswith("iqn.") or t.startswith("eui.")],
        "LIO backstores": sorted("%s/%s" % (h, d) for h in dirs("/sys/kernel/config/target/core")
                                 if h != "alua" for d in dirs("/sys/kernel/config/target/core/" + h)
                                 if d not in ("alua", "statistics")),
    }
    r = sh(["vgs", "--noheadings", "-o", "vg_name"]) if os.path.exists("/sbin/vgs") or os.path.exists("/usr/sbin/vgs") else None
    state["LVM volume groups"] = sorted(r.out.split()) if r is not None and r.ok else []
    r = sh(["dmsetup", "ls"])
    names = [l.split()[0] for l in r.out.splitlines() if l.strip()] if r.ok and "No devices found" not in r.out else []
    state["device-mapper devices"] = sorted(names)
    return state


def state_changes(before, after):
    """What differs between two guest_state() results: {kind: {"added": [...], "gone": [...]}}."""
    out = {}
    for kind in sorted(set(before) | set(after)):
        b, a = set(before.get(kind, [])), set(after.get(kind, []))
        if a != b:
            out[kind] = {"added": sorted(a - b), "gone": sorted(b - a)}
    return out
