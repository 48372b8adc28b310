"""Account import: a batch (plain names, a name with a dot, two new groups and an existing one,
one bad name) imported with user_importing and polled with user_imported to (0, 0); the shadow
tools' checkers find nothing; getent, id and su see the accounts; the bad name reached no file;
root's and the system accounts' lines are byte-identical.  Leaves the users, the groups
"everyone", "office", "sales", "eng" and the passwords in USERS for 31_account_samba,
32_account_groups and 33_account_refused; 39_account_cleanup removes them again."""

import os
import re

from ekvm import call, check, poll, read_text, require, sh

TIMEOUT = 420

USERS = {
    "alice": {"pwd": "p@ss w$rd", "groups": "sales,office", "description": "Alice"},
    "bob.smith": {"pwd": "q\\\"$`'x", "groups": ["eng", "sales"], "description": "Bob"},
    "carol": {"pwd": "carol-pw", "groups": ["eng"], "description": "Carol"},
}
BAD = "bad name"
FILES = ["/etc/passwd", "/etc/group", "/etc/shadow", "/etc/gshadow"]


def system_lines():
    """Lines of root and the system accounts (and their groups) in each account file."""
    lines = {}
    for path in FILES:
        text = read_text(path, "")
        lines[path] = [l for l in text.splitlines() if l and l.split(":")[0] not in USERS
                       and l.split(":")[0] not in ("everyone", "office", "sales", "eng")]
    return lines


def run():
    # The appliance's groups: "everyone" (every user's primary group) and an existing regular
    # "office" (Debian's "staff" is a system group, which no import gives).
    require("groupadd everyone", sh(["groupadd", "-g", "1002", "everyone"]).ok)
    if not sh(["getent", "group", "office"]).ok:
        require("groupadd office", sh(["groupadd", "office"]).ok)
    # The run-time directories Samba's tools expect (systemd-tmpfiles makes them on the appliance).
    for d in ("/run/samba", "/var/lib/samba/private", "/var/cache/samba", "/var/log/samba"):
        os.makedirs(d, exist_ok=True)
    # pwck reports system accounts whose home is missing; make the guest clean first.
    for m in re.finditer(r"directory '([^']+)' does not exist", sh(["pwck", "-r"]).out):
        os.makedirs(m.group(1), exist_ok=True)
    before = sh(["pwck", "-r"])
    require("pwck -r is clean before the import", before.ok and before.out.strip() == "", before)
    require("grpck -r is clean before the import", sh(["grpck", "-r"]).ok)
    system_before = system_lines()
    # The uid rule: after the highest uid in the file (60000-65535 not counted), in name order, and
    # never below the first regular uid (Debian's login.defs: UID_MIN 1000).
    uids_in_file = [int(l.split(":")[2]) for l in read_text("/etc/passwd", "").splitlines()
                    if len(l.split(":")) >= 4 and l.split(":")[2].isdigit()]
    highest = max(max(u for u in uids_in_file if not 60000 <= u <= 65535), 999)

    batch = dict(USERS)
    batch[BAD] = {"pwd": "x", "groups": "sales"}
    r = call("user_importing", {"users": batch, "homesdir": "/home"})
    require("user_importing answers err 0", r.get("err") == 0, r)
    done = poll("user_imported", until=lambda r: r.get("results") == {"max": 0, "pos": 0}, timeout=300)
    require("user_imported returns to (0, 0)", done is not None)

    r = sh(["pwck", "-r"])
    check("pwck -r reports nothing", r.ok and r.out.strip() == "" and r.err.strip() == "", r)
    r = sh(["grpck", "-r"])
    check("grpck -r reports nothing", r.ok and r.out.strip() == "" and r.err.strip() == "", r)

    uids = set()
    for n, (name, user) in enumerate(sorted(USERS.items())):
        r = sh(["getent", "passwd", name])
        f = r.out.strip().split(":")
        check("getent passwd %s: gid 1002, home /home/%s, shell /bin/sh" % (name, name),
              r.ok and len(f) == 7 and f[3] == "1002" and f[5] == "/home/" + name and f[6] == "/bin/sh", r)
        if len(f) == 7:
            uids.add(f[2])
            check("%s got uid %d, the next after the highest" % (name, highest + 1 + n), f[2] == str(highest + 1 + n), f)
        groups = user["groups"] if isinstance(user["groups"], list) else user["groups"].split(",")
        r = sh(["id", "-nG", name])
        check("id %s lists everyone and %s" % (name, ", ".join(groups)),
              r.ok and set(r.out.split()) == set(groups) | {"everyone"}, r)
        check("home directory /home/%s exists" % name, os.path.isdir("/home/" + name))
        r = sh(["su", "-s", "/bin/sh", name, "-c", "id -un"])
        check("su -s /bin/sh %s -c id works" % name, r.ok and r.out.strip() == name, r)
    check("every user has a uid of its own", len(uids) == len(USERS), uids)
    r = sh(["getent", "group", "sales"])
    check("the new group sales lists alice and bob.smith",
          r.ok and set(r.out.strip().split(":")[3].split(",")) == {"alice", "bob.smith"}, r)
    r = sh(["getent", "group", "office"])
    check("the existing group office gained alice", r.ok and r.out.strip().endswith(":alice"), r)

    for path in FILES:
        check("the bad name reached no line of %s" % path, BAD not in read_text(path, ""))
    check("%s has no home directory" % BAD, not os.path.exists("/home/" + BAD))
    after = system_lines()
    for path in FILES:
        check("root's and the system accounts' lines of %s are unchanged" % path,
              after[path] == system_before[path],
              {"before": system_before[path], "after": after[path]})
