"""Account passwords are real (builds on 30_account_import): the stored SHA-512 crypt hash is the
imported password's under its stored salt, and an smbd started here on 127.0.0.1 lets each imported
user in with its password and refuses a wrong one.  Stops its smbd at the end."""

import crypt
import fcntl
import os
import socket
import struct
import subprocess
import time

from ekvm import check, read_text, require, sh

TIMEOUT = 300

USERS = {"alice": "p@ss w$rd", "bob.smith": "q\\\"$`'x"}
CONF = """[global]
  interfaces = 127.0.0.1
  bind interfaces only = yes
  smb ports = 445
  server role = standalone server
  passdb backend = tdbsam
  map to guest = never

[share]
  path = /srv/share
  read only = no
"""


def shadow_hash(name):
    for line in read_text("/etc/shadow", "").splitlines():
        f = line.split(":")
        if f[0] == name:
            return f[1]
    return None


def loopback_up():
    """The guest brings no interface up; the kernel gives lo 127.0.0.1 once it is up."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        flags = struct.unpack("16sh", fcntl.ioctl(s, 0x8913, struct.pack("16sh", b"lo", 0)))[1]  # SIOCGIFFLAGS
        fcntl.ioctl(s, 0x8914, struct.pack("16sh", b"lo", flags | 1))  # SIOCSIFFLAGS, IFF_UP


def run():
    for name, pwd in USERS.items():
        stored = shadow_hash(name)
        check("%s: the shadow entry holds a SHA-512 crypt hash" % name, stored and stored.startswith("$6$"), stored)
        if stored:
            check("%s: crypt(password, stored salt) equals the stored hash" % name,
                  crypt.crypt(pwd, stored) == stored)
            check("%s: a wrong password does not match" % name, crypt.crypt(pwd + "x", stored) != stored)

    os.makedirs("/srv/share", exist_ok=True)
    for d in ("/run/samba", "/var/lib/samba/private", "/var/cache/samba", "/var/log/samba"):
        os.makedirs(d, exist_ok=True)
    with open("/etc/samba/smb.conf", "w") as f:
        f.write(CONF)
    loopback_up()
    # A session of its own: smbd signals its whole process group when it ends.
    smbd = subprocess.Popen(["smbd", "--foreground", "--no-process-group", "--debug-stdout", "-s", "/etc/samba/smb.conf"],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors="replace",
                            start_new_session=True)
    try:
        ready = False
        for _ in range(240):
            if smbd.poll() is not None:
                break
            try:
                socket.create_connection(("127.0.0.1", 445), 1).close()
                ready = True
                break
            except OSError:
                time.sleep(0.5)
        require("smbd answers on 127.0.0.1", ready, None if ready else smbd.communicate(timeout=30)[0]
                if smbd.poll() is not None else "no answer within 120 s")
        for name, pwd in USERS.items():
            r = sh(["smbclient", "-U", "%s%%%s" % (name, pwd), "//127.0.0.1/share", "-c", "ls"])
            check("smbclient logs %s in with the imported password" % name, r.ok, r)
            r = sh(["smbclient", "-U", "%s%%%s" % (name, pwd + "x"), "//127.0.0.1/share", "-c", "ls"])
            check("smbclient refuses %s with a wrong password" % name,
                  not r.ok and "NT_STATUS_LOGON_FAILURE" in r.out + r.err, r)
    finally:
        smbd.terminate()
        try:
            smbd.wait(timeout=30)
        except subprocess.TimeoutExpired:
            smbd.kill()
