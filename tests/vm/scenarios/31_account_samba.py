"""Account passwords are real (builds on 30_account_import): the stored SHA-512 crypt hash is the
imported password's under its stored salt, and an smbd started here on 127.0.0.1 lets each imported
user in with its password and refuses a wrong one.  Stops its smbd at the end."""

import crypt

from accountvm import smb_login, smbd
from ekvm import check, read_text

TIMEOUT = 300

USERS = {"alice": "p@ss w$rd", "bob.smith": "q\\\"$`'x"}


def shadow_hash(name):
    for line in read_text("/etc/shadow", "").splitlines():
        f = line.split(":")
        if f[0] == name:
            return f[1]
    return None


def run():
    for name, pwd in USERS.items():
        stored = shadow_hash(name)
        check("%s: the shadow entry holds a SHA-512 crypt hash" % name, stored and stored.startswith("$6$"), stored)
        if stored:
            check("%s: crypt(password, stored salt) equals the stored hash" % name,
                  crypt.crypt(pwd, stored) == stored)
            check("%s: a wrong password does not match" % name, crypt.crypt(pwd + "x", stored) != stored)

    with smbd():
        for name, pwd in USERS.items():
            r = smb_login(name, pwd)
            check("smbclient logs %s in with the imported password" % name, r.ok, r)
            r = smb_login(name, pwd + "x")
            check("smbclient refuses %s with a wrong password" % name,
                  not r.ok and "NT_STATUS_LOGON_FAILURE" in r.out + r.err, r)
