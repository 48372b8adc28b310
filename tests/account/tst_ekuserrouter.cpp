// The account commands: the batch that user_importing hands on, help
// requests, the progress when idle, the refused homes directory, and a
// change of groups with the real tools and a desktop database made here.
// /etc is an overlay in a private mount namespace.

#include "ekdesktopdatabase.h"
#include "ekuserrouter.h"
#include "hx2worker.h"
#include "privatemounts.h"
#include "routercall.h"
#include "sqlitefile.h"
#include "testutil.h"
#include "tsansuppressions.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QtTest>

#include <unistd.h>

namespace {

// The suite's quit flag, never set.
std::atomic<bool> g_quit{false};

// What the application would hand the router: the quit flag, and no
// access group.
EkServices services()
{
    EkServices s;
    s.quit = &g_quit;
    return s;
}

// The reply starts with a key of the suite's own: a slot keeps what it
// does not write.
QJsonObject presetCall(HX2TodoRouter &router, const QJsonObject &command)
{
    return call(router, command, nullptr, QJsonObject{{"preset", 1}});
}

void writeFiles(const QList<QPair<QString, QByteArray>> &files)
{
    for (const auto &file : files) {
        QFile f(file.first);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(file.second);
    }
}

} // namespace

class TestEkUserRouter : public QObject
{
    Q_OBJECT

private slots:
    void normalizedUsers_data()
    {
        QTest::addColumn<QJsonValue>("value");
        QTest::addColumn<QJsonArray>("groups");
        QTest::newRow("comma text") << QJsonValue(QJsonObject{{"groups", "b,a,,b"}})
                                    << QJsonArray{"a", "b", "everyone"};
        QTest::newRow("blanks around the names") << QJsonValue(QJsonObject{{"groups", " friends, staff ,\t, friends"}})
                                                 << QJsonArray{"everyone", "friends", "staff"};
        QTest::newRow("array") << QJsonValue(QJsonObject{{"groups", QJsonArray{"staff"}}})
                               << QJsonArray{"everyone", "staff"};
        QTest::newRow("case-sensitive order") << QJsonValue(QJsonObject{{"groups", QJsonArray{"b", "B", "everyone"}}})
                                              << QJsonArray{"B", "b", "everyone"};
        QTest::newRow("not an object") << QJsonValue(5) << QJsonArray{"everyone"};
        QTest::newRow("no groups") << QJsonValue(QJsonObject{{"pwd", "x"}}) << QJsonArray{"everyone"};
    }
    void normalizedUsers()
    {
        QFETCH(QJsonValue, value);
        QFETCH(QJsonArray, groups);
        const QJsonObject batch = EkUserRouter::normalizedUsers(QJsonObject{{"u", value}});
        QCOMPARE(batch.value("u").toObject().value("groups").toArray(), groups);
        if (value.isObject() && value.toObject().contains("pwd"))
            QCOMPARE(batch.value("u").toObject().value("pwd").toString(), QString("x"));
    }

