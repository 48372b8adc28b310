// The account files as text (ids, the "everyone" gid, member edits), the
// checks on names, paths and passwords, and the parser of `groups` output.

#include "accountcheck.h"
#include "ekaccountfiles.h"
#include "ekaccountsteps.h"
#include "linuxuser.h"
#include "testutil.h"

#include <QJsonArray>
#include <QtTest>

// These are table-driven tests of the account-file helpers. Each slot ending in _data lists rows,
// and QtTest runs the slot of the same name once per row, fetching the columns by name and type,
// so each row's values must follow its addColumn order.
class TestAccountFiles : public QObject
{
    Q_OBJECT

private slots:
    // The next free id is one past the highest, except that ids 60000 through 69999 are never
    // handed out. Both 59999 and anything inside that range lead to 70000, while 70000 itself
    // leads on to 70001.
    void nextId_data()
    {
        QTest::addColumn<qint64>("highest");
        QTest::addColumn<qint64>("next");
        // -1 is what highestId gives for a file with no countable line, and only then does
        // counting start at 1000; a highest of 0, root alone, gives 1.
        QTest::newRow("nothing counted") << qint64(-1) << qint64(1000);
        QTest::newRow("1005") << qint64(1005) << qint64(1006);
        QTest::newRow("59998") << qint64(59998) << qint64(59999);
        QTest::newRow("59999") << qint64(59999) << qint64(70000);
        QTest::newRow("69998") << qint64(69998) << qint64(70000);
        QTest::newRow("69999") << qint64(69999) << qint64(70000);
        QTest::newRow("70000") << qint64(70000) << qint64(70001);
        QTest::newRow("root only") << qint64(0) << qint64(1);
        // An expected -1 marks that no id is left above the highest.
        QTest::newRow("space used up") << qint64(4294967294LL) << qint64(-1);
    }
    void nextId()
    {
        QFETCH(qint64, highest);
        QFETCH(qint64, next);
        // Called with the highest alone, unlike nextIdRegular below, which also passes a first
        // regular id.
        QCOMPARE(EkAccountFiles::nextId(highest), next);
    }

    // A new id is never one the system keeps for itself.
    void nextIdRegular_data()
    {
        // With a first regular id the result is never below it. 998 or 0 with first 1000 give
        // 1000, and -1 with first 2000 gives 2000, while a highest of 1005 still gives 1006.
        QTest::addColumn<qint64>("highest");
        QTest::addColumn<qint64>("first");
        QTest::addColumn<qint64>("next");
        QTest::newRow("system ids only") << qint64(998) << qint64(1000) << qint64(1000);
        QTest::newRow("root only") << qint64(0) << qint64(1000) << qint64(1000);
        QTest::newRow("nothing counted, first 2000") << qint64(-1) << qint64(2000) << qint64(2000);
        QTest::newRow("above the first") << qint64(1005) << qint64(1000) << qint64(1006);
        // A first id that falls in the skipped range is moved past it, so first 60000 yields 70000
        // even though the highest is only 10.
        QTest::newRow("first within the skipped range") << qint64(10) << qint64(60000) << qint64(70000);
    }
    void nextIdRegular()
    {
        QFETCH(qint64, highest);
        QFETCH(qint64, first);
        QFETCH(qint64, next);
        QCOMPARE(EkAccountFiles::nextId(highest, first), next);
    }

