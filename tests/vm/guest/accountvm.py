"""Helpers of the account scenarios (30_* to 39_*): an smbd of their own on 127.0.0.1, which
31_account_samba and 33_account_refused start to log the imported users in with smbclient.
"""

import contextlib
import fcntl
import os
import socket
import struct
import subprocess
import time

from ekvm import require, sh

SHARE = "/srv/share"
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


def loopback_up():
    """The guest brings no interface up; the kernel gives lo 127.0.0.1 once it is up."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        flags = struct.unpack("16sh", fcntl.ioctl(s, 0x8913, struct.pack("16sh", b"lo", 0)))[1]  # SIOCGIFFLAGS
        fcntl.ioctl(s, 0x8914, struct.pack("16sh", b"lo", flags | 1))  # SIOCSIFFLAGS, IFF_UP


@contextlib.contextmanager
def smbd():
    """An smbd serving SHARE on 127.0.0.1 for the body of the with-statement."""
    os.makedirs(SHARE, exist_ok=True)
    for d in ("/run/samba", "/var/lib/samba/private", "/var/cache/samba", "/var/log/samba"):
        os.makedirs(d, exist_ok=True)
    with open("/etc/samba/smb.conf", "w") as f:
        f.write(CONF)
    loopback_up()
    # A session of its own: smbd signals its whole process group when it ends.
    proc = subprocess.Popen(["smbd", "--foreground", "--no-process-group", "--debug-stdout", "-s", "/etc/samba/smb.conf"],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors="replace",
                            start_new_session=True)
    try:
        ready = False
        for _ in range(240):
            if proc.poll() is not None:
                break
            try:
                socket.create_connection(("127.0.0.1", 445), 1).close()
                ready = True
                break
            except OSError:
                time.sleep(0.5)
        require("smbd answers on 127.0.0.1", ready, None if ready else proc.communicate(timeout=30)[0]
                if proc.poll() is not None else "no answer within 120 s")
        yield proc
    finally:
        proc.terminate()
        try:
            proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            proc.kill()


def smb_login(name, password):
    """smbclient's listing of the share as name with password; .ok when the server let it in."""
    return sh(["smbclient", "-U", "%s%%%s" % (name, password), "//127.0.0.1/share", "-c", "ls"])
