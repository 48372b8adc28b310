// The account commands through the running agent over its local socket,
// the agent in a private mount namespace whose /etc and /home are overlays
// holding account files of the test's own, with a /tolvik of its own (so
// that a desktop account database on this machine is neither read nor
// written) and an empty /var/log: an import polled to its end, with the
// real openssl and a slow smbpasswd stub that records its arguments, the
// socket's "localgroup" never given; a change of groups refused for a
// blank name and a system account and, without a desktop database,
// refused without touching a group; with the test's database, a change
// whose usermod fails leaves the database as it was and one that succeeds
// reaches it (the guest's scenarios change groups with the real tools).

#include "agentprocess.h"
#include "sqlitefile.h"
#include "testutil.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QtTest>

namespace {

QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A file the agent finds in an overlaid directory, put into its upper layer
// before the agent starts.
void writeUpper(const AgentProcess &agent, const QString &path, const QByteArray &bytes)
{
    const QString upper = agent.overlayUpper(QFileInfo(path).path());
    QVERIFY(QDir().mkpath(upper));
    QFile f(upper + "/" + QFileInfo(path).fileName());
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

} // namespace

class TestE2eAccount : public QObject
{
    Q_OBJECT

private slots:
    void importPolled()
    {
        const QString hostTolvik = treeListing("/tolvik");
        AgentProcess agent;
        agent.addStub("smbpasswd", "cat >/dev/null; sleep 0.3");
        QTemporaryDir tolvik;
        QVERIFY(tolvik.isValid());
        AgentProcess::Options o;
        o.privateMounts = true;
        o.overlays = QStringList{"/etc", "/home"};
        o.rootDirs = {{tolvik.path(), "tolvik"}};
        o.useStubs = true;
        // The group that may use the socket: no import gives it.
        o.config = QJsonObject{{"localgroup", "ekagents"}};
        // Account files of the test's own, so that whatever accounts this
        // machine has (an import an agent ran here earlier, say) the import
        // meets the same ones.
        writeUpper(agent, "/etc/passwd", "root:x:0:0:root:/root:/bin/bash\n"
                                         "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n");
        writeUpper(agent, "/etc/shadow", "root:*:19000:0:99999:7:::\nnobody:*:19000:0:99999:7:::\n");
        writeUpper(agent, "/etc/group", "root:x:0:\nstaff:x:50:\nusers:x:100:\nnogroup:x:65534:\nekagents:x:59001:\n");
        writeUpper(agent, "/etc/gshadow", "root:*::\nstaff:*::\nusers:*::\nnogroup:*::\nekagents:!::\n");
        QVERIFY(agent.start(o));

        QJsonObject users;
        for (const char *name : {"amy", "ben", "cy.d"})
            users.insert(name, QJsonObject{{"pwd", "pw"}, {"groups", "staff2,everyone,ekagents"}, {"description", "x"}});
        users.insert("bad/name", QJsonObject{{"pwd", "pw"}});
        const QJsonObject started = agent.call("user_importing", QJsonObject{{"users", users}, {"homesdir", "/home"}});
        QCOMPARE(started.value("err").toInt(-1), 0);

        // The progress moves up and returns to (0, 0) when the last Samba job is done.
        QSet<int> seen;
        QElapsedTimer timer;
        timer.start();
        for (;;) {
            const QJsonObject r = agent.call("user_imported");
            QCOMPARE(r.value("err").toInt(-1), 0);
            const QJsonObject p = r.value("results").toObject();
            if (p.value("max").toInt() == 0) {
                QCOMPARE(p.value("pos").toInt(), 0);
                break;
            }
            QCOMPARE(p.value("max").toInt(), 4);
            seen.insert(p.value("pos").toInt());
            QVERIFY(timer.elapsed() < 60000);
            QTest::qWait(50);
        }
        QVERIFY2(seen.size() >= 2, "the progress was never seen moving");
        QCOMPARE(agent.stubCalls("smbpasswd").size(), 3);
        QCOMPARE(agent.stubCalls("smbpasswd").first(), (QStringList{"smbpasswd", "-a", "amy", "-s"}));

        const QByteArray passwd = readFile(agent.overlayUpper("/etc") + "/passwd");
        for (const char *name : {"amy:x:", "ben:x:", "cy.d:x:"})
            QVERIFY(passwd.contains(name));
        QVERIFY(!passwd.contains("bad"));
        QVERIFY(readFile(agent.overlayUpper("/etc") + "/group").contains(":amy,ben,cy.d\n"));
        QVERIFY(readFile(agent.overlayUpper("/etc") + "/group").contains("\nekagents:x:59001:\n"));
        QVERIFY(QFileInfo(agent.overlayUpper("/home") + "/cy.d").isDir());
        QCOMPARE(agent.stop(), 0);
        QCOMPARE(treeListing("/tolvik"), hostTolvik);
    }