    // The first regular uid and gid come from login.defs text. Each is one past SYS_UID_MAX or
    // SYS_GID_MAX when set, else UID_MIN or GID_MIN, else 1000.
    void regularIds_data()
    {
        QTest::addColumn<QByteArray>("loginDefs");
        QTest::addColumn<qint64>("uid");
        QTest::addColumn<qint64>("gid");
        QTest::newRow("empty") << QByteArray() << qint64(1000) << qint64(1000);
        QTest::newRow("Debian's") << fixture("login.defs") << qint64(1000) << qint64(1000);
        // Tabs separate key and value like blanks do, so 499 and 599 give 500 and 600.
        QTest::newRow("SYS_*_MAX") << QByteArray("SYS_UID_MAX 499\nSYS_GID_MAX\t\t599\n") << qint64(500) << qint64(600);
        QTest::newRow("*_MIN without SYS_*_MAX") << QByteArray("UID_MIN 2000\nGID_MIN 3000\n") << qint64(2000) << qint64(3000);
        // SYS_*_MAX wins over *_MIN whatever their order, so 999 gives 1000 and UID_MIN 2000 is
        // ignored.
        QTest::newRow("SYS_*_MAX before *_MIN") << QByteArray("UID_MIN 2000\nSYS_UID_MAX 999\n") << qint64(1000) << qint64(1000);
        // A line starting with # is skipped, leading blanks are allowed and a trailing # comment
        // is dropped. Only the gid line is read here, and its 20 gives 21.
        QTest::newRow("comments") << QByteArray("#SYS_UID_MAX 10\n  SYS_GID_MAX 20 # gids\n") << qint64(1000) << qint64(21);
        // Numbers are read with C prefixes: 0x3e7 is 999, giving 1000, and 0777 is 511, giving
        // 512.
        QTest::newRow("hexadecimal and octal") << QByteArray("SYS_UID_MAX 0x3e7\nSYS_GID_MAX 0777\n") << qint64(1000) << qint64(512);
        // A key set twice takes its later value.
        QTest::newRow("the last line counts") << QByteArray("SYS_UID_MAX 10\nSYS_UID_MAX 20\n") << qint64(21) << qint64(1000);
        // A later line whose value is not a number unsets the key rather than being skipped, so
        // the earlier 10 is lost and UID_MIN 500 applies. A negative value is treated the same
        // way.
        QTest::newRow("no number: not set") << QByteArray("SYS_UID_MAX 10\nSYS_UID_MAX ten\nUID_MIN 500\n") << qint64(500) << qint64(1000);
        QTest::newRow("negative: not set") << QByteArray("SYS_GID_MAX -1\n") << qint64(1000) << qint64(1000);
        // Keys match only as whole words, so a prefix or suffix on the name leaves both values
        // unset.
        QTest::newRow("a longer key") << QByteArray("SYS_UID_MAX_X 10\nXSYS_GID_MAX 10\n") << qint64(1000) << qint64(1000);
    }
    void regularIds()
    {
        QFETCH(QByteArray, loginDefs);
        QFETCH(qint64, uid);
        QFETCH(qint64, gid);
        const EkRegularIds ids = EkAccountFiles::regularIds(loginDefs);
        QCOMPARE(ids.firstUid, uid);
        QCOMPARE(ids.firstGid, gid);
    }

