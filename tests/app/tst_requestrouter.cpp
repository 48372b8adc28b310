// The top-level router with the domain routers below it: help requests reach
// every command and none of them acts.
#include "ekdiskrouter.h"
#include "ekraidrouter.h"
#include "fakerunner.h"
#include "productrouter.h"
#include "requestrouter.h"

#include <QJsonArray>
#include <QtTest>

class TestRequestRouter : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void helpRunsNoTool();
    void helpRequestsLeaveRepliesUntouched();
    void productInfoAnswersButIsNotInTheTree();

private:
    std::shared_ptr<FakeRunner> fake;
    RequestRouter *root = nullptr;
    EkRaidRouter *raid = nullptr;
    EkDiskRouter *disk = nullptr;
};

void TestRequestRouter::init()
{
    // Any tool run is recorded; none is expected.
    fake = FakeRunner::install();
    root = new RequestRouter;
    raid = new EkRaidRouter;
    disk = new EkDiskRouter;
    root->add(raid);
    root->add(disk);
}

void TestRequestRouter::cleanup()
{
    delete root;
    delete raid;
    delete disk;
    FakeRunner::uninstall();
}

void TestRequestRouter::helpRunsNoTool()
{
    HX2Cabinet cabinet;
    QJsonObject reply;
    QVERIFY(root->doSlot(reply, QJsonObject{{"cmd", "help_interfaces"}}, &cabinet));
    QCOMPARE(reply.value("err").toInt(), 0);
    const QJsonObject results = reply.value("results").toObject();
    QCOMPARE(results.keys(), (QStringList{"disk_allist", "disk_alload", "disk_overall", "help_interfaces",
                                          "raid_acquit", "raid_allist", "raid_alload", "raid_create", "raid_created",
                                          "raid_remove", "raid_removing", "raid_status"}));
    QVERIFY(fake->calls().isEmpty());
}

void TestRequestRouter::helpRequestsLeaveRepliesUntouched()
{
    HX2Cabinet cabinet;
    const QStringList commands{"disk_alload", "disk_allist", "disk_overall", "raid_acquit", "raid_alload",
                               "raid_allist", "raid_create", "raid_created", "raid_remove", "raid_removing",
                               "raid_status"};
    for (const QString &cmd : commands) {
        QJsonObject reply;
        const QJsonObject command{{"cmd", cmd}, {"help", true},
                                  {"params", QJsonObject{{"devs", QJsonArray{"/dev/sdb", "/dev/sdc"}},
                                                         {"level", 1}, {"dev", "/dev/md0"}, {"md", "/dev/md0"},
                                                         {"flags", 63}}}};
        QVERIFY(root->doSlot(reply, command, &cabinet));
        // The slot wrote nothing: the reply holds at most the 9972 that a
        // router met before the serving one left in it.
        QVERIFY2(reply.isEmpty() || reply == (QJsonObject{{"err", 9972}}), qPrintable(cmd));
    }
    QVERIFY(fake->calls().isEmpty());
}

void TestRequestRouter::productInfoAnswersButIsNotInTheTree()
{
    HX2Cabinet cabinet;
    QJsonObject reply;
    QVERIFY(!root->doSlot(reply, QJsonObject{{"cmd", "product_info"}}, &cabinet));
    QCOMPARE(reply.value("err").toInt(), 9972);
    ProductRouter product;
    QJsonObject info;
    QVERIFY(product.doSlot(info, QJsonObject{{"cmd", "product_info"}}, &cabinet));
    QCOMPARE(info, (QJsonObject{{"err", 0}, {"results", QJsonObject{{"id", "Tolvik"}, {"name", "Tolvik"}, {"major", 7}}}}));
    QJsonObject help;
    QVERIFY(product.doSlot(help, QJsonObject{{"cmd", "product_info"}, {"help", 1}}, &cabinet));
    QVERIFY(help.isEmpty());
}

QTEST_GUILESS_MAIN(TestRequestRouter)
#include "tst_requestrouter.moc"
