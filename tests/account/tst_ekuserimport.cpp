// The account import against the real account files and tools: /etc and
// /home are overlays in a private mount namespace (the host's files never
// change), openssl, pwck, grpck, getent, id and su are the real ones, and
// smbpasswd is a stub on PATH that records what it got (slowly, so the
// progress can be watched) unless a test uses the real one.

#include "ekaccountfiles.h"
#include "appdata.h"
#include "hx2localserver.h"
#include "hx2logger.h"
#include "tsansuppressions.h"
#include "ekdesktopdatabase.h"
#include "ekuserimport.h"
#include "ekpasswordhash.h"
#include "privatemounts.h"
#include "sqlitefile.h"
#include "hx2error.h"
#include "testutil.h"

#include <QDate>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char kVector[] = "$6$Rw4$feDCD6M2AFaYovSSZKR4SIx1Bs6e8E.IKDp9xdquEC/.3/y/0bEVmMak.vGiWHEE/jSBLrchnnKa8PK7Oz7311";

void writeFile(const QString &path, const QByteArray &bytes, int mode = 0644)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
    f.close();
    QCOMPARE(::chmod(QFile::encodeName(path).constData(), static_cast<mode_t>(mode)), 0);
}

QJsonObject user(const QString &pwd, const QStringList &groups = QStringList())
{
    QJsonArray g;
    for (const QString &s : groups)
        g.append(s);
    return QJsonObject{{"pwd", pwd}, {"groups", g}, {"description", ""}};
}

// The /etc/gshadow that matches a /etc/group text: no password, the same members.
QByteArray gshadowOf(const QByteArray &group)
{
    QByteArray gshadow;
    for (const QByteArray &line : EkAccountFiles::lines(group))
        gshadow += line.left(line.indexOf(':')) + ":!::" + line.mid(line.lastIndexOf(':') + 1) + "\n";
    return gshadow;
}

QString lineOf(const QByteArray &text, const QString &name)
{
    for (const QByteArray &line : text.split('\n')) {
        if (line.startsWith(name.toUtf8() + ':'))
            return QString::fromUtf8(line);
    }
    return QString();
}

const QByteArray kPasswd = "root:x:0:0:root:/root:/bin/bash\n"
                           "daemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n"
                           "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n";
const QByteArray kGroup = "root:x:0:\nusers:x:100:\neveryone:x:1002:\nnogroup:x:65534:\n";
const QByteArray kShadow = "root:*:19000:0:99999:7:::\ndaemon:*:19000:0:99999:7:::\n";
const QByteArray kGshadow = "root:*::\nusers:*::\neveryone:!::\nnogroup:*::\n";

} // namespace

class TestEkUserImport : public QObject
{
    Q_OBJECT

    QTemporaryDir m_stubs;
    QByteArray m_path;
    QHash<QString, QByteArray> m_host;  // the host's account files as the suite found them

    QTemporaryDir m_desktop;  // the desktop account database and its key pair

    // The importer of the running test, which the next one waits for; the
    // suite's quit flag stays clear.
    std::atomic<bool> m_quit{false};
    // The group that lets its holders use the agent's socket ("localgroup"
    // of the configuration), held by a local server as the agent's is and
    // handed to the importer as the agent hands it (EkServices).
    HX2LocalServer m_channel;
    std::unique_ptr<EkUserImport> m_importer;
    EkUserImport &importer() { return *m_importer; }
    HX2Error importErr;

    QString stubLog(const char *name) const { return m_stubs.filePath(QString::fromLatin1(name)); }
    QString desktopDb() const { return EkDesktopDatabase::databasePath(); }

    // A fresh desktop database (the fixture's tables, then `seed`) and,
    // with `key`, the public half of the key pair beside it.
    void makeDesktop(const QByteArray &seed, bool key = true)
    {
        QFile::remove(desktopDb());
        QFile::remove(EkDesktopDatabase::keyPath());
        const ProgramRun made = runProgram("sqlite3", {desktopDb()}, fixture("desktop-config-schema.sql") + seed);
        QVERIFY2(made.code == 0 && made.err.isEmpty(), made.err.constData());
        if (key)
            QVERIFY(QFile::copy(m_desktop.filePath("public.pem"), EkDesktopDatabase::keyPath()));
    }

    // What the other component does with a PASSWORD: Base64 text, RSA
    // ciphertext, decrypted with the private key.
    QByteArray decrypt(const QString &base64)
    {
        const QString in = m_desktop.filePath("cipher.bin");
        QFile f(in);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return "(cannot write)";
        f.write(QByteArray::fromBase64(base64.toLatin1()));
        f.close();
        const ProgramRun r = runProgram("openssl", {"pkeyutl", "-decrypt", "-inkey", m_desktop.filePath("private.pem"), "-in", in});
        return r.code == 0 ? r.out : "(not decrypted) " + r.err;
    }

    QStringList rows(const QString &sql) const { return sqliteRows(desktopDb(), sql); }

    void setFiles(const QByteArray &passwd, const QByteArray &group, const QByteArray &shadow,
                  const QByteArray &gshadow = kGshadow)
    {
        writeFile("/etc/passwd", passwd, 0644);
        writeFile("/etc/group", group, 0644);
        writeFile("/etc/shadow", shadow, 0640);
        writeFile("/etc/gshadow", gshadow, 0640);
    }

    void useStubSmbpasswd(bool stub)
    {
        qputenv("PATH", stub ? m_stubs.path().toUtf8() + ':' + m_path : m_path);
    }

    // The real smbpasswd with a private Samba database in `samba`; its
    // passdb file is returned.
    QString useRealSamba(const QTemporaryDir &samba)
    {
        QDir().mkpath("/etc/samba");
        QByteArray conf = "[global]\n";
        for (const char *key : {"private dir", "lock directory", "state directory", "cache directory", "pid directory",
                                "ncalrpc dir", "binddns dir"})
            conf += QByteArray("  ") + key + " = " + samba.path().toUtf8() + "\n";
        conf += "  passdb backend = tdbsam:" + samba.path().toUtf8() + "/passdb.tdb\n";
        writeFile("/etc/samba/smb.conf", conf);
        useStubSmbpasswd(false);
        return samba.filePath("passdb.tdb");
    }

    void setAccessGroup(const QString &group) { m_channel.setPeerGroup(group); }

private slots:
    void initTestCase()
    {
        QVERIFY(m_stubs.isValid());
        for (const char *file : {"/etc/passwd", "/etc/group", "/etc/shadow", "/etc/gshadow"})
            m_host.insert(file, fileBytes(file));
        m_path = qgetenv("PATH");
        writeFile(m_stubs.filePath("smbpasswd"),
                  "#!/bin/sh\n"
                  "printf '%s\\n' \"$*\" >> " + stubLog("smbpasswd.args").toUtf8() + "\n"
                  "cat >> " + stubLog("smbpasswd.stdin").toUtf8() + "\n"
                  "sleep 0.2\n",
                  0755);
        useStubSmbpasswd(true);

        QVERIFY(m_desktop.isValid());
        EkDesktopDatabase::setDir(m_desktop.filePath("desktop"));
        QVERIFY(QDir().mkpath(m_desktop.filePath("desktop")));
        QCOMPARE(runProgram("openssl", {"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out",
                                 m_desktop.filePath("private.pem")}).code, 0);
        QCOMPARE(runProgram("openssl", {"pkey", "-in", m_desktop.filePath("private.pem"), "-pubout", "-out",
                                 m_desktop.filePath("public.pem")}).code, 0);
    }

    void init()
    {
        QFile::remove(stubLog("smbpasswd.args"));
        QFile::remove(stubLog("smbpasswd.stdin"));
        if (m_importer)
            QVERIFY(m_importer->waitIdle(30000));
        m_importer.reset(new EkUserImport(m_quit, [this] { return m_channel.peerGroup(); }));
    }

