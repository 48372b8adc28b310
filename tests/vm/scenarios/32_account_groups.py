"""Desktop account database and group changes (builds on 30_account_import: alice in sales and
office, bob.smith and carol in eng).  The desktop database is made here with python's sqlite3 at
/tolvik/etc/desktop/config.db with a key pair from openssl; a new user imported with
user_importing gets its ACCOUNT_USER row, whose PASSWORD the private key decrypts, and joins the
group rows; user_groups_change moves alice from sales and office to eng, and id, the group files,
the shadow tools' checkers and the database rows follow; a blank uid is refused with 9995."""

import base64
import json
import os
import sqlite3

from ekvm import call, check, poll, require, sh

TIMEOUT = 300

DESKTOP = "/tolvik/etc/desktop"
DB = DESKTOP + "/config.db"
PRIVATE = "/root/desktop-private.pem"
SCHEMA = """
CREATE TABLE ACCOUNT_USER (ID INTEGER PRIMARY KEY AUTOINCREMENT, NAME TEXT NOT NULL UNIQUE, COMMENT TEXT,
    GROUPS TEXT, PASSWORD TEXT, UID INTEGER, GID INTEGER, SHELL TEXT, LASTCHANGED INTEGER, MININUM INTEGER,
    MAXINUM INTEGER, WARN INTEGER, INACTIVE INTEGER, EXPIRE INTEGER, SYSTEM INTEGER, UPDATETIME TEXT,
    USR_WebAccess INTEGER, USR_Mobile TEXT, USR_Email TEXT);
CREATE TABLE ACCOUNT_GROUP (ID INTEGER PRIMARY KEY AUTOINCREMENT, NAME TEXT NOT NULL UNIQUE, MEMBER TEXT,
    UPDATETIME TEXT);
"""
NEW_USER = "dave"
NEW_PASSWORD = "d4ve's $ecret"


def rows(sql, args=()):
    db = sqlite3.connect(DB)
    try:
        return db.execute(sql, args).fetchall()
    finally:
        db.close()


def groups_of(name):
    r = sh(["id", "-nG", name])
    return set(r.out.split()) if r.ok else None


def members(group):
    found = rows("SELECT MEMBER FROM ACCOUNT_GROUP WHERE NAME = ?", (group,))
    return json.loads(found[0][0]) if found else None


def run():
    # The desktop component's database and key pair; its rows for the users of 30_account_import.
    os.makedirs(DESKTOP, exist_ok=True)
    if os.path.exists(DB):
        os.remove(DB)
    db = sqlite3.connect(DB)
    db.executescript(SCHEMA)
    for name, groups in (("alice", ["everyone", "office", "sales"]), ("bob.smith", ["eng", "everyone", "sales"]),
                         ("carol", ["eng", "everyone"])):
        db.execute("INSERT INTO ACCOUNT_USER (NAME, GROUPS) VALUES (?, ?)", (name, json.dumps(groups)))
    for group, names in (("everyone", ["alice", "bob.smith", "carol"]), ("sales", ["alice", "bob.smith"]),
                         ("office", ["alice"]), ("eng", ["bob.smith", "carol"])):
        db.execute("INSERT INTO ACCOUNT_GROUP (NAME, MEMBER) VALUES (?, ?)", (group, json.dumps(names)))
    db.commit()
    db.close()
    require("key pair made", sh(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048",
                                 "-out", PRIVATE]).ok)
    require("public key written", sh(["openssl", "pkey", "-in", PRIVATE, "-pubout", "-out",
                                      DESKTOP + "/login_public.key"]).ok)

    # An import reaches the database: the row, the encrypted password, the group rows.
    r = call("user_importing", {"users": {NEW_USER: {"pwd": " %s " % NEW_PASSWORD, "groups": "eng",
                                                     "description": "Dave"}}, "homesdir": "/home"})
    require("user_importing answers err 0", r.get("err") == 0, r)
    require("user_imported returns to (0, 0)",
            poll("user_imported", until=lambda r: r.get("results") == {"max": 0, "pos": 0}, timeout=120) is not None)
    found = rows("SELECT COMMENT, GROUPS, UID, GID, USR_WebAccess, PASSWORD FROM ACCOUNT_USER WHERE NAME = ?",
                 (NEW_USER,))
    check("%s has its ACCOUNT_USER row" % NEW_USER,
          len(found) == 1 and found[0][:5] == ("Dave", '["eng","everyone"]', 1000, 100000000, 1), found)
    if found:
        with open("/root/cipher.bin", "wb") as f:
            f.write(base64.b64decode(found[0][5]))
        r = sh(["openssl", "pkeyutl", "-decrypt", "-inkey", PRIVATE, "-in", "/root/cipher.bin"])
        check("the stored PASSWORD decrypts to the imported password", r.ok and r.out == NEW_PASSWORD, r)
    check("everyone keeps its members and gains %s" % NEW_USER,
          members("everyone") == ["alice", "bob.smith", "carol", NEW_USER], members("everyone"))
    check("eng gains %s" % NEW_USER, members("eng") == ["bob.smith", "carol", NEW_USER], members("eng"))
    check("id %s lists eng and everyone" % NEW_USER, groups_of(NEW_USER) == {"eng", "everyone"},
          groups_of(NEW_USER))

    # alice moves from sales and office to eng.
    check("alice starts in sales and office", groups_of("alice") == {"everyone", "office", "sales"},
          groups_of("alice"))
    r = call("user_groups_change", {"uid": " alice ", "groups": ["eng"]})
    check("user_groups_change answers err 0", r.get("err") == 0, r)
    check("id alice follows: eng and everyone", groups_of("alice") == {"eng", "everyone"}, groups_of("alice"))
    for group, want in (("sales", ["bob.smith"]), ("office", []), ("eng", ["bob.smith", "carol", NEW_USER, "alice"]),
                        ("everyone", ["alice", "bob.smith", "carol", NEW_USER])):
        check("ACCOUNT_GROUP %s lists %s" % (group, want), members(group) == want, members(group))
    check("alice's GROUPS is eng and everyone",
          rows("SELECT GROUPS FROM ACCOUNT_USER WHERE NAME = 'alice'") == [('["eng","everyone"]',)],
          rows("SELECT GROUPS FROM ACCOUNT_USER WHERE NAME = 'alice'"))
    r = sh(["getent", "group", "sales"])
    check("/etc/group: sales no longer lists alice", r.ok and "alice" not in r.out.strip().split(":")[3].split(","), r)
    r = sh(["grpck", "-r"])
    check("grpck -r reports nothing after the change", r.ok and r.out.strip() == "" and r.err.strip() == "", r)

    # The same change again runs no tool that rewrites the group file.
    before = os.stat("/etc/group").st_ino
    r = call("user_groups_change", {"uid": "alice", "groups": ["eng"]})
    check("a repeated change answers err 0 and leaves /etc/group alone",
          r.get("err") == 0 and os.stat("/etc/group").st_ino == before, r)

    r = call("user_groups_change", {"uid": "   ", "groups": ["eng"]})
    check("a blank uid answers 9995 without errmsg", r.get("err") == 9995 and "errmsg" not in r, r)
    check("id alice unchanged after the refusal", groups_of("alice") == {"eng", "everyone"}, groups_of("alice"))
