// The account commands: the batch that user_importing hands on, help
// requests, the progress when idle, and the refused homes directory.  /etc
// is an overlay in a private mount namespace.

#include "ekuserimport.h"
#include "ekuserrouter.h"
#include "privatemounts.h"
#include "tsansuppressions.h"

#include <QJsonArray>
#include <QtTest>

namespace {

QJsonObject call(HX2TodoRouter &router, const QJsonObject &command)
{
    QJsonObject reply{{"preset", 1}};
    router.doSlot(reply, command, nullptr);
    return reply;
}

QJsonObject command(const QString &name, const QJsonObject &params = QJsonObject())
{
    return QJsonObject{{"cmd", name}, {"params", params}};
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
    }
    void helpLeavesReply()
    {
        QFETCH(QString, name);
        EkUserRouter router;
        QJsonObject cmd = command(name, QJsonObject{{"homesdir", "../x"}});
        cmd.insert("help", true);
        QCOMPARE(call(router, cmd), (QJsonObject{{"preset", 1}}));
    }

    // Without users the import is done at once.
    void emptyImport()
    {
        EkUserRouter router;
        QCOMPARE(call(router, command("user_importing")).value("err").toInt(-1), 0);
        QVERIFY(EkUserImport::waitIdle(10000));
        const QJsonObject reply = call(router, command("user_imported"));
        QCOMPARE(reply.value("err").toInt(-1), 0);
        QCOMPARE(reply.value("results").toObject(), (QJsonObject{{"max", 0}, {"pos", 0}}));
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
        EkUserRouter router;
        const QJsonObject reply = call(router, command("user_importing", QJsonObject{{"homesdir", homesdir}}));
        QCOMPARE(reply.value("err").toInt(-1), err);
        QCOMPARE(reply.contains("errmsg"), err != 0);
        QVERIFY(EkUserImport::waitIdle(10000));
    }
};

EK_TEST_MAIN_PRIVATE_MOUNTS(TestEkUserRouter, "/etc")
#include "tst_ekuserrouter.moc"