    // The known vectors, with the password on standard input; without a
    // salt each password gets its own.
    void hashes()
    {
        const QStringList h = EkPasswordHash::hash({"p@ss w$rd", QString::fromUtf8("pa ss$\"\\wörd")}, "Rw4");
        QCOMPARE(h.at(0), QString::fromLatin1(kVector));
        const QStringList recorded = EkPasswordHash::hash({QString::fromUtf8("pa ss$\"\\wörd")}, "Ab3dEf7h");
        QCOMPARE(recorded.at(0), QString::fromUtf8(fixture("openssl-passwd-6.txt")).trimmed());

        const QStringList fresh = EkPasswordHash::hash({"same", "same", "a\nb", ""});
        QCOMPARE(fresh.size(), 4);
        QVERIFY(fresh.at(0) != fresh.at(1));
        for (int i = 0; i < 2; ++i) {
            const QString salt = fresh.at(i).section('$', 2, 2);
            QCOMPARE(salt.size(), 16);
            QCOMPARE(EkPasswordHash::hash({"same"}, salt).at(0), fresh.at(i));
        }
        QVERIFY(fresh.at(2).isEmpty());  // cannot travel on one line
        QVERIFY(fresh.at(3).isEmpty());
    }

    // Many passwords: several runs, every hash in its place.
    void hashesInRuns()
    {
        QStringList pw;
        for (int i = 0; i < EkPasswordHash::kPerRun * 2 + 3; ++i)
            pw.append(QStringLiteral("pw%1").arg(i));
        const QStringList h = EkPasswordHash::hash(pw, "Rw4");
        QCOMPARE(h.size(), pw.size());
        for (int i : {0, EkPasswordHash::kPerRun, pw.size() - 1})
            QCOMPARE(h.at(i), EkPasswordHash::hash({pw.at(i)}, "Rw4").at(0));
    }

    void importUsers_data()
    {
        QTest::addColumn<QByteArray>("passwd");
        QTest::addColumn<QByteArray>("group");
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<QByteArray>("added");
        QTest::newRow("after 1005, nobody not counted")
            << kPasswd + "alice:x:1005:1002::/home/alice:/bin/sh\n" << kGroup << QStringList{"bob", "carol"}
            << QByteArray("bob:x:1006:1002::/home/bob:/bin/sh\ncarol:x:1007:1002::/home/carol:/bin/sh\n");
        QTest::newRow("59999 jumps to 70000")
            << kPasswd + "x:x:59999:1::/:/bin/sh\n" << kGroup << QStringList{"bob"}
            << QByteArray("bob:x:70000:1002::/home/bob:/bin/sh\n");
        QTest::newRow("everyone's gid") << kPasswd << QByteArray("everyone:x:1005:\n") << QStringList{"bob"}
                                        << QByteArray("bob:x:1000:1005::/home/bob:/bin/sh\n");
        QTest::newRow("no everyone: 1002") << kPasswd << QByteArray("root:x:0:\n") << QStringList{"bob"}
                                           << QByteArray("bob:x:1000:1002::/home/bob:/bin/sh\n");
        QTest::newRow("existing account and bad name skipped")
            << kPasswd << kGroup << QStringList{"root", "bad name", "-x", "bob"}
            << QByteArray("bob:x:1000:1002::/home/bob:/bin/sh\n");
        QTest::newRow("nothing counted: never uid 0")
            << QByteArray("only:x:60000:1::/:/bin/sh\n") << kGroup << QStringList{"bob"}
            << QByteArray("bob:x:1000:1002::/home/bob:/bin/sh\n");
        QTest::newRow("nothing new: file unchanged") << kPasswd << kGroup << QStringList{"root"} << QByteArray();
        QTest::newRow("after a system uid: the first regular one")
            << kPasswd + "sys:x:998:998::/:/usr/sbin/nologin\n" << kGroup << QStringList{"bob"}
            << QByteArray("bob:x:1000:1002::/home/bob:/bin/sh\n");
        QTest::newRow("a name in other letter case skipped")
            << kPasswd + "alice:x:1000:1002::/home/alice:/bin/sh\n" << kGroup << QStringList{"ALICE", "Alice", "bob"}
            << QByteArray("bob:x:1001:1002::/home/bob:/bin/sh\n");
        QTest::newRow("a name that a system group lists skipped")
            << kPasswd << kGroup + "sudo:x:27:ghost\n" << QStringList{"bob", "ghost"}
            << QByteArray("bob:x:1000:1002::/home/bob:/bin/sh\n");
    }
    // New lines are appended; every old line stays as it was, and the
    // file keeps its mode.
    void importUsers()
    {
        QFETCH(QByteArray, passwd);
        QFETCH(QByteArray, group);
        QFETCH(QStringList, names);
        QFETCH(QByteArray, added);
        setFiles(passwd, group, kShadow);
        QCOMPARE(::chmod("/etc/passwd", 0640), 0);
        QJsonObject batch;
        for (const QString &n : names)
            batch.insert(n, user("pw"));
        EkUserImport &importer = this->importer();
        importer.importUsers(batch);
        QCOMPARE(fileBytes("/etc/passwd"), passwd + added);
        struct stat st;
        QCOMPARE(::stat("/etc/passwd", &st), 0);
        QCOMPARE(int(st.st_mode & 07777), 0640);
        QCOMPARE(importer.accountNames(), EkAccountFiles::names(passwd, 4));
    }

    // Users join their groups; a new group named by two users gets one gid;
    // "everyone" is never created; /etc/gshadow follows.
    void importGroups()
    {
        setFiles(kPasswd + "alice:x:1000:1002::/home/alice:/bin/sh\nbob:x:1001:1002::/home/bob:/bin/sh\n",
                 "root:x:0:\nstaff:x:1001:carol\nnogroup:x:65534:\nhigh:x:60000:\n", kShadow, "root:*::\nstaff:*::carol\n");
        QJsonObject batch{{"alice", user("a", {"dev", "everyone", "staff"})},
                          {"bob", user("b", {"dev", "ops", "staff"})},
                          {"ghost", user("g", {"dev"})}};  // no account: not listed anywhere
        importer().importGroups2(batch);
        QCOMPARE(fileBytes("/etc/group"), QByteArray("root:x:0:\nstaff:x:1001:carol,alice,bob\nnogroup:x:65534:\nhigh:x:60000:\n"
                                                    "dev:x:70000:alice,bob\nops:x:70001:bob\n"));
        QCOMPARE(fileBytes("/etc/gshadow"), QByteArray("root:*::\nstaff:*::carol,alice,bob\ndev:!::alice,bob\nops:!::bob\n"));
    }

    // Entries only for users with an account and no entry yet; equal
    // passwords under one salt give equal hashes; an empty password locks;
    // Samba jobs follow for the written entries with a password.
    void importShadows()
    {
        setFiles(kPasswd + "alice:x:1000:1002::/home/alice:/bin/sh\nbob:x:1001:1002::/home/bob:/bin/sh\n"
                           "carol:x:1002:1002::/home/carol:/bin/sh\ndave:x:1003:1002::/home/dave:/bin/sh\n",
                 kGroup, kShadow + "bob:$6$old$hash:19000::::::\n");
        QJsonObject batch{{"alice", user(" p@ss w$rd ")}, {"bob", user("new")}, {"carol", user("p@ss w$rd")},
                          {"dave", user("")}, {"eve", user("x")}};
        EkUserImport &importer = this->importer();
        importer.importShadows(batch, "Rw4");
        QVERIFY(importer.waitIdle(30000));
        const QString days = QString::number(QDate(1970, 1, 1).daysTo(QDate::currentDate()));
        QCOMPARE(fileBytes("/etc/shadow"),
                 kShadow + "bob:$6$old$hash:19000::::::\n" + ("alice:" + QByteArray(kVector) + ":" + days.toUtf8() + "::::::\n")
                     + ("carol:" + QByteArray(kVector) + ":" + days.toUtf8() + "::::::\n")
                     + ("dave:!:" + days.toUtf8() + "::::::\n"));
        QCOMPARE(fileBytes(stubLog("smbpasswd.args")), QByteArray("-a alice -s\n-a carol -s\n"));
        QCOMPARE(fileBytes(stubLog("smbpasswd.stdin")), QByteArray("p@ss w$rd\np@ss w$rd\np@ss w$rd\np@ss w$rd\n"));
    }

