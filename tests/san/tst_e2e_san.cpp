// The SAN commands through the running agent, real frames over the local
// socket: the target router is in the agent's router tree and answers
// every command that reads or refuses (this machine has no /tolvik to write
// target files to; the real-kernel suite applies targets for real).  The
// disk tools are stubs that fail, so no device of this machine is probed.
#include "agentprocess.h"

#include <QFileInfo>
#include <QtTest>

class TestE2eSan : public QObject
{
    Q_OBJECT

private slots:
    void sanCommandsThroughTheAgent()
    {
        QVERIFY(!QFileInfo::exists("/tolvik"));
        AgentProcess agent;
        for (const QString &tool : {QString("lsblk"), QString("pvscan"), QString("targetcli")})
            agent.addStub(tool, "exit 1");
        AgentProcess::Options o;
        o.privateMounts = true;
        o.overlays = QStringList{"/etc", "/var/log"};
        o.useStubs = true;
        QVERIFY(agent.start(o));

        const QJsonObject empty{{"err", 0}, {"results", QJsonObject()}};
        QCOMPARE(agent.call("iscsitarget_alload"), empty);
        QCOMPARE(agent.call("fcsantarget_alload"), empty);
        QCOMPARE(agent.call("iscsitarget_availdevices", {{"name", "t"}}), empty);
        QCOMPARE(agent.call("fcsantarget_availdevices", {{"name", "t"}}), empty);
        QCOMPARE(agent.call("iscsitarget_acquit", {{"name", "t"}}), (QJsonObject{{"err", 9994}}));
        QCOMPARE(agent.call("iscsitarget_active", {{"name", "t"}, {"active", 1}}), (QJsonObject{{"err", 9994}}));
        QCOMPARE(agent.call("fcsantarget_remove", {{"name", " "}}), (QJsonObject{{"err", 9995}}));
        QCOMPARE(agent.call("iscsitarget_create", {{"name", "Bad_Name"}, {"wwn", "x"}}), (QJsonObject{{"err", 9995}}));
        QCOMPARE(agent.call("iscsitarget_umount", {{"name", "t"}}), (QJsonObject{{"err", 9995}}));
        QVERIFY(agent.call("fcsan_qlogic").value("err") == 0);
        QVERIFY(agent.stubCalls("targetcli").isEmpty());
        QVERIFY(!QFileInfo::exists("/tolvik"));
        QCOMPARE(agent.stop(), 0);
    }
};

QTEST_GUILESS_MAIN(TestE2eSan)
#include "tst_e2e_san.moc"