    // Whether a group may be given to an account is judged against the group text in the test
    // below, the first regular gid, and an access group name (empty for none).
    void groupRule_data()
    {
        QTest::addColumn<QString>("group");
        QTest::addColumn<qint64>("firstGid");
        QTest::addColumn<QString>("access");
        QTest::addColumn<bool>("given");
        QTest::newRow("regular") << "staff" << qint64(1000) << QString() << true;
        QTest::newRow("new") << "team" << qint64(1000) << QString() << true;
        // A gid of 0 is refused under any name, even when the first regular gid is 0.
        QTest::newRow("gid 0") << "root" << qint64(0) << QString() << false;
        QTest::newRow("gid 0 by another name") << "toor" << qint64(0) << QString() << false;
        // Gids below the first regular one are refused, and so is nogroup, though its 65534 lies
        // above the first gid.
        QTest::newRow("system gid") << "disk" << qint64(1000) << QString() << false;
        QTest::newRow("users") << "users" << qint64(1000) << QString() << false;
        QTest::newRow("nogroup") << "nogroup" << qint64(1000) << QString() << false;
        // late's 70001 is above 1000 and outside the skipped range, so it passes. Raising the
        // first gid to 1004 puts staff's 1003 below it, so staff is refused.
        QTest::newRow("above the skipped range") << "late" << qint64(1000) << QString() << true;
        QTest::newRow("below the first gid") << "staff" << qint64(1004) << QString() << false;
        // A gid that is not a number, such as 12a, refuses the group. Of the two lines named
        // twice, only the first, with gid 50, is judged.
        QTest::newRow("gid no number") << "odd" << qint64(1000) << QString() << false;
        QTest::newRow("first line counts") << "twice" << qint64(1000) << QString() << false;
        // sudo, wheel and admin are refused whether or not they exist and whatever their gid.
        QTest::newRow("sudo, new") << "sudo" << qint64(1000) << QString() << false;
        QTest::newRow("wheel, new") << "wheel" << qint64(1000) << QString() << false;
        QTest::newRow("admin, regular gid") << "admin" << qint64(1000) << QString() << false;
        // The access group is refused by name, through any other group that shares its gid (alias
        // at 1010), and even before it exists, while other regular groups still pass.
        QTest::newRow("the access group") << "agent" << qint64(1000) << "agent" << false;
        QTest::newRow("its gid by another name") << "alias" << qint64(1000) << "agent" << false;
        QTest::newRow("the access group, new") << "newagent" << qint64(1000) << "newagent" << false;
        QTest::newRow("another regular group") << "staff" << qint64(1000) << "agent" << true;
        // sudo matches the names of its rules without regard to case.
        for (const char *name : {"Sudo", "SUDO", "Wheel", "Admin", "Root"})
            QTest::newRow(name) << name << qint64(1000) << QString() << false;
        // The access name is compared without regard to case as well.
        QTest::newRow("the access group in other case") << "AGENT" << qint64(1000) << "agent" << false;
        // Not listed: no case collision with a listed group refuses it.
        QTest::newRow("the access group, new, in other case") << "NewAgent" << qint64(1000) << "newagent" << false;
        // A name that differs only in case from a listed group is refused. So USERS is refused for
        // the system users, Users though its own line has the regular gid 1030, and Staff though
        // staff itself passes.
        QTest::newRow("a system group in other case") << "USERS" << qint64(1000) << QString() << false;
        QTest::newRow("listed beside a system group of its name") << "Users" << qint64(1000) << QString() << false;
        QTest::newRow("a new spelling of a regular group") << "Staff" << qint64(1000) << QString() << false;
    }
    void groupRule()
    {
        QFETCH(QString, group);
        QFETCH(qint64, firstGid);
        QFETCH(QString, access);
        QFETCH(bool, given);
        const QByteArray text = "root:x:0:\ntoor:x:0:\ndisk:x:6:\nusers:x:100:\nstaff:x:1003:a\nnogroup:x:65534:\n"
                                "late:x:70001:\nodd:x:12a:\ntwice:x:50:\ntwice:x:1050:\nadmin:x:1020:\n"
                                "agent:x:1010:\nalias:x:1010:\nUsers:x:1030:\n";
        // An empty problem text means the group is given.
        QCOMPARE(EkGroupRule(text, firstGid, access).problem(group).isEmpty(), given);
    }

    // A new account's primary gid is judged as its groups are.
    void primaryGidRule_data()
    {
        // The same rule is applied to a bare gid. A regular gid passes even when no line holds it,
        // while 27, nogroup's 65534, the access group's 1010 and the 1020 of the group named Admin
        // are refused.
        QTest::addColumn<qint64>("gid");
        QTest::addColumn<bool>("given");
        QTest::newRow("regular") << qint64(1002) << true;
        QTest::newRow("unlisted regular") << qint64(1500) << true;
        QTest::newRow("system") << qint64(27) << false;
        QTest::newRow("nogroup") << qint64(65534) << false;
        QTest::newRow("the access group's") << qint64(1010) << false;
        QTest::newRow("an administrators' group's") << qint64(1020) << false;
    }
    void primaryGidRule()
    {
        QFETCH(qint64, gid);
        QFETCH(bool, given);
        const QByteArray text = "root:x:0:\nsudo:x:27:\neveryone:x:1002:\nagent:x:1010:\nAdmin:x:1020:\nnogroup:x:65534:\n";
        QCOMPARE(EkGroupRule(text, 1000, "agent").gidProblem(gid).isEmpty(), given);
    }