    void groupsChangeRefused()
    {
        const QString hostTolvik = treeListing("/tolvik");
        AgentProcess agent;
        agent.addStub("groups", "echo \"$1 : everyone\"");
        // A group that exists only in the desktop database is none of Linux's.
        agent.addStub("usermod", "if [ \"$3\" = administrators ]; then\n"
                                 "  echo \"usermod: group '$3' does not exist\" >&2; exit 6\n"
                                 "fi");
        agent.addStub("gpasswd", "exit 0");
        QTemporaryDir tolvik;
        QVERIFY(tolvik.isValid());
        AgentProcess::Options o;
        o.privateMounts = true;
        o.overlays = QStringList{"/etc"};
        o.rootDirs = {{tolvik.path(), "tolvik"}};
        o.useStubs = true;
        // A regular account for the agent to find.
        writeUpper(agent, "/etc/passwd", "root:x:0:0:root:/root:/bin/bash\n"
                                         "e2euser:x:59000:4200::/home/e2euser:/bin/sh\n");
        writeUpper(agent, "/etc/group", "root:x:0:\nstaff:x:50:\nteam:x:4100:\neveryone:x:4200:\n");
        writeUpper(agent, "/etc/gshadow", "root:*::\nstaff:*::\nteam:!::\neveryone:!::\n");
        QVERIFY(agent.start(o));
        const QJsonObject blank = agent.call("user_groups_change", QJsonObject{{"uid", "  "}, {"groups", QJsonArray{"staff"}}});
        QCOMPARE(blank, (QJsonObject{{"err", 9995}}));
        const QJsonObject system = agent.call("user_groups_change", QJsonObject{{"uid", "root"}, {"groups", QJsonArray{"team"}}});
        QCOMPARE(system.value("err").toInt(), 9995);
        const QJsonObject noDatabase = agent.call("user_groups_change", QJsonObject{{"uid", "e2euser"}, {"groups", QJsonArray{"team"}}});
        QCOMPARE(noDatabase.value("err").toInt(), 9999);
        QCOMPARE(noDatabase.value("errmsg").toString(), QString::fromUtf8("桌面账户数据库无法打开: /tolvik/etc/desktop/config.db"));
        for (const char *tool : {"groups", "usermod", "gpasswd"})
            QVERIFY2(agent.stubCalls(tool).isEmpty(), tool);

        // The test's own desktop database, where the agent finds it.
        const QString db = tolvik.filePath("etc/desktop/config.db");
        QVERIFY(QDir().mkpath(QFileInfo(db).path()));
        const ProgramRun made = runProgram("sqlite3", {db}, fixture("desktop-config-schema.sql")
                                                                + "INSERT INTO ACCOUNT_USER (NAME, GROUPS) VALUES ('e2euser', '[\"everyone\"]');"
                                                                  "INSERT INTO ACCOUNT_GROUP (NAME, MEMBER) VALUES ('everyone', '[\"e2euser\"]'),"
                                                                  " ('team', '[]'), ('administrators', '[]');");
        QCOMPARE(made.code, 0);
        const QStringList before = sqliteRows(db, "SELECT NAME, MEMBER FROM ACCOUNT_GROUP ORDER BY ID");
        const QJsonObject failed = agent.call("user_groups_change", QJsonObject{{"uid", "e2euser"}, {"groups", QJsonArray{"administrators"}}});
        QCOMPARE(failed.value("err").toInt(), 9999);
        QVERIFY2(failed.value("errmsg").toString().startsWith("usermod"), qPrintable(failed.value("errmsg").toString()));
        QCOMPARE(sqliteRows(db, "SELECT NAME, MEMBER FROM ACCOUNT_GROUP ORDER BY ID"), before);
        QCOMPARE(sqliteRows(db, "SELECT GROUPS FROM ACCOUNT_USER"), QStringList{"[\"everyone\"]"});
        const QJsonObject changed = agent.call("user_groups_change", QJsonObject{{"uid", "e2euser"}, {"groups", QJsonArray{"team"}}});
        QCOMPARE(changed, (QJsonObject{{"err", 0}}));
        QCOMPARE(agent.stubCalls("usermod").last(), (QStringList{"usermod", "-a", "-G", "team", "e2euser"}));
        QCOMPARE(sqliteRows(db, "SELECT NAME, MEMBER FROM ACCOUNT_GROUP ORDER BY ID"),
                 (QStringList{"everyone|[\"e2euser\"]", "team|[\"e2euser\"]", "administrators|[]"}));
        QCOMPARE(sqliteRows(db, "SELECT GROUPS FROM ACCOUNT_USER"), QStringList{"[\"everyone\",\"team\"]"});
        QCOMPARE(agent.stop(), 0);
        QCOMPARE(treeListing("/tolvik"), hostTolvik);
    }
};

QTEST_GUILESS_MAIN(TestE2eAccount)
#include "tst_e2e_account.moc"