    // One row per user with the fixed columns and the password encrypted
    // for the other component; a group keeps its earlier members and gains
    // the batch's, a user whose row the database refuses included; a
    // second import adds to the groups.
    void importDatabase()
    {
        makeDesktop("INSERT INTO ACCOUNT_USER (NAME, COMMENT) VALUES ('taken', 'theirs');\n"
                    "INSERT INTO ACCOUNT_GROUP (NAME, MEMBER, UPDATETIME) VALUES ('staff', '[\"old\"]', '2020-01-01');\n");
        const QString special = QString::fromUtf8("pa ss$\"\\`wörd");
        const QJsonObject batch{
            {"alice", QJsonObject{{"pwd", " " + special + " "}, {"groups", QJsonArray{"everyone", "staff"}},
                                  {"description", QString::fromUtf8("Älice")}}},
            {"bob", QJsonObject{{"pwd", ""}, {"groups", QJsonArray{"everyone"}}, {"description", 7}}},
            {"taken", user("pw", {"everyone", "staff"})},
            {"bad:name", user("pw", {"everyone"})}};
        EkUserImport &importer = this->importer();
        importer.importDatabase(batch, fileBytes(EkDesktopDatabase::keyPath()));

        const QString fixed = "|1000|100000000||0|0|0|0|0|0|0||1||";
        QCOMPARE(rows("SELECT NAME, COMMENT, GROUPS, UID, GID, SHELL, LASTCHANGED, MININUM, MAXINUM, WARN, INACTIVE,"
                      " EXPIRE, SYSTEM, UPDATETIME, USR_WebAccess, USR_Mobile, USR_Email FROM ACCOUNT_USER ORDER BY ID"),
                 (QStringList{"taken|theirs" + QString("|NULL").repeated(15),
                              QString::fromUtf8("alice|Älice|[\"everyone\",\"staff\"]") + fixed,
                              "bob||[\"everyone\"]" + fixed}));
        QCOMPARE(decrypt(rows("SELECT PASSWORD FROM ACCOUNT_USER WHERE NAME = 'alice'").value(0)), special.toUtf8());
        QCOMPARE(rows("SELECT PASSWORD FROM ACCOUNT_USER WHERE NAME IN ('bob', 'taken') ORDER BY ID"),
                 (QStringList{"NULL", ""}));
        QCOMPARE(rows("SELECT NAME, MEMBER, UPDATETIME > '2021' FROM ACCOUNT_GROUP ORDER BY NAME"),
                 (QStringList{"everyone|[\"alice\",\"bob\",\"taken\"]|1", "staff|[\"old\",\"alice\",\"taken\"]|1"}));

        importer.importDatabase(QJsonObject{{"carol", user("pw", {"everyone"})}}, QByteArray());
        QCOMPARE(rows("SELECT MEMBER FROM ACCOUNT_GROUP WHERE NAME = 'everyone'"),
                 QStringList{"[\"alice\",\"bob\",\"taken\",\"carol\"]"});
    }

    // Without a usable key the rows come without a password; without the
    // database nothing is written and no database is made.
    void importDatabaseWithout_data()
    {
        QTest::addColumn<bool>("database");
        QTest::addColumn<QByteArray>("key");
        QTest::newRow("no key") << true << QByteArray();
        QTest::newRow("no RSA key") << true << QByteArray("-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n");
        QTest::newRow("no database") << false << QByteArray();
    }
    void importDatabaseWithout()
    {
        QFETCH(bool, database);
        QFETCH(QByteArray, key);
        makeDesktop(QByteArray(), false);
        if (!database)
            QVERIFY(QFile::remove(desktopDb()));
        importer().importDatabase(QJsonObject{{"alice", user("pw", {"everyone"})}}, key);
        if (database)
            QCOMPARE(rows("SELECT NAME, PASSWORD FROM ACCOUNT_USER"), QStringList{"alice|"});
        else
            QVERIFY(!QFile::exists(desktopDb()));
    }

    // The user's Linux groups and its desktop rows follow the wanted list
    // (plus "everyone"), with the real groups, usermod and gpasswd; the own
    // group stays; a group without a row is set on the Linux side only; a
    // second identical change runs no tool.
    void userGroupsChange()
    {
        const QByteArray groups = "root:x:0:\nusers:x:100:\neveryone:x:1002:alice\nstaff:x:1003:alice\n"
                                  "old:x:1004:alice\nnew:x:1005:\nlinuxonly:x:1006:\nalice:x:1007:alice\n";
        const QByteArray gshadow = gshadowOf(groups);
        setFiles(kPasswd + "alice:x:1000:1002::/home/alice:/bin/sh\n", groups, kShadow + "alice:!:19000::::::\n", gshadow);
        makeDesktop("INSERT INTO ACCOUNT_USER (NAME, GROUPS) VALUES ('alice', '[\"everyone\",\"old\",\"staff\"]');\n"
                    "INSERT INTO ACCOUNT_GROUP (NAME, MEMBER) VALUES ('everyone', '[\"alice\",\"x\"]'), ('staff', '[\"alice\"]'),"
                    " ('old', '[\"alice\"]'), ('new', '[\"y\"]'), ('dbonly', '[\"alice\"]'), ('broken', 'not json');\n");
        auto linuxGroups = [] {
            QStringList g = QString::fromUtf8(runProgram("id", {"-nG", "alice"}).out).trimmed().split(' ');
            g.sort();
            return g;
        };
        EkUserImport &importer = this->importer();
        for (int round = 0; round < 2; ++round) {
            struct stat before;
            QCOMPARE(::stat("/etc/group", &before), 0);
            HX2Error err;
            QVERIFY2(importer.userGroupsChange("alice", {"new", "linuxonly", "staff", "new"}, err), qPrintable(err.errmsg()));
            QCOMPARE(linuxGroups(), (QStringList{"alice", "everyone", "linuxonly", "new", "staff"}));
            QCOMPARE(rows("SELECT NAME, MEMBER FROM ACCOUNT_GROUP ORDER BY ID"),
                     (QStringList{"everyone|[\"alice\",\"x\"]", "staff|[\"alice\"]", "old|[]", "new|[\"y\",\"alice\"]",
                                  "dbonly|[]", "broken|not json"}));
            QCOMPARE(rows("SELECT GROUPS FROM ACCOUNT_USER"), QStringList{"[\"everyone\",\"new\",\"staff\"]"});
            if (round == 1) {
                struct stat after;
                QCOMPARE(::stat("/etc/group", &after), 0);
                QCOMPARE(after.st_ino, before.st_ino);  // no tool rewrote it
            }
        }

        HX2Error err;
        QVERIFY(importer.userGroupsChange("alice", {}, err));
        QCOMPARE(linuxGroups(), (QStringList{"alice", "everyone"}));
        QCOMPARE(rows("SELECT GROUPS FROM ACCOUNT_USER"), QStringList{"[\"everyone\"]"});
        QCOMPARE(rows("SELECT MEMBER FROM ACCOUNT_GROUP WHERE NAME IN ('staff', 'new') ORDER BY ID"),
                 (QStringList{"[]", "[\"y\"]"}));

        // A group Linux does not know: usermod fails and says so; the rest is done.
        QVERIFY(!importer.userGroupsChange("alice", {"staff", "nosuch"}, err));
        QCOMPARE(err.errcode(), 9999);
        QVERIFY2(err.errmsg().startsWith("usermod"), qPrintable(err.errmsg()));
        QCOMPARE(linuxGroups(), (QStringList{"alice", "everyone", "staff"}));
        QCOMPARE(rows("SELECT GROUPS FROM ACCOUNT_USER"), (QStringList{"[\"everyone\",\"staff\"]"}));
    }