    // highestId finds the highest number in the third field of each line with at least minFields
    // fields, leaving out ids from skipLow through skipHigh, and gives -1 when nothing counts.
    void highestId_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<int>("minFields");
        QTest::addColumn<qint64>("skipLow");
        QTest::addColumn<qint64>("skipHigh");
        QTest::addColumn<qint64>("highest");
        // short has three fields, fewer than the four required, so its 99999 does not count.
        // nobody's 65534 falls within 60000 to 65535 and the blank line is skipped, leaving
        // alice's 1005.
        const QByteArray passwd = "root:x:0:0:root:/root:/bin/bash\n"
                                  "alice:x:1005:1002::/home/alice:/bin/sh\n"
                                  "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n"
                                  "short:x:99999\n"
                                  "\n";
        QTest::newRow("nobody not counted") << passwd << 4 << qint64(60000) << qint64(65535) << qint64(1005);
        QTest::newRow("empty file") << QByteArray() << 4 << qint64(60000) << qint64(65535) << qint64(-1);
        // A non-numeric id counts as 0, so the line still makes the result 0 rather than -1.
        QTest::newRow("no number counts as 0")
            << QByteArray("odd:x:abc:1::/:/bin/sh\n") << 4 << qint64(60000) << qint64(65535) << qint64(0);
        // skipLow is inclusive. With 60001 as the low end, 60000 still counts, while 60001 is
        // skipped and b's 1000 becomes the highest.
        QTest::newRow("group 60000 counts")
            << QByteArray("a:x:60000:\nb:x:1000:\n") << 3 << qint64(60001) << qint64(69999) << qint64(60000);
        QTest::newRow("group 60001 does not")
            << QByteArray("a:x:60001:\nb:x:1000:\n") << 3 << qint64(60001) << qint64(69999) << qint64(1000);
    }
    void highestId()
    {
        QFETCH(QByteArray, text);
        QFETCH(int, minFields);
        QFETCH(qint64, skipLow);
        QFETCH(qint64, skipHigh);
        QFETCH(qint64, highest);
        QCOMPARE(EkAccountFiles::highestId(text, minFields, skipLow, skipHigh), highest);
    }

    // primaryGid gives the gid text of the first line named exactly everyone. It gives 1002 when
    // there is no such line, when the name differs in case, or when its gid is empty or not a
    // number.
    void primaryGid_data()
    {
        QTest::addColumn<QByteArray>("group");
        QTest::addColumn<QString>("gid");
        QTest::newRow("everyone 1005") << QByteArray("root:x:0:\neveryone:x:1005:a,b\n") << "1005";
        QTest::newRow("no everyone") << QByteArray("root:x:0:\nstaff:x:50:\n") << "1002";
        QTest::newRow("case-sensitive") << QByteArray("Everyone:x:7:\n") << "1002";
        QTest::newRow("first line wins") << QByteArray("everyone:x:1010:\neveryone:x:1011:\n") << "1010";
        QTest::newRow("gid no number") << QByteArray("everyone:x:ab:\n") << "1002";
        QTest::newRow("gid empty") << QByteArray("everyone:x::\n") << "1002";
    }
    void primaryGid()
    {
        QFETCH(QByteArray, group);
        QFETCH(QString, gid);
        QCOMPARE(EkAccountFiles::primaryGid(group), gid);
    }

    // append adds a newline to text that lacks a final one before adding the lines. It adds
    // nothing when there are no lines, and never starts an empty file with a newline.
    void append_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QByteArray>("lines");
        QTest::addColumn<QByteArray>("result");
        QTest::newRow("ends with newline") << QByteArray("a\n") << QByteArray("b\n") << QByteArray("a\nb\n");
        QTest::newRow("no final newline") << QByteArray("a") << QByteArray("b\n") << QByteArray("a\nb\n");
        QTest::newRow("nothing to add: no blank line") << QByteArray("a\n") << QByteArray() << QByteArray("a\n");
        QTest::newRow("empty file") << QByteArray() << QByteArray("b\n") << QByteArray("b\n");
    }
    void append()
    {
        QFETCH(QByteArray, text);
        QFETCH(QByteArray, lines);
        QFETCH(QByteArray, result);
        QCOMPARE(EkAccountFiles::append(text, lines), result);
    }

    // addMembers appends each wanted member to its group's last field, after those already there,
    // and reports the wanted groups it found no line for. Lines of groups not wanted, such as
    // users with a,,a, come back unchanged.
    void addMembers_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QByteArray>("result");
        QTest::addColumn<QStringList>("missing");
        // Wanted: staff += alice, bob; dev += alice; new += bob.
        QTest::newRow("members appended, other lines untouched")
            << QByteArray("root:x:0:\nstaff:x:50:carol\nusers:x:100:a,,a\n")
            << QByteArray("root:x:0:\nstaff:x:50:carol,alice,bob\nusers:x:100:a,,a\n") << QStringList{"dev", "new"};
        // bob, already in staff, is not added again. dev has a line here, so only new is missing.
        QTest::newRow("a member listed once")
            << QByteArray("staff:x:50:bob\ndev:x:51:\n") << QByteArray("staff:x:50:bob,alice\ndev:x:51:alice\n")
            << QStringList{"new"};
        // An empty second field stays in place, so fields are counted by colons rather than by
        // non-empty parts.
        QTest::newRow("empty second field keeps its place")
            << QByteArray("staff::50:\n") << QByteArray("staff::50:alice,bob\n") << QStringList{"dev", "new"};
        // A three-field line is filled out to the field count before the members go in.
        QTest::newRow("three fields padded")
            << QByteArray("staff:x:50") << QByteArray("staff:x:50:alice,bob") << QStringList{"dev", "new"};
        // Only the first line of a repeated name is edited.
        QTest::newRow("first of two lines of one name")
            << QByteArray("staff:x:50:\nstaff:x:51:\n") << QByteArray("staff:x:50:alice,bob\nstaff:x:51:\n")
            << QStringList{"dev", "new"};
        // Blank lines and a one-field line are left as they are and do not hide the staff line
        // after them.
        QTest::newRow("blank lines and short lines kept")
            << QByteArray("\nbroken\n\nstaff:x:50:\n") << QByteArray("\nbroken\n\nstaff:x:50:alice,bob\n")
            << QStringList{"dev", "new"};
        // In gshadow lines the members are likewise the fourth field, after an empty
        // administrators field.
        QTest::newRow("gshadow style")
            << QByteArray("staff:!::carol\n") << QByteArray("staff:!::carol,alice,bob\n") << QStringList{"dev", "new"};
    }
    void addMembers()
    {
        QFETCH(QByteArray, text);
        QFETCH(QByteArray, result);
        QFETCH(QStringList, missing);
        // 4 is the field count, with the members in the fourth field. staff's wanted members
        // arrive in the order listed, alice before bob.
        const EkGroupMembers wanted{{"staff", {"alice", "bob"}}, {"dev", {"alice"}}, {"new", {"bob"}}};
        QStringList gotMissing;
        QCOMPARE(EkAccountFiles::addMembers(text, wanted, 4, &gotMissing), result);
        QCOMPARE(gotMissing, missing);
    }

    // Account names must be 1 to 32 bytes and ASCII only. In these rows they start with a letter
    // or underscore, allow $ only as the last of several characters, and contain no separators,
    // blanks or control characters.
    void names_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("good");
        QTest::newRow("plain") << "alice" << true;
        QTest::newRow("dot inside") << "john.smith" << true;
        QTest::newRow("underscore digits") << "user_01" << true;
        QTest::newRow("trailing dollar") << "pc01$" << true;
        QTest::newRow("non-ASCII") << QString::fromUtf8("jürgen") << false;
        // 32 characters pass and 33 fail.
        QTest::newRow("32 bytes") << QString(32, QLatin1Char('a')) << true;
        QTest::newRow("33 bytes") << QString(33, QLatin1Char('a')) << false;
        QTest::newRow("31 bytes + 2-byte char") << QString(31, QLatin1Char('a')) + QString::fromUtf8("ü") << false;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("dot") << "." << false;
        QTest::newRow("dot dot") << ".." << false;
        QTest::newRow("leading dash") << "-rf" << false;
        QTest::newRow("colon") << "a:b" << false;
        QTest::newRow("comma") << "a,b" << false;
        QTest::newRow("slash") << "a/b" << false;
        QTest::newRow("backslash") << "a\\b" << false;
        QTest::newRow("blank") << "a b" << false;
        QTest::newRow("tab") << "a\tb" << false;
        QTest::newRow("newline") << "a\nb" << false;
        // NUL, DEL and the no-break space are refused like the other blanks and controls.
        QTest::newRow("NUL") << QString("a") + QChar(0) + "b" << false;
        QTest::newRow("DEL") << QString("a") + QChar(0x7f) << false;
        QTest::newRow("no-break space") << QString("a") + QChar(0xa0) + "b" << false;
        // What the account tools read specially, and look-alikes.
        QTest::newRow("upper case") << "Alice" << true;
        QTest::newRow("underscore first") << "_svc" << true;
        QTest::newRow("dash inside") << "a-b" << true;
        // A leading + or - is refused in every form shown, and so is a leading digit, whether or
        // not the rest is digits.
        QTest::newRow("NIS plus") << "+" << false;
        QTest::newRow("NIS netgroup") << "+@nis" << false;
        QTest::newRow("NIS minus") << "-x" << false;
        QTest::newRow("all digits") << "0" << false;
        QTest::newRow("a uid") << "1000" << false;
        QTest::newRow("digit first") << "1abc" << false;
        QTest::newRow("dot first") << ".hidden" << false;
        QTest::newRow("dollar inside") << "a$b" << false;
        QTest::newRow("dollar alone") << "$" << false;
        // Invisible and look-alike characters are refused, so no name can pass for root or any
        // other ASCII name.
        QTest::newRow("zero-width space") << QString("root") + QChar(0x200b) << false;
        QTest::newRow("Cyrillic o") << QString::fromUtf8("r\u043e\u043et") << false;
        QTest::newRow("at sign") << "a@b" << false;
    }
    void names()
    {
        QFETCH(QString, name);
        QFETCH(bool, good);
        // Both checks must agree: the boolean test and an empty problem text.
        QCOMPARE(isAccountName(name), good);
        QCOMPARE(accountNameProblem(name).isEmpty(), good);
    }

    // A homes directory must be absolute, not / itself, and free of .. components and control
    // characters.
    void homesDir_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("good");
        QTest::newRow("absolute") << "/mnt/vg1/homes" << true;
        QTest::newRow("root") << "/" << false;
        // Only a whole .. component is refused; dots inside a name are fine.
        QTest::newRow("dots in a name") << "/mnt/a..b" << true;
        QTest::newRow("relative") << "homes" << false;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("dot dot") << "/mnt/../etc" << false;
        QTest::newRow("trailing dot dot") << "/mnt/.." << false;
        QTest::newRow("control character") << "/mnt/a\nb" << false;
        // The system's own trees, however the path is spelt.
        QTest::newRow("under /etc") << "/etc/nologin" << false;
        // Repeated slashes and . components are folded before the tree check, so //etc/./sudoers.d
        // still lands under /etc.
        QTest::newRow("doubled slash and dot") << "//etc/./sudoers.d" << false;
        // A trailing slash does not hide /etc itself.
        QTest::newRow("/etc itself") << "/etc/" << false;
        QTest::newRow("/usr/local") << "/usr/local/homes" << false;
        QTest::newRow("/lib64") << "/lib64/x" << false;
        QTest::newRow("/var/lib") << "/var/lib/homes" << false;
        QTest::newRow("/root") << "/root" << false;
        for (const char *tree : {"/proc", "/sys", "/dev", "/run", "/boot", "/bin", "/sbin", "/lib", "/libx32"})
            QTest::newRow(tree) << QString::fromLatin1(tree) + "/homes" << false;
        // The rest of /var, and the agent's own trees: a home named
        // "fcsan.json" would take the place of a target file.
        QTest::newRow("/var") << "/var/homes" << false;
        QTest::newRow("/var/home") << "/var/home" << false;
        QTest::newRow("/tolvik") << "/tolvik/etc/targetcli" << false;
        // Trees are matched by whole path components, so /various, /etcetera and /rootfs pass.
        QTest::newRow("a name that begins like /var") << "/various/homes" << true;
        QTest::newRow("a name that begins like a tree") << "/etcetera/homes" << true;
        QTest::newRow("/rootfs") << "/rootfs/homes" << true;
        // A . component outside the listed trees does no harm.
        QTest::newRow("dot inside") << "/mnt/./homes" << true;
    }
    void homesDir()
    {
        QFETCH(QString, path);
        QFETCH(bool, good);
        QCOMPARE(isHomesDir(path), good);
    }

    // Import passwords may be up to 256 bytes, and blanks, quotes, backslashes and other specials
    // are allowed. A newline, carriage return or NUL refuses them.
    void passwords_data()
    {
        QTest::addColumn<QString>("password");
        QTest::addColumn<bool>("good");
        QTest::newRow("specials") << "p@ss w$rd\\\"`'" << true;
        QTest::newRow("256 bytes") << QString(256, QLatin1Char('x')) << true;
        QTest::newRow("257 bytes") << QString(257, QLatin1Char('x')) << false;
        QTest::newRow("newline") << "a\nb" << false;
        QTest::newRow("carriage return") << "a\rb" << false;
        QTest::newRow("NUL") << QString("a") + QChar(0) << false;
    }
    void passwords()
    {
        QFETCH(QString, password);
        QFETCH(bool, good);
        QCOMPARE(isImportPassword(password), good);
    }

    // A user is refused for a bad name of its own or for a password that
    // cannot travel on one line; a group name that cannot be one is left
    // out of its user's list; the others pass as they are.
    void acceptedUsers_data()
    {
        // Each row is one user placed beside a fixed extra user, zed, whose object is empty.
        QTest::addColumn<QString>("name");
        QTest::addColumn<QJsonObject>("user");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<QJsonArray>("groups");  // as accepted
        // The password keeps its blanks as given.
        QTest::newRow("good") << "alice" << QJsonObject{{"pwd", " p w "}, {"groups", QJsonArray{"everyone", "a.b"}}} << true
                              << QJsonArray{"everyone", "a.b"};
        QTest::newRow("no password") << "alice" << QJsonObject{} << true << QJsonArray();
        QTest::newRow("bad name") << "al ice" << QJsonObject{{"pwd", "x"}} << false << QJsonArray();
        // Groups that fail the name rules, such as -g, 1000 and a b, are dropped while the user is
        // still accepted.
        QTest::newRow("bad groups left out") << "alice" << QJsonObject{{"groups", QJsonArray{"everyone", "-g", "1000", "a b", "staff"}}}
                                             << true << QJsonArray{"everyone", "staff"};
        QTest::newRow("password with a newline") << "alice" << QJsonObject{{"pwd", "a\nb"}} << false << QJsonArray();
        // 300 characters exceed the password limit, so the user is refused.
        QTest::newRow("password too long") << "alice" << QJsonObject{{"pwd", QString(300, 'x')}} << false << QJsonArray();
    }
    void acceptedUsers()
    {
        QFETCH(QString, name);
        QFETCH(QJsonObject, user);
        QFETCH(bool, accepted);
        QFETCH(QJsonArray, groups);
        QStringList refused;
        // zed is always present, to show that one user's refusal or filtering leaves the other
        // users as they were.
        const QJsonObject out = EkAccountSteps::acceptedUsers(QJsonObject{{name, user}, {"zed", QJsonObject{}}}, &refused);
        QCOMPARE(out.contains(name), accepted);
        QCOMPARE(out.value("zed"), QJsonValue(QJsonObject{}));
        // The expected object is the input with its groups replaced by the accepted list. Rows
        // with no groups compare the input unchanged.
        if (accepted && !groups.isEmpty())
            user.insert("groups", groups);
        if (accepted)
            QCOMPARE(out.value(name), QJsonValue(user));
        // A refused user adds exactly one entry, beginning with its name and a colon.
        QCOMPARE(refused.size(), accepted ? 0 : 1);
        if (!accepted)
            QVERIFY(refused.first().startsWith(name + ": "));
    }

    // parseGroups reads groups output of the form "user : g1 g2". It answers true only for a line
    // of the asked user with the spaced colon, and returns the groups without the user's own.
    void parseGroups_data()
    {
        QTest::addColumn<QString>("user");
        QTest::addColumn<QByteArray>("output");
        QTest::addColumn<bool>("answer");
        QTest::addColumn<QStringList>("groups");
        QTest::newRow("recorded") << "alice" << fixture("groups-user.txt") << true << QStringList{"everyone"};
        QTest::newRow("own group left out")
            << "alice" << QByteArray("alice : alice staff everyone\n") << true << QStringList{"staff", "everyone"};
        QTest::newRow("only the own group") << "alice" << QByteArray("alice : alice\n") << true << QStringList();
        QTest::newRow("another user") << "alice" << QByteArray("bob : bob staff\n") << false << QStringList();
        // Without blanks around the colon the line is not recognised.
        QTest::newRow("no colon part") << "alice" << QByteArray("alice: staff\n") << false << QStringList();
        QTest::newRow("nothing") << "alice" << QByteArray() << false << QStringList();
    }
    void parseGroups()
    {
        QFETCH(QString, user);
        QFETCH(QByteArray, output);
        QFETCH(bool, answer);
        QFETCH(QStringList, groups);
        // parsed starts with a stale entry, and every row expects it replaced, so the list ends
        // cleared even when the answer is false.
        QStringList parsed{"stale"};
        QCOMPARE(LinuxUser::parseGroups(user, output, parsed), answer);
        QCOMPARE(parsed, groups);
    }
};

// Gives the tests a main with a core application, so they run without a display.
QTEST_GUILESS_MAIN(TestAccountFiles)
#include "tst_ekaccountfiles.moc"
