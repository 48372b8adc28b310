"""Accounts, what an import may not do (builds on 30_account_import: alice with her password, the
regular group "office"; and on 32_account_groups: the desktop database, which the refusals come
before).  A user asking for Debian's privileged groups (root, sudo, shadow, disk, adm, staff,
users; wheel, which Debian lacks, is not made) gets only the regular one, also when the groups come
as text; user_groups_change refuses a system group and a system account with 9995.  "Alice" beside
alice is skipped: no account, and smbclient still takes alice's own password, not the newcomer's.
"Sudo", "SUDO", "Wheel", "Admin" and "Root" (sudo matches group names without regard to case) are
neither made nor given: `sudo -l` grants the user nothing, and user_groups_change into a "Sudo" group
made by hand answers 9995.  A "homesdir" through a symbolic link to /etc, in /etc or in the agent's
/tolvik is refused with 9995 and imports nothing.  Leaves the users "evil", "evil2" and "evil3" for
39_account_cleanup; removes its link and the "Sudo" group itself."""

import os

from accountvm import smb_login, smbd
from ekvm import call, check, poll, read_text, require, sh

TIMEOUT = 300

PRIVILEGED = ["adm", "disk", "root", "shadow", "staff", "sudo", "users"]
ALICE_PASSWORD = "p@ss w$rd"
HOMESDIR_TEXT = "缺少参数或参数内容错误:homesdir(用户主目录所在的绝对路径)"
LINK = "/srv/homes-link"


def group_lines(names):
    return {l.split(":")[0]: l for l in read_text("/etc/group", "").splitlines() if l.split(":")[0] in names}


def groups_of(name):
    r = sh(["id", "-nG", name])
    return set(r.out.split()) if r.ok else None


def sudo_list(name):
    return sh(["sudo", "-l", "-U", name])


def imported(users, homesdir=None):
    params = {"users": users}
    if homesdir is not None:
        params["homesdir"] = homesdir
    r = call("user_importing", params)
    if r.get("err") == 0:
        require("user_imported returns to (0, 0)",
                poll("user_imported", until=lambda r: r.get("results") == {"max": 0, "pos": 0}, timeout=120)
                is not None)
    return r


def run():
    # Privileged groups: left out, the regular one given; the same for the text form.
    before = group_lines(PRIVILEGED)
    require("the guest has Debian's privileged groups", set(before) == set(PRIVILEGED), before)
    r = imported({"evil": {"pwd": "evil-pw", "groups": PRIVILEGED + ["wheel", "office"]},
                  "evil2": {"pwd": "", "groups": "sudo,root"}})
    check("user_importing answers err 0", r.get("err") == 0, r)
    check("evil is in everyone and office only", groups_of("evil") == {"everyone", "office"}, groups_of("evil"))
    check("evil2 (groups as text) is in everyone only", groups_of("evil2") == {"everyone"}, groups_of("evil2"))
    check("the privileged groups' lines are unchanged", group_lines(PRIVILEGED) == before, group_lines(PRIVILEGED))
    check("no group wheel was made", not sh(["getent", "group", "wheel"]).ok)
    r = sh(["grpck", "-r"])
    check("grpck -r reports nothing", r.ok and r.out.strip() == "" and r.err.strip() == "", r)

    # user_groups_change: no system group, no system account.
    for params, what in (({"uid": "evil", "groups": ["office", "sudo"]}, "a system group"),
                         ({"uid": "nobody", "groups": ["office"]}, "a system account")):
        r = call("user_groups_change", params)
        check("user_groups_change with %s answers 9995" % what, r.get("err") == 9995 and r.get("errmsg"), r)
    check("evil's groups unchanged", groups_of("evil") == {"everyone", "office"}, groups_of("evil"))
    check("nobody's groups unchanged", groups_of("nobody") == {"nogroup"}, groups_of("nobody"))

    # sudo matches group names without regard to case: "Sudo" and the other spellings of the
    # administrators' groups are neither made nor given, by the import or by a group change.
    spellings = ["Sudo", "SUDO", "Wheel", "Admin", "Root"]
    r = imported({"evil3": {"pwd": "evil3-pw", "groups": spellings + ["office"]}})
    check("user_importing answers err 0", r.get("err") == 0, r)
    check("evil3 is in everyone and office only", groups_of("evil3") == {"everyone", "office"}, groups_of("evil3"))
    check("no group of those spellings was made", not any(sh(["getent", "group", g]).ok for g in spellings))
    check("sudo -l -U evil3 grants nothing", "(ALL : ALL) ALL" not in sudo_list("evil3").out, sudo_list("evil3"))
    require("groupadd Sudo", sh(["groupadd", "Sudo"]).ok)
    try:
        r = call("user_groups_change", {"uid": "evil3", "groups": ["office", "Sudo"]})
        check("user_groups_change into Sudo answers 9995", r.get("err") == 9995 and r.get("errmsg"), r)
        check("evil3's groups unchanged", groups_of("evil3") == {"everyone", "office"}, groups_of("evil3"))
        check("sudo -l -U evil3 still grants nothing", "(ALL : ALL) ALL" not in sudo_list("evil3").out, sudo_list("evil3"))
        # What the refusal keeps out: this guest's sudo takes a member of Sudo for one of sudo.
        sh(["usermod", "-a", "-G", "Sudo", "evil3"])
        check("(sudo itself grants a member of Sudo the sudo rule)", "(ALL : ALL) ALL" in sudo_list("evil3").out,
              sudo_list("evil3"))
    finally:
        sh(["groupdel", "Sudo"])

    # "Alice" beside alice: skipped, and alice's Samba password stays her own.
    r = imported({"Alice": {"pwd": "taken-over", "groups": "office"}}, "/home")
    check("user_importing answers err 0", r.get("err") == 0, r)
    check("Alice got no account", not sh(["getent", "passwd", "Alice"]).ok)
    check("Alice got no home", not os.path.exists("/home/Alice"))
    with smbd():
        r = smb_login("alice", ALICE_PASSWORD)
        check("smbclient still logs alice in with her own password", r.ok, r)
        r = smb_login("alice", "taken-over")
        check("smbclient refuses alice with the newcomer's password",
              not r.ok and "NT_STATUS_LOGON_FAILURE" in r.out + r.err, r)
        r = smb_login("Alice", "taken-over")
        check("smbclient refuses Alice with the newcomer's password",
              not r.ok and "NT_STATUS_LOGON_FAILURE" in r.out + r.err, r)

    # "homesdir" through a symbolic link to /etc, or in /etc: refused, nothing imported.
    os.makedirs("/srv", exist_ok=True)
    if os.path.lexists(LINK):
        os.remove(LINK)
    os.symlink("/etc", LINK)
    try:
        for homesdir, home in ((LINK, "/etc/u3"), (LINK + "/homes", "/etc/homes"), ("/etc/nologin", "/etc/nologin"),
                               ("/tolvik/etc/targetcli", "/tolvik/etc/targetcli/u3")):
            r = imported({"u3": {"pwd": "x"}}, homesdir)
            check("homesdir %s answers 9995" % homesdir,
                  r.get("err") == 9995 and r.get("errmsg") == HOMESDIR_TEXT, r)
            check("%s was not made" % home, not os.path.lexists(home))
        check("u3 got no account", not sh(["getent", "passwd", "u3"]).ok)
    finally:
        os.remove(LINK)