    void helpLeavesReply_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("user_importing") << "user_importing";
        QTest::newRow("user_imported") << "user_imported";
        QTest::newRow("user_groups_change") << "user_groups_change";
    }
    void helpLeavesReply()
    {
        QFETCH(QString, name);
        EkUserRouter router{services()};
        QJsonObject cmd = request(name, QJsonObject{{"homesdir", "../x"}, {"uid", "root"}, {"groups", QJsonArray{}}});
        cmd.insert("help", true);
        QCOMPARE(presetCall(router, cmd), (QJsonObject{{"preset", 1}}));
    }

    // Without users the import is done at once.
    void emptyImport()
    {
        EkUserRouter router{services()};
        QCOMPARE(presetCall(router, request("user_importing")).value("err").toInt(-1), 0);
        QVERIFY(router.waitIdle(10000));
        const QJsonObject reply = presetCall(router, request("user_imported"));
        QCOMPARE(reply.value("err").toInt(-1), 0);
        QCOMPARE(reply.value("results").toObject(), (QJsonObject{{"max", 0}, {"pos", 0}}));
    }

    // An import that cannot be queued (no thread for its worker) is
    // answered as an error, never as a success.
    void importNotQueuedIsAnError()
    {
        EkUserRouter router{services()};
        HX2Worker::failNextStarts(1000000);
        const QJsonObject reply = presetCall(router, request("user_importing"));
        HX2Worker::failNextStarts(0);
        QCOMPARE(reply.value("err").toInt(-1), 9999);
        QVERIFY(!reply.value("errmsg").toString().isEmpty());
        QVERIFY(router.waitIdle(10000));
    }

    void homesDir_data()
    {
        QTest::addColumn<QJsonValue>("homesdir");
        QTest::addColumn<int>("err");
        QTest::newRow("absolute") << QJsonValue("/home") << 0;
        QTest::newRow("not a string") << QJsonValue(7) << 0;
        QTest::newRow("relative") << QJsonValue("homes") << 9995;
        QTest::newRow("climbs out") << QJsonValue("/mnt/../etc") << 9995;
    }
    void homesDir()
    {
        QFETCH(QJsonValue, homesdir);
        QFETCH(int, err);
        EkUserRouter router{services()};
        const QJsonObject reply = presetCall(router, request("user_importing", QJsonObject{{"homesdir", homesdir}}));
        QCOMPARE(reply.value("err").toInt(-1), err);
        QCOMPARE(reply.contains("errmsg"), err != 0);
        QVERIFY(router.waitIdle(10000));
    }

    // A homes directory in the system's own trees, or one reached through a
    // symbolic link, is refused before anything is imported.
    void homesDirRefused_data()
    {
        QTest::addColumn<QString>("homesdir");  // "@" stands for a scratch directory
        QTest::newRow("under /etc") << "/etc/nologin";
        QTest::newRow("doubled slash and dot") << "//etc/./sudoers.d";
        QTest::newRow("the root directory") << "/";
        QTest::newRow("a link") << "@/link";
        QTest::newRow("through a link") << "@/link/homes";
        QTest::newRow("through a file") << "@/file/homes";
        QTest::newRow("the agent's target files") << "/tolvik/etc/targetcli";
        QTest::newRow("the system services' state") << "/var/lib/homes";
    }
    void homesDirRefused()
    {
        QFETCH(QString, homesdir);
        QTemporaryDir scratch;
        QVERIFY(scratch.isValid());
        QVERIFY(QDir().mkpath(scratch.filePath("target")));
        QCOMPARE(::symlink("target", QFile::encodeName(scratch.filePath("link")).constData()), 0);
        QFile file(scratch.filePath("file"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        homesdir.replace('@', scratch.path());
        const QByteArray passwd = fileBytes("/etc/passwd");
        EkUserRouter router{services()};
        const QJsonObject reply = presetCall(router, request("user_importing", QJsonObject{{"users", QJsonObject{{"hd1", QJsonObject{}}}},
                                                                                   {"homesdir", homesdir}}));
        QCOMPARE(reply, (QJsonObject{{"preset", 1}, {"err", 9995},
                                     {"errmsg", QString::fromUtf8("缺少参数或参数内容错误:homesdir(用户主目录所在的绝对路径)")}}));
        QVERIFY(router.waitIdle(10000));
        QCOMPARE(fileBytes("/etc/passwd"), passwd);
        QVERIFY(QDir(scratch.filePath("target")).isEmpty());
        QVERIFY(!QFileInfo::exists("/etc/nologin"));
        QVERIFY(!QFileInfo::exists(QDir(homesdir).filePath("hd1")));
    }

    // Groups given as text are held to the same rule: the system groups
    // named there are left out, the others given.
    void privilegedGroupsAsText()
    {
        writeFiles({{"/etc/passwd", "root:x:0:0::/root:/bin/sh\n"},
                    {"/etc/group", "root:x:0:\nsudo:x:27:\neveryone:x:1002:\n"},
                    {"/etc/shadow", "root:*:19000:0:99999:7:::\n"},
                    {"/etc/gshadow", "root:*::\nsudo:*::\neveryone:!::\n"}});
        EkUserRouter router{services()};
        const QJsonObject reply = presetCall(router, request("user_importing", QJsonObject{{"users", QJsonObject{{"evil", QJsonObject{{"groups", "sudo,root,team"}}}}}}));
        QCOMPARE(reply.value("err").toInt(-1), 0);
        QVERIFY(router.waitIdle(30000));
        const QByteArray group = fileBytes("/etc/group");
        QVERIFY2(group.startsWith("root:x:0:\nsudo:x:27:\neveryone:x:1002:\nteam:x:"), group.constData());
        QVERIFY2(group.endsWith(":evil\n"), group.constData());
        QCOMPARE(runProgram("id", {"-nG", "evil"}).out, QByteArray("everyone team\n"));
    }

    void groupsChangeBlankUid_data()
    {
        QTest::addColumn<QJsonObject>("params");
        QTest::newRow("no uid") << QJsonObject{{"groups", QJsonArray{"staff"}}};
        QTest::newRow("blanks") << QJsonObject{{"uid", " \t "}, {"groups", QJsonArray{"staff"}}};
        QTest::newRow("not a string") << QJsonObject{{"uid", 1000}};
    }
    void groupsChangeBlankUid()
    {
        QFETCH(QJsonObject, params);
        EkUserRouter router{services()};
        QCOMPARE(presetCall(router, request("user_groups_change", params)), (QJsonObject{{"preset", 1}, {"err", 9995}}));
    }

    // The change itself, through the router: the trimmed name, the real
    // tools, the desktop rows; a bad group name and a missing desktop
    // database are refused with their reasons.
    void groupsChange()
    {
        QTemporaryDir desktop;
        QVERIFY(desktop.isValid());
        EkDesktopDatabase::setDir(desktop.path());
        const QByteArray group = "root:x:0:\neveryone:x:1002:amy\nstaff:x:1003:\nold:x:1004:amy\n";
        writeFiles({{"/etc/passwd", "root:x:0:0::/root:/bin/sh\namy:x:1000:1002::/home/amy:/bin/sh\n"},
                    {"/etc/group", group},
                    {"/etc/gshadow", "root:*::\neveryone:!::amy\nstaff:!::\nold:!::amy\n"}});
        const ProgramRun made = runProgram("sqlite3", {EkDesktopDatabase::databasePath()},
                                           fixture("desktop-config-schema.sql")
                                               + "INSERT INTO ACCOUNT_USER (NAME) VALUES ('amy');"
                                                 "INSERT INTO ACCOUNT_GROUP (NAME, MEMBER) VALUES ('everyone', '[\"amy\"]'),"
                                                 " ('staff', '[]'), ('old', '[\"amy\"]');");
        QCOMPARE(made.code, 0);

        EkUserRouter router{services()};
        const QJsonObject changed = presetCall(router, request("user_groups_change", QJsonObject{{"uid", " amy "}, {"groups", QJsonArray{"staff"}}}));
        QCOMPARE(changed, (QJsonObject{{"preset", 1}, {"err", 0}}));
        QCOMPARE(runProgram("id", {"-nG", "amy"}).out, QByteArray("everyone staff\n"));
        QCOMPARE(sqliteRows(EkDesktopDatabase::databasePath(), "SELECT GROUPS FROM ACCOUNT_USER"),
                 QStringList{"[\"everyone\",\"staff\"]"});

        const QJsonObject bad = presetCall(router, request("user_groups_change", QJsonObject{{"uid", "amy"}, {"groups", QJsonArray{"a b"}}}));
        QCOMPARE(bad.value("err").toInt(), 9995);
        QVERIFY(!bad.value("errmsg").toString().isEmpty());
        // A system group, and a system account, are refused; nothing changes.
        for (const QJsonObject &params : {QJsonObject{{"uid", "amy"}, {"groups", QJsonArray{"staff", "root"}}},
                                          QJsonObject{{"uid", "root"}, {"groups", QJsonArray{"staff"}}}}) {
            const QJsonObject refused = presetCall(router, request("user_groups_change", params));
            QCOMPARE(refused.value("err").toInt(), 9995);
            QVERIFY(!refused.value("errmsg").toString().isEmpty());
        }
        QCOMPARE(runProgram("id", {"-nG", "amy"}).out, QByteArray("everyone staff\n"));
        QCOMPARE(runProgram("id", {"-nG", "root"}).out, QByteArray("root\n"));

        QVERIFY(QFile::remove(EkDesktopDatabase::databasePath()));
        const QJsonObject missing = presetCall(router, request("user_groups_change", QJsonObject{{"uid", "amy"}, {"groups", QJsonArray{}}}));
        QCOMPARE(missing.value("err").toInt(), 9999);
        QVERIFY(missing.value("errmsg").toString().contains("config.db"));
        QCOMPARE(runProgram("id", {"-nG", "amy"}).out, QByteArray("everyone staff\n"));
        EkDesktopDatabase::setDir(QString());
    }
};

// The whole root is a private overlay: a homes directory the router
// wrongly took (in /etc, /tolvik, ...) would land in a tmpfs, not on the host.
EK_TEST_MAIN_ROOT_OVERLAY(TestEkUserRouter)

#include "tst_ekuserrouter.moc"