    // Refused before anything changes: bad names, a user that is no regular
    // account (unknown, or a system account by its uid), a group that is a
    // system group or grants access to the agent, no desktop database.
    void userGroupsChangeRefused_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QStringList>("groups");
        QTest::addColumn<bool>("database");
        QTest::addColumn<QString>("access");
        QTest::addColumn<int>("code");
        QTest::addColumn<QByteArray>("extraGroup");    // lines after the suite's /etc/group
        QTest::addColumn<QByteArray>("extraGshadow");  // and /etc/gshadow
        QTest::addColumn<QString>("logged");           // what the log says, when it is checked
        const QByteArray no;
        QTest::newRow("bad user name") << "a b" << QStringList{"staff"} << true << QString() << 9995 << no << no << QString();
        QTest::newRow("bad group name") << "alice" << QStringList{"staff,old"} << true << QString() << 9995 << no << no << QString();
        QTest::newRow("option-like group") << "alice" << QStringList{"-G"} << true << QString() << 9995 << no << no << QString();
        QTest::newRow("unknown user") << "ghost" << QStringList{"staff"} << true << QString() << 9995 << no << no << QString();
        QTest::newRow("no desktop database") << "alice" << QStringList() << false << QString() << 9999 << no << no << QString();
        QTest::newRow("system group") << "alice" << QStringList{"staff", "sudo"} << true << QString() << 9995 << no << no << QString();
        QTest::newRow("gid 0") << "alice" << QStringList{"root"} << true << QString() << 9995 << no << no << QString();
        QTest::newRow("the access group") << "alice" << QStringList{"staff"} << true << "staff" << 9995 << no << no << QString();
        QTest::newRow("system account") << "daemon" << QStringList{"staff"} << true << QString() << 9995 << no << no << QString();
        QTest::newRow("nobody") << "nobody" << QStringList{"staff"} << true << QString() << 9995 << no << no << QString();
        QTest::newRow("a gid for a name") << "alice" << QStringList{"27"} << true << QString() << 9995 << no << no << QString();
        // Refused by their gid alone: the names are regular ones.
        QTest::newRow("users, gid 100") << "alice" << QStringList{"users"} << true << QString() << 9995 << no << no << QString();
        QTest::newRow("nogroup, gid 65534") << "alice" << QStringList{"nogroup"} << true << QString() << 9995 << no << no << QString();
        // sudo takes "Sudo" for sudo: a listed group of that name is refused.
        QTest::newRow("an administrators' group in other case")
            << "alice" << QStringList{"Sudo"} << true << QString() << 9995 << no << no << QString();
        QTest::newRow("the access group in other case") << "alice" << QStringList{"STAFF"} << true << "staff" << 9995
                                                        << no << no << QString();
        // The access group need not exist to be refused in any case.
        QTest::newRow("the access group, absent, in other case")
            << "alice" << QStringList{"staff", "EkAgents"} << true << "ekagents" << 9995 << no << no << QString();
        // A user that a refused group lists is managed by whoever gave it
        // that group, not by this command: nothing changes, and the log
        // says why.
        const QString listed = "groups of \"alice\" not changed: the group \"%1\" lists that name";
        QTest::newRow("listed by a system group") << "alice" << QStringList{"staff"} << true << QString() << 9995
                                                  << QByteArray("disk:x:6:alice\n") << QByteArray("disk:!::alice\n")
                                                  << listed.arg("disk");
        QTest::newRow("listed by the access group")
            << "alice" << QStringList{"staff"} << true << "eklocal" << 9995 << QByteArray("eklocal:x:4242:zed,alice\n")
            << QByteArray("eklocal:!::zed,alice\n") << listed.arg("eklocal");
        QTest::newRow("a member in /etc/gshadow only") << "alice" << QStringList{"staff"} << true << QString() << 9995
                                                       << QByteArray("disk:x:6:\n") << QByteArray("disk:!::alice\n")
                                                       << listed.arg("disk");
        QTest::newRow("an administrator in /etc/gshadow") << "alice" << QStringList{"staff"} << true << QString() << 9995
                                                          << QByteArray("disk:x:6:\n") << QByteArray("disk:!:alice:\n")
                                                          << listed.arg("disk");
    }
    void userGroupsChangeRefused()
    {
        QFETCH(QString, name);
        QFETCH(QStringList, groups);
        QFETCH(bool, database);
        QFETCH(QString, access);
        QFETCH(int, code);
        QFETCH(QByteArray, extraGroup);
        QFETCH(QByteArray, extraGshadow);
        QFETCH(QString, logged);
        const QByteArray group = kGroup + "sudo:x:27:\nstaff:x:1003:alice\nSudo:x:4247:\n" + extraGroup;
        const QByteArray gshadow = kGshadow + "sudo:*::\nstaff:!::alice\nSudo:!::\n" + extraGshadow;
        setFiles(kPasswd + "alice:x:1000:1002::/home/alice:/bin/sh\n", group, kShadow, gshadow);
        makeDesktop("INSERT INTO ACCOUNT_GROUP (NAME, MEMBER) VALUES ('staff', '[\"alice\"]'), ('everyone', '[]');\n");
        if (!database)
            QVERIFY(QFile::remove(desktopDb()));
        QTemporaryDir logDir;
        QVERIFY(logDir.isValid());
        setAccessGroup(access);
        HX2Error err;
        bool changed = true;
        {
            HX2Logger logger;
            logger.setImmediate(true);
            logger.setFilePath(logDir.filePath("agent.log"));
            changed = importer().userGroupsChange(name, groups, err);
        }
        setAccessGroup(QString());
        QVERIFY(!changed);
        QCOMPARE(err.errcode(), code);
        QVERIFY(!err.errmsg().isEmpty());
        QCOMPARE(fileBytes("/etc/group"), group);
        QCOMPARE(fileBytes("/etc/gshadow"), gshadow);
        const QByteArray log = fileBytes(logDir.filePath("agent.log"));
        QVERIFY2(log.contains(logged.toUtf8()), log.constData());
        if (database)
            QCOMPARE(rows("SELECT NAME, MEMBER FROM ACCOUNT_GROUP ORDER BY ID"), (QStringList{"staff|[\"alice\"]", "everyone|[]"}));
    }

    // The desktop database follows what Linux did: a membership whose tool
    // failed keeps its row and its place in GROUPS as they were.  Here
    // "administrators" exists only in the database (usermod fails) and
    // alice's primary group "old" is no listing that gpasswd could remove;
    // the other differences are made on both sides.
    void userGroupsChangeFailedLeavesDatabase()
    {
        const QByteArray group = kGroup + "staff:x:1003:\nold:x:1004:\n";
        setFiles(kPasswd + "alice:x:1000:1004::/home/alice:/bin/sh\n", group, kShadow + "alice:!:19000::::::\n",
                 gshadowOf(group));
        makeDesktop("INSERT INTO ACCOUNT_USER (NAME, GROUPS) VALUES ('alice', '[\"everyone\",\"old\"]');\n"
                    "INSERT INTO ACCOUNT_GROUP (NAME, MEMBER) VALUES ('everyone', '[]'), ('staff', '[]'),"
                    " ('old', '[\"alice\"]'), ('administrators', '[\"x\"]');\n");
        HX2Error err;
        QVERIFY(!importer().userGroupsChange("alice", {"administrators", "staff"}, err));
        QCOMPARE(err.errcode(), 9999);
        QStringList now = QString::fromUtf8(runProgram("id", {"-nG", "alice"}).out).trimmed().split(' ');
        now.sort();
        QCOMPARE(now, (QStringList{"everyone", "old", "staff"}));
        QCOMPARE(rows("SELECT NAME, MEMBER FROM ACCOUNT_GROUP ORDER BY ID"),
                 (QStringList{"everyone|[\"alice\"]", "staff|[\"alice\"]", "old|[\"alice\"]", "administrators|[\"x\"]"}));
        QCOMPARE(rows("SELECT GROUPS FROM ACCOUNT_USER"), QStringList{"[\"everyone\",\"old\",\"staff\"]"});
    }

    // A change never takes a user out of a system group or the access
    // group either: those memberships are not the import's to manage.  (A
    // user that such a group lists is refused outright; here the
    // membership is the user's primary gid.)
    void userGroupsChangeKeepsSystemGroups_data()
    {
        QTest::addColumn<QByteArray>("gid");
        QTest::addColumn<QString>("kept");
        QTest::newRow("a system group") << QByteArray("100") << "users";
        QTest::newRow("the access group") << QByteArray("1004") << "agent";
        QTest::newRow("an administrators' name") << QByteArray("1020") << "Admin";
    }
    void userGroupsChangeKeepsSystemGroups()
    {
        QFETCH(QByteArray, gid);
        QFETCH(QString, kept);
        const QByteArray group = kGroup + "staff:x:1003:alice\nagent:x:1004:\nAdmin:x:1020:\n";
        const QByteArray gshadow = gshadowOf(group);
        setFiles(kPasswd + "alice:x:1000:" + gid + "::/home/alice:/bin/sh\n", group, kShadow + "alice:!:19000::::::\n", gshadow);
        makeDesktop("INSERT INTO ACCOUNT_USER (NAME) VALUES ('alice');\n"
                    "INSERT INTO ACCOUNT_GROUP (NAME, MEMBER) VALUES ('everyone', '[]'), ('staff', '[\"alice\"]');\n");
        setAccessGroup("agent");
        HX2Error err;
        const bool changed = importer().userGroupsChange("alice", {}, err);
        setAccessGroup(QString());
        QVERIFY2(changed, qPrintable(err.errmsg()));
        QStringList now = QString::fromUtf8(runProgram("id", {"-nG", "alice"}).out).trimmed().split(' ');
        now.sort();
        QStringList expected{kept, "everyone"};
        expected.sort();
        QCOMPARE(now, expected);
    }

    // On a machine without an "everyone" group the user's primary gid has
    // no name: `groups` lists it as a number and exits 1.  The change still
    // reads the named groups and goes on.
    void userGroupsChangeNamelessGid()
    {
        const QByteArray group = "root:x:0:\nusers:x:100:\nstaff:x:1003:\nold:x:1004:alice\n";
        const QByteArray gshadow = gshadowOf(group);
        setFiles(kPasswd + "alice:x:1000:1002::/home/alice:/bin/sh\n", group, kShadow + "alice:!:19000::::::\n", gshadow);
        makeDesktop("INSERT INTO ACCOUNT_USER (NAME) VALUES ('alice');\n"
                    "INSERT INTO ACCOUNT_GROUP (NAME, MEMBER) VALUES ('staff', '[]'), ('old', '[\"alice\"]');\n");
        QCOMPARE(runProgram("groups", {"alice"}).code, 1);
        HX2Error err;
        QVERIFY2(importer().userGroupsChange("alice", {"staff"}, err), qPrintable(err.errmsg()));
        QCOMPARE(runProgram("id", {"-nG", "alice"}).out, QByteArray("1002 staff\n"));
        QCOMPARE(rows("SELECT NAME, MEMBER FROM ACCOUNT_GROUP ORDER BY ID"), (QStringList{"staff|[\"alice\"]", "old|[]"}));
        QCOMPARE(rows("SELECT GROUPS FROM ACCOUNT_USER"), QStringList{"[\"staff\"]"});
    }

    // The whole import through importing(): the real checkers find nothing
    // new, the accounts work, refused and existing users reach no file, and
    // the progress runs up to the total and back to (0, 0).
    void importing()
    {
        // Start from the host's own files plus the appliance's "everyone".
        setFiles(m_host.value("/etc/passwd"), m_host.value("/etc/group") + "everyone:x:1002:\n",
                 m_host.value("/etc/shadow"), m_host.value("/etc/gshadow") + "everyone:!::\n");
        makeDesktop(QByteArray());
        const ProgramRun pwckBefore = runProgram("pwck", {"-r"});
        const ProgramRun grpckBefore = runProgram("grpck", {"-r"});
        const QByteArray rootBefore = lineOf(fileBytes("/etc/passwd"), "root").toUtf8()
                                      + lineOf(fileBytes("/etc/shadow"), "root").toUtf8();
        const QString special = QStringLiteral("q\\\"$`'x");
        QJsonObject batch{{"alice", user("p@ss w$rd", {"everyone", "team1"})},
                          {"john.smith", user(special, {"everyone", "team1", "team2", "users"})},
                          {"nopw", user("", {"everyone", "team2"})},
                          {"bad:name", user("x", {"everyone"})},
                          {"badgroup", user("x", {"1000", "a,b", "everyone", "team2"})},
                          {"root", user("owned", {"everyone", "team1"})}};
        EkUserImport &importer = this->importer();
        QVERIFY(importer.importing(importErr, batch, "/home"));
        int max = 0, pos = 0;
        importer.imported(max, pos);
        QCOMPARE(max, 6);
        QVERIFY(pos < max);
        QVERIFY(importer.waitIdle(60000));
        importer.imported(max, pos);
        QCOMPARE(max, 0);
        QCOMPARE(pos, 0);

        const ProgramRun pwck = runProgram("pwck", {"-r"});
        QCOMPARE(pwck.out + pwck.err, pwckBefore.out + pwckBefore.err);
        QCOMPARE(pwck.code, pwckBefore.code);
        const ProgramRun grpck = runProgram("grpck", {"-r"});
        QCOMPARE(grpck.out + grpck.err, grpckBefore.out + grpckBefore.err);
        QVERIFY2(grpck.code == 0, grpck.out + grpck.err);

        const ProgramRun id = runProgram("id", {"john.smith"});
        QCOMPARE(id.code, 0);
        for (const char *g : {"(everyone)", "(team1)", "(team2)"})
            QVERIFY2(id.out.contains(g), id.out.constData());
        QVERIFY2(!id.out.contains("(users)"), id.out.constData());  // a system group: never given
        const ProgramRun getent = runProgram("getent", {"passwd", "alice"});
        QVERIFY(getent.out.startsWith("alice:x:"));
        QVERIFY(getent.out.endsWith(":1002::/home/alice:/bin/sh\n"));
        QVERIFY(QFileInfo("/home/john.smith").isDir());
        const ProgramRun su = runProgram("su", {"-s", "/bin/sh", "alice", "-c", "id -un"});
        QCOMPARE(su.out, QByteArray("alice\n"));

        // The stored hash is the password's, under its own salt: openssl's
        // SHA-512 crypt, given the password as an argument, computes the same.
        for (const QStringList &account : {QStringList{"alice", "p@ss w$rd"}, QStringList{"john.smith", special}}) {
            const QString hash = lineOf(fileBytes("/etc/shadow"), account.at(0)).section(':', 1, 1);
            const ProgramRun judge = runProgram("openssl", {"passwd", "-6", "-salt", hash.section('$', 2, 2), account.at(1)});
            QCOMPARE(judge.code, 0);
            QCOMPARE(QString::fromUtf8(judge.out).trimmed(), hash);
        }
        QCOMPARE(lineOf(fileBytes("/etc/shadow"), "nopw").section(':', 1, 1), QString("!"));

        const QByteArray rootAfter = lineOf(fileBytes("/etc/passwd"), "root").toUtf8()
                                     + lineOf(fileBytes("/etc/shadow"), "root").toUtf8();
        QCOMPARE(rootAfter, rootBefore);
        for (const char *file : {"/etc/passwd", "/etc/group", "/etc/shadow", "/etc/gshadow"}) {
            const QByteArray text = fileBytes(file);
            QVERIFY2(!text.contains("bad:name") && !text.contains("a,b:") && !text.contains("\n1000:"), file);
        }
        // A group name that cannot be one is left out; its user comes with
        // the others.
        QVERIFY(QFileInfo("/home/badgroup").isDir());
        QCOMPARE(runProgram("id", {"-nG", "badgroup"}).out, QByteArray("everyone team2\n"));
        // Each hash has a salt of its own, of the full 16 characters.
        QStringList salts;
        for (const char *name : {"alice", "john.smith", "badgroup"})
            salts.append(lineOf(fileBytes("/etc/shadow"), name).section(':', 1, 1).section('$', 2, 2));
        QCOMPARE(salts.removeDuplicates(), 0);
        for (const QString &salt : salts)
            QCOMPARE(salt.size(), 16);
        // The desktop database lists the new users only, with their passwords.
        QCOMPARE(rows("SELECT NAME, GROUPS FROM ACCOUNT_USER ORDER BY NAME"),
                 (QStringList{"alice|[\"everyone\",\"team1\"]", "badgroup|[\"everyone\",\"team2\"]",
                              "john.smith|[\"everyone\",\"team1\",\"team2\"]", "nopw|[\"everyone\",\"team2\"]"}));
        QCOMPARE(decrypt(rows("SELECT PASSWORD FROM ACCOUNT_USER WHERE NAME = 'john.smith'").value(0)), special.toUtf8());
        QCOMPARE(rows("SELECT MEMBER FROM ACCOUNT_GROUP WHERE NAME = 'everyone'"),
                 QStringList{"[\"alice\",\"badgroup\",\"john.smith\",\"nopw\"]"});
        QCOMPARE(fileBytes(stubLog("smbpasswd.args")), QByteArray("-a alice -s\n-a badgroup -s\n-a john.smith -s\n"));
        QCOMPARE(fileBytes(stubLog("smbpasswd.stdin")),
                 "p@ss w$rd\np@ss w$rd\nx\nx\n" + special.toUtf8() + "\n" + special.toUtf8() + "\n");
    }

    // A second import while one runs waits for it: no uid twice, every
    // user once, and the progress covers both.
    void secondImportWaits()
    {
        setFiles(kPasswd, kGroup, kShadow);
        QJsonObject first, second;
        for (int i = 0; i < 5; ++i) {
            first.insert(QStringLiteral("a%1").arg(i), user("pw", {"everyone", "g1"}));
            second.insert(QStringLiteral("b%1").arg(i), user("pw", {"everyone", "g1"}));
        }
        second.insert("a0", user("pw"));
        EkUserImport &importer = this->importer();
        QVERIFY(importer.importing(importErr, first, QString()));
        QVERIFY(importer.importing(importErr, second, QString()));
        int max = 0, pos = 0;
        importer.imported(max, pos);
        QCOMPARE(max, 11);
        QVERIFY(importer.waitIdle(60000));
        const QList<QByteArray> lines = EkAccountFiles::lines(fileBytes("/etc/passwd"));
        QCOMPARE(lines.size(), 3 + 10);
        QSet<QString> uids;
        for (const QByteArray &l : lines)
            uids.insert(EkAccountFiles::fields(l).at(2));
        QCOMPARE(uids.size(), 13);
        QCOMPARE(lineOf(fileBytes("/etc/group"), "g1").count(','), 9);
        QCOMPARE(fileBytes(stubLog("smbpasswd.args")).count('\n'), 10);
    }

    // The real smbpasswd against a private Samba directory.  Samba does
    // not tell "SambaUser" from "sambauser": an import of the one beside
    // the other leaves the entry as it was.
    void realSmbpasswd()
    {
        QTemporaryDir samba;
        QVERIFY(samba.isValid());
        setFiles(kPasswd, kGroup, kShadow);
        const QString passdb = useRealSamba(samba);
        EkUserImport &importer = this->importer();
        QVERIFY(importer.importing(importErr, QJsonObject{{"sambauser", user("s3cret \\$`")}}, QString()));
        bool idle = importer.waitIdle(60000);
        const QByteArray before = fileBytes(passdb);
        QVERIFY(importer.importing(importErr, QJsonObject{{"SambaUser", user("taken over")}}, QString()));
        idle = importer.waitIdle(60000) && idle;
        useStubSmbpasswd(true);
        QVERIFY(idle);
        QVERIFY(before.contains("USER_sambauser"));
        QCOMPARE(fileBytes(passdb), before);
        QVERIFY(lineOf(fileBytes("/etc/passwd"), "SambaUser").isEmpty());
    }

    // An import puts a user into regular groups only: never a system group
    // (below the first regular gid that /etc/login.defs gives, or within
    // 60000-65535), never gid 0, never the agent's access group or a group
    // of its gid, never a group named as an administrators' group.  The
    // refused groups are left out; the rest of the user's import goes on,
    // and the desktop database lists only the groups given.
    void groupsRefused_data()
    {
        QTest::addColumn<QByteArray>("loginDefs");
        QTest::addColumn<QString>("access");
        QTest::addColumn<QStringList>("groups");
        QTest::addColumn<QStringList>("gained");
        QTest::newRow("system groups")
            << QByteArray() << QString()
            << QStringList{"adm", "disk", "nogroup", "office", "root", "shadow", "sudo", "team", "users"}
            << QStringList{"office", "team"};
        QTest::newRow("administrators' names") << QByteArray() << QString()
                                               << QStringList{"admin", "team", "wheel"} << QStringList{"team"};
        QTest::newRow("the access group and its gid")
            << QByteArray() << "eklocal" << QStringList{"ekalias", "eklocal", "office"} << QStringList{"office"};
        // An access group that /etc/group does not list, asked for in
        // another letter case: no listed spelling refuses it.
        QTest::newRow("the access group, absent, in other case")
            << QByteArray() << "ekagents" << QStringList{"EkAgents", "office"} << QStringList{"office"};
        // sudo matches group names without regard to case: no such group
        // is made, and a new spelling of a listed group is not made either.
        QTest::newRow("administrators' names in other case")
            << QByteArray() << QString() << QStringList{"ADMIN", "Root", "SUDO", "Sudo", "Wheel", "team"}
            << QStringList{"team"};
        QTest::newRow("a listed group in other case")
            << QByteArray() << QString() << QStringList{"Office", "Users", "team"} << QStringList{"team"};
        QTest::newRow("SYS_GID_MAX of login.defs")
            << QByteArray("# local ids\nSYS_GID_MAX\t1005\nGID_MIN 500\n") << QString()
            << QStringList{"office", "team"} << QStringList{"team"};
    }
    void groupsRefused()
    {
        QFETCH(QByteArray, loginDefs);
        QFETCH(QString, access);
        QFETCH(QStringList, groups);
        QFETCH(QStringList, gained);
        const QByteArray system = "adm:x:4:\ndisk:x:6:\nshadow:x:42:\nsudo:x:27:\n";
        // "everyone", the primary group, above every SYS_GID_MAX of the rows.
        QByteArray group = kGroup + system + "office:x:1003:\neklocal:x:1010:\nekalias:x:1010:\n";
        group.replace("everyone:x:1002:", "everyone:x:1100:");
        setFiles(kPasswd, group, kShadow, gshadowOf(group));
        writeFile("/etc/login.defs", loginDefs);
        setAccessGroup(access);
        makeDesktop(QByteArray());
        EkUserImport &importer = this->importer();
        QStringList asked = groups + QStringList{"everyone"};
        asked.sort();  // as user_importing hands them on
        QVERIFY(importer.importing(importErr, QJsonObject{{"evil", user("", asked)}}, QString()));
        const bool idle = importer.waitIdle(60000);
        setAccessGroup(QString());
        QVERIFY(idle);

        QVERIFY(!lineOf(fileBytes("/etc/passwd"), "evil").isEmpty());
        const QByteArray after = fileBytes("/etc/group");
        for (const QByteArray &line : EkAccountFiles::lines(after)) {
            const QStringList f = EkAccountFiles::fields(line);
            QCOMPARE(f.value(3).split(',').contains("evil"), gained.contains(f.at(0)));
        }
        // The refused groups' lines stay as they were.
        for (const QByteArray &line : EkAccountFiles::lines(group)) {
            if (!gained.contains(EkAccountFiles::fields(line).at(0)))
                QVERIFY2(after.contains(line + "\n"), line.constData());
        }
        QVERIFY(lineOf(after, "wheel").isEmpty());
        QVERIFY(lineOf(after, "admin").isEmpty());
        // A new group gets a regular gid.
        if (gained.contains("team"))
            QVERIFY(lineOf(after, "team").section(':', 2, 2).toInt() > 1010);
        QStringList listed = gained + QStringList{"everyone"};
        listed.sort();
        QCOMPARE(rows("SELECT GROUPS FROM ACCOUNT_USER WHERE NAME = 'evil'"),
                 QStringList{QString::fromUtf8(QJsonDocument(QJsonArray::fromStringList(listed)).toJson(QJsonDocument::Compact))});
        QFile::remove("/etc/login.defs");
    }

    // Every new account gets the primary gid of "everyone" (1002 without
    // it): when the group rule refuses that gid (a system gid, the agent's
    // access group's, an administrators' group's) no user of the batch is
    // imported, and the import still ends.
    void primaryGidRefused_data()
    {
        QTest::addColumn<QByteArray>("group");
        QTest::addColumn<QString>("access");
        QTest::addColumn<bool>("imported");
        QTest::newRow("everyone, regular") << QByteArray("root:x:0:\neveryone:x:1005:\n") << QString() << true;
        QTest::newRow("no everyone: 1002, the access group's")
            << QByteArray("root:x:0:\neklocal:x:1002:\n") << "eklocal" << false;
        QTest::newRow("everyone of a system gid") << QByteArray("root:x:0:\nsudo:x:27:\neveryone:x:27:\n") << QString() << false;
        QTest::newRow("everyone of an administrators' group's gid")
            << QByteArray("root:x:0:\nAdmin:x:1020:\neveryone:x:1020:\n") << QString() << false;
    }
    void primaryGidRefused()
    {
        QFETCH(QByteArray, group);
        QFETCH(QString, access);
        QFETCH(bool, imported);
        setFiles(kPasswd, group, kShadow, gshadowOf(group));
        QTemporaryDir homes;
        QVERIFY(homes.isValid());
        setAccessGroup(access);
        EkUserImport &importer = this->importer();
        const bool started = importer.importing(importErr, QJsonObject{{"pg1", user("pw", {"everyone", "team"})},
                                                                       {"pg2", user("pw")}},
                                                homes.path());
        const bool idle = importer.waitIdle(60000);
        setAccessGroup(QString());
        QVERIFY(started);
        QVERIFY(idle);
        int max = -1, pos = -1;
        importer.imported(max, pos);
        QCOMPARE(max, 0);
        QCOMPARE(pos, 0);
        QCOMPARE(!lineOf(fileBytes("/etc/passwd"), "pg1").isEmpty(), imported);
        if (imported)
            return;
        QCOMPARE(fileBytes("/etc/passwd"), kPasswd);
        QCOMPARE(fileBytes("/etc/group"), group);
        QCOMPARE(fileBytes("/etc/shadow"), kShadow);
        QVERIFY(QDir(homes.path()).isEmpty());
        QVERIFY(!QFile::exists(stubLog("smbpasswd.args")));
    }

    // A new name that equals an existing account's or another new one's
    // without regard to case is skipped and counted done, and no tool runs
    // for it: Samba's password database would take "Alice" for alice.
    void caseCollisions()
    {
        setFiles(kPasswd + "alice:x:1000:1002::/home/alice:/bin/sh\n", kGroup, kShadow + "alice:!:19000::::::\n");
        QTemporaryDir homes;
        QVERIFY(homes.isValid());
        const QByteArray passwd = fileBytes("/etc/passwd");
        EkUserImport &importer = this->importer();
        QVERIFY(importer.importing(importErr, QJsonObject{{"Alice", user("evil", {"everyone", "team"})},
                                       {"ROOT", user("evil")},
                                       {"bob", user("b")},
                                       {"BOB", user("B")},
                                       {"carol", user("c", {"everyone", "team"})},
                                       {"dave", user("d", {"TEAM", "everyone"})}},
                           homes.path()));
        int max = 0, pos = 0;
        importer.imported(max, pos);
        QCOMPARE(max, 6);
        QVERIFY(importer.waitIdle(60000));
        const QList<QByteArray> added = EkAccountFiles::lines(fileBytes("/etc/passwd").mid(passwd.size()));
        QCOMPARE(added.size(), 2);
        QVERIFY(added.first().startsWith("carol:x:"));
        QCOMPARE(fileBytes(stubLog("smbpasswd.args")), QByteArray("-a carol -s\n-a dave -s\n"));
        QCOMPARE(QDir(homes.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), (QStringList{"carol", "dave"}));
        // One new group per name whatever its spelling: the first one made.
        QCOMPARE(lineOf(fileBytes("/etc/group"), "team").section(':', 3), QString("carol"));
        QVERIFY(lineOf(fileBytes("/etc/group"), "TEAM").isEmpty());
        QCOMPARE(lineOf(fileBytes("/etc/shadow"), "alice"), QString("alice:!:19000::::::"));
    }

    // The desktop database's names count as the account files' do: a new
    // user equal to a database user but for case is skipped everywhere, a
    // group equal to a database group but for case is left out of its
    // user's groups, and the same spellings are taken as they are.
    void desktopCaseCollisions()
    {
        setFiles(kPasswd, kGroup, kShadow, gshadowOf(kGroup));
        makeDesktop("INSERT INTO ACCOUNT_USER (NAME) VALUES ('Dave');\n"
                    "INSERT INTO ACCOUNT_GROUP (NAME, MEMBER) VALUES ('everyone', '[]'), ('sales', '[\"Dave\"]');\n");
        QTemporaryDir homes;
        QVERIFY(homes.isValid());
        QTemporaryDir logDir;
        QVERIFY(logDir.isValid());
        bool idle = false;
        {
            HX2Logger logger;
            logger.setImmediate(true);
            logger.setFilePath(logDir.filePath("agent.log"));
            EkUserImport &importer = this->importer();
            QVERIFY(importer.importing(importErr, QJsonObject{{"dave", user("d", {"everyone", "sales"})},
                                                             {"erin", user("e", {"Sales", "everyone"})},
                                                             {"frank", user("f", {"everyone", "sales"})}},
                                       homes.path()));
            idle = importer.waitIdle(60000);
        }
        QVERIFY(idle);
        QVERIFY(lineOf(fileBytes("/etc/passwd"), "dave").isEmpty());
        QVERIFY(!QFileInfo::exists(homes.filePath("dave")));
        QCOMPARE(fileBytes(stubLog("smbpasswd.args")), QByteArray("-a erin -s\n-a frank -s\n"));
        QCOMPARE(runProgram("id", {"-nG", "erin"}).out, QByteArray("everyone\n"));
        QCOMPARE(runProgram("id", {"-nG", "frank"}).out, QByteArray("everyone sales\n"));
        QVERIFY(lineOf(fileBytes("/etc/group"), "Sales").isEmpty());
        QCOMPARE(rows("SELECT NAME, GROUPS FROM ACCOUNT_USER ORDER BY ID"),
                 (QStringList{"Dave|NULL", "erin|[\"everyone\"]", "frank|[\"everyone\",\"sales\"]"}));
        QCOMPARE(rows("SELECT NAME, MEMBER FROM ACCOUNT_GROUP ORDER BY ID"),
                 (QStringList{"everyone|[\"erin\",\"frank\"]", "sales|[\"Dave\",\"frank\"]"}));
        const QByteArray log = fileBytes(logDir.filePath("agent.log"));
        QVERIFY2(log.contains("user \"dave\" skipped: the desktop account database has the user \"Dave\""), log.constData());
        QVERIFY2(log.contains("group \"Sales\" left out for \"erin\": equals the desktop account database's group \"sales\" but for letter case"),
                 log.constData());
    }

    // A desktop database whose names cannot be read (here it lacks
    // ACCOUNT_USER) is left alone, as a missing one is: the new names
    // could not be judged against it.  The Linux side is imported.
    void desktopUnreadable()
    {
        setFiles(kPasswd, kGroup, kShadow, gshadowOf(kGroup));
        QFile::remove(desktopDb());
        QCOMPARE(runProgram("sqlite3", {desktopDb()}, "CREATE TABLE ACCOUNT_GROUP (ID INTEGER PRIMARY KEY AUTOINCREMENT,"
                                                      " NAME TEXT NOT NULL UNIQUE, MEMBER TEXT, UPDATETIME TEXT);").code, 0);
        const QByteArray before = fileBytes(desktopDb());
        EkUserImport &importer = this->importer();
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("the desktop account database cannot be read; the import leaves it alone"));
        QVERIFY(importer.importing(importErr, QJsonObject{{"amy", user("a", {"everyone", "team"})}}, QString()));
        QVERIFY(importer.waitIdle(60000));
        QCOMPARE(runProgram("id", {"-nG", "amy"}).out, QByteArray("everyone team\n"));
        QCOMPARE(rows("SELECT COUNT(*) FROM ACCOUNT_GROUP"), QStringList{"0"});
        QCOMPARE(fileBytes(desktopDb()), before);
    }

    // A name that a refused group already lists (a stale entry left by a
    // removed account or a hand edit) would hold that group's rights the
    // moment its account exists: such a name is not imported, the log says
    // why, and the real sudo knows no such user.  A group is judged line by
    // line, by its name and by the gid of the line that lists the name; in
    // /etc/gshadow its members and its administrators (who may add
    // themselves with gpasswd) count.
    void listedByRefusedGroup_data()
    {
        QTest::addColumn<QByteArray>("group");    // lines after kGroup
        QTest::addColumn<QByteArray>("gshadow");  // lines after gshadowOf(kGroup + group)
        QTest::addColumn<QString>("listedBy");    // empty: ghost is imported
        QTest::newRow("sudo and the access group") << QByteArray("sudo:x:27:ghost\neklocal:x:4242:ghost\n") << QByteArray()
                                                   << "sudo";
        QTest::newRow("the access group") << QByteArray("sudo:x:27:\neklocal:x:4242:zed,ghost\n") << QByteArray()
                                          << "eklocal";
        QTest::newRow("a group of the access group's gid")
            << QByteArray("sudo:x:27:\neklocal:x:4242:\nekalias:x:4242:ghost\n") << QByteArray() << "ekalias";
        QTest::newRow("a system gid") << QByteArray("disk:x:6:ghost\n") << QByteArray() << "disk";
        // The C library skips the blanks before a member name.
        QTest::newRow("after a blank") << QByteArray("disk:x:6:zed, ghost\n") << QByteArray() << "disk";
        QTest::newRow("an administrators' name in other case") << QByteArray("Admin:x:4300:ghost\n") << QByteArray() << "Admin";
        QTest::newRow("a second line of a regular name, a system gid")
            << QByteArray("team:x:4100:\nteam:x:27:ghost\n") << QByteArray() << "team";
        QTest::newRow("a member in /etc/gshadow only") << QByteArray("sudo:x:27:\n") << QByteArray("sudo:!::ghost\n")
                                                       << "sudo";
        QTest::newRow("an administrator in /etc/gshadow") << QByteArray("sudo:x:27:\n") << QByteArray("sudo:!:ghost:\n")
                                                          << "sudo";
        QTest::newRow("a regular group: imported") << QByteArray("sudo:x:27:\nteam:x:4100:ghost\n")
                                                   << QByteArray("sudo:!::\nteam:!:ghost:ghost\n") << QString();
        // Member names are matched as the C library matches them, exactly:
        // GHOST's listing gives ghost nothing.
        QTest::newRow("another name in other case: imported") << QByteArray("sudo:x:27:zed,GHOST\n")
                                                              << QByteArray("sudo:!:GHOST:GHOST\n") << QString();
    }
    void listedByRefusedGroup()
    {
        QFETCH(QByteArray, group);
        QFETCH(QByteArray, gshadow);
        QFETCH(QString, listedBy);
        const QByteArray groupText = kGroup + group;
        // The row's own /etc/gshadow lines take the place of those that
        // gshadowOf() would give their groups.
        const QStringList own = EkAccountFiles::names(gshadow, 2);
        QByteArray gshadowText = gshadow;
        for (const QByteArray &line : EkAccountFiles::lines(gshadowOf(groupText))) {
            if (!own.contains(EkAccountFiles::fields(line).at(0)))
                gshadowText += line + "\n";
        }
        setFiles(kPasswd, groupText, kShadow, gshadowText);
        QFile::remove(desktopDb());
        QTemporaryDir homes;
        QVERIFY(homes.isValid());
        QTemporaryDir logDir;
        QVERIFY(logDir.isValid());
        bool idle = false;
        {
            HX2Logger logger;
            logger.setImmediate(true);
            logger.setFilePath(logDir.filePath("agent.log"));
            setAccessGroup("eklocal");
            EkUserImport &importer = this->importer();
            QVERIFY(importer.importing(importErr, QJsonObject{{"ghost", user("pw", {"everyone"})}, {"carol", user("pw")}},
                                       homes.path()));
            idle = importer.waitIdle(60000);
            setAccessGroup(QString());
        }
        QVERIFY(idle);
        int max = -1, pos = -1;
        importer().imported(max, pos);
        QCOMPARE(max, 0);
        QCOMPARE(pos, 0);
        // The rest of the batch is imported either way.
        QVERIFY(!lineOf(fileBytes("/etc/passwd"), "carol").isEmpty());
        const ProgramRun sudo = runProgram("sudo", {"-l", "-U", "ghost"});
        QVERIFY2(!sudo.out.contains("(ALL : ALL) ALL"), sudo.out.constData());
        const QByteArray log = fileBytes(logDir.filePath("agent.log"));
        if (listedBy.isEmpty()) {
            QVERIFY(!lineOf(fileBytes("/etc/passwd"), "ghost").isEmpty());
            QVERIFY2(!runProgram("id", {"-nG", "ghost"}).out.contains("sudo"), sudo.out.constData());
            QVERIFY2(!log.contains("\"ghost\" not imported"), log.constData());
            return;
        }
        QCOMPARE(sudo.code, 1);
        QCOMPARE(sudo.err, QByteArray("sudo: unknown user ghost\n"));
        for (const char *file : {"/etc/passwd", "/etc/shadow"})
            QVERIFY2(lineOf(fileBytes(file), "ghost").isEmpty(), file);
        QVERIFY(!QFileInfo::exists(homes.filePath("ghost")));
        QCOMPARE(fileBytes(stubLog("smbpasswd.args")), QByteArray("-a carol -s\n"));
        const QByteArray why = "user \"ghost\" not imported: the group \"" + listedBy.toUtf8() + "\" lists that name";
        QVERIFY2(log.contains(why), log.constData());
    }

    // Home directories: the root is walked one component at a time without
    // following a symbolic link, missing components are made, and nothing
    // is made in the system's own trees or through a link or a file.
    void makeHomesDir_data()
    {
        QTest::addColumn<QString>("root");    // "@" stands for a scratch directory
        QTest::addColumn<bool>("made");       // root/u1 is made
        QTest::addColumn<QString>("absent");  // must not exist afterwards
        QTest::newRow("missing components made") << "@/a/b" << true << QString();
        QTest::newRow("doubled slash and dot") << "@//a/./b" << true << QString();
        QTest::newRow("link as the root") << "@/link" << false << "@/target/u1";
        QTest::newRow("link inside") << "@/link/homes" << false << "@/target/homes";
        QTest::newRow("file inside") << "@/file/homes" << false << QString();
        QTest::newRow("system tree") << "/etc/nologin" << false << "/etc/nologin";
        QTest::newRow("system tree, spelt oddly") << "//etc/./sudoers.d" << false << "/etc/sudoers.d/u1";
    }
    void makeHomesDir()
    {
        QFETCH(QString, root);
        QFETCH(bool, made);
        QFETCH(QString, absent);
        QTemporaryDir scratch;
        QVERIFY(scratch.isValid());
        QVERIFY(QDir().mkpath(scratch.filePath("target")));
        QCOMPARE(::symlink("target", QFile::encodeName(scratch.filePath("link")).constData()), 0);
        writeFile(scratch.filePath("file"), "x");
        root.replace('@', scratch.path());
        absent.replace('@', scratch.path());
        EkUserImport &importer = this->importer();
        importer.setHomeRoot(root);
        importer.makeHomesDir(QJsonObject{{"u1", user("")}});
        QCOMPARE(QFileInfo(root + "/u1").isDir(), made);
        if (!absent.isEmpty())
            QVERIFY2(!QFileInfo::exists(absent), qPrintable(absent));
        QVERIFY(QDir(scratch.filePath("target")).isEmpty());
    }

    // With the agent's quit flag set the writers stop before they write.
    void quitLeavesFilesAlone()
    {
        setFiles(kPasswd, kGroup, kShadow);
        AppData::creator();
        ::raise(SIGTERM);
        QTRY_VERIFY(AppData::creator()->quitting());
        EkUserImport importer(AppData::creator()->quitFlag());
        const QJsonObject batch{{"late", user("pw")}};
        importer.importUsers(batch);
        QCOMPARE(fileBytes("/etc/passwd"), kPasswd);
        setFiles(kPasswd + "late:x:1000:1002::/home/late:/bin/sh\n", kGroup, kShadow);
        importer.importShadows(batch, QString());
        QCOMPARE(fileBytes("/etc/shadow"), kShadow);
    }
};

EK_TEST_MAIN_PRIVATE_MOUNTS(TestEkUserImport, "/etc", "/home", "/var/log")
#include "tst_ekuserimport.moc"
