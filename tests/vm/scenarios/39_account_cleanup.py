"""Accounts, clean-up: the users of the account scenarios (with their homes and Samba entries), the
groups they made and the desktop database are removed again, so that the guest's account files are
as they were before 30_account_import; the shadow tools' checkers find nothing afterwards."""

import os
import shutil

from ekvm import check, sh

TIMEOUT = 120

# "Alice" and "u3" only where a refusal failed.
USERS = ["alice", "bob.smith", "carol", "dave", "evil", "evil2", "evil3", "Alice", "u3"]
# The spellings of the administrators' groups only where a refusal failed.
GROUPS = ["everyone", "office", "sales", "eng", "Sudo", "SUDO", "Wheel", "Admin", "Root"]
FILES = ["/tolvik/etc/desktop/config.db", "/tolvik/etc/desktop/login_public.key",
         "/root/desktop-private.pem", "/root/cipher.bin"]


def run():
    for name in USERS:
        if sh(["getent", "passwd", name]).ok:
            sh(["smbpasswd", "-x", name])
            r = sh(["userdel", name])
            check("userdel %s" % name, r.ok, r)
        # The import makes the homes as root (the users' lines may not be written yet), so
        # userdel -r would leave them.
        shutil.rmtree("/home/" + name, ignore_errors=True)
    for group in GROUPS:
        if sh(["getent", "group", group]).ok:
            r = sh(["groupdel", group])
            check("groupdel %s" % group, r.ok, r)
    for path in FILES:
        if os.path.exists(path):
            os.remove(path)
    r = sh(["pwck", "-r"])
    check("pwck -r reports nothing after the clean-up", r.ok and r.out.strip() == "", r)
    r = sh(["grpck", "-r"])
    check("grpck -r reports nothing after the clean-up", r.ok and r.out.strip() == "", r)
