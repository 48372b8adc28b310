"""An encrypted volume in ekvg1 (from 10_vg): key file 0600 in a 0700 directory, its crypttab line,
cryptsetup --test-passphrase with the key file; then the reboot test without a reboot: everything of
ekvg1 unmounted, the container closed and the group deactivated, then opened from /etc/crypttab and
mounted with `mount -a`: every volume comes back with its data."""

import os
import stat

from ekvm import call, check, read_text, require, settle, sh

TIMEOUT = 900
VG = "ekvg1"
PWD = "pa ss$\"\\w\u00f6rd"
KEY = "/tolvik/etc/cryptlvm/lvm.%s-sec_crypt.pass" % VG


def run():
    reply = call("lv_create", {"vg": VG, "lv": "sec", "type": "linear", "fstype": "ext4", "size": 64, "pwd": PWD}, timeout=600)
    require("lv_create of an encrypted ext4 volume", reply.get("err") == 0, reply)
    settle()
    st = os.stat(KEY)
    check("key file is 0600 and owned by root", stat.S_IMODE(st.st_mode) == 0o600 and st.st_uid == 0, oct(st.st_mode))
    check("key directory is 0700", stat.S_IMODE(os.stat(os.path.dirname(KEY)).st_mode) == 0o700)
    with open(KEY, "rb") as f:
        check("key file holds the passphrase bytes", f.read() == PWD.encode())
    crypttab = read_text("/etc/crypttab", "")
    check("crypttab line", "%s-sec_crypt /dev/%s/sec %s" % (VG, VG, KEY) in crypttab.splitlines(), crypttab)
    test = sh(["cryptsetup", "open", "--test-passphrase", "--key-file", KEY, "/dev/%s/sec" % VG])
    check("cryptsetup opens the container with the key file", test.ok, test)
    found = sh(["findmnt", "-n", "-o", "SOURCE", "/mnt/%s/sec" % VG])
    check("mounted from the open container", found.out.strip() == "/dev/mapper/%s-sec_crypt" % VG, found)
    with open("/mnt/%s/sec/secret.txt" % VG, "w") as f:
        f.write("secret\n")

    # The boot path: unmount, close, deactivate; then crypttab and fstab bring everything back.
    sh(["sync"])
    mounted = [line.split()[1] for line in read_text("/proc/mounts", "").splitlines() if line.split()[1].startswith("/mnt/%s/" % VG)]
    for mnt in mounted:
        check("umount %s" % mnt, sh(["umount", mnt]).ok)
    check("close the container", sh(["cryptsetup", "close", "%s-sec_crypt" % VG]).ok)
    check("deactivate the group", sh(["vgchange", "-an", VG]).ok)
    check("activate the group", sh(["vgchange", "-ay", VG]).ok)
    settle()
    for line in read_text("/etc/crypttab", "").splitlines():
        fields = line.split()
        if len(fields) >= 3 and not line.startswith("#"):
            check("open %s from crypttab" % fields[0], sh(["cryptsetup", "open", "--key-file", fields[2], fields[1], fields[0]]).ok)
    settle()
    r = sh(["mount", "-a"])
    check("mount -a succeeds", r.ok, r)
    for mnt in mounted:
        check("%s is back" % mnt, sh(["findmnt", mnt]).ok)
    check("the encrypted volume's data survived", read_text("/mnt/%s/sec/secret.txt" % VG) == "secret\n")
    check("the thin volume's data survived", read_text("/mnt/%s/thn/probe.txt" % VG) == "data of thn\n")
