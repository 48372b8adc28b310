// The SAN commands through the running agent, real frames over the local
// socket: the target router is in the agent's router tree and answers
// every command that reads or refuses (the agent gets a /tolvik of its own,
// in which the test puts a Fibre-Channel target, so that the machine's is
// neither read nor written; the real-kernel suite applies targets for real).
// The disk tools are stubs that fail, so no device of this machine is
// probed, and the Fibre-Channel host ports are a canned sysfs tree.
#include "agentprocess.h"
#include "sanfiles.h"
#include "testutil.h"

#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

class TestE2eSan : public QObject
{
    Q_OBJECT

private slots:
    void sanCommandsThroughTheAgent()
    {
        // The agent works in a /tolvik of its own; the machine's, whether
        // an agent run here before made one or not, is never touched.
        const QString hostTolvik = treeListing("/tolvik");
        AgentProcess agent;
        for (const QString &tool : {QString("lsblk"), QString("pvscan"), QString("targetcli")})
            agent.addStub(tool, "exit 1");
        // Two host ports and a host whose port name lacks the "0x" that
        // marks a WWN; the agent sees them under /sys/class/fc_host.
        QTemporaryDir sysClass;
        const QList<QPair<QString, QByteArray>> files{
            {"host5/port_name", "0x21000024ff123456\n"}, {"host5/port_state", "Online\n"},
            {"host5/port_type", "NPort (fabric via point-to-point)\n"}, {"host5/speed", "8 Gbit\n"},
            {"host5/supported_speeds", "4 Gbit, 8 Gbit\n"}, {"host5/symbolic_name", "QLE2562 FW:v8.07.00\n"},
            {"host6/port_name", "0x21000024ff123457\n"}, {"host6/port_state", "Linkdown\n"},
            {"host7/port_name", "21000024ff123458\n"}};
        for (const auto &file : files)
            QVERIFY(writeFile(sysClass.filePath("fc_host/" + file.first), file.second));
        QTemporaryDir tolvik;
        AgentProcess::Options o;
        o.privateMounts = true;
        o.overlays = QStringList{"/etc"};
        o.binds = {{sysClass.path(), "/sys/class"}};
        o.rootDirs = {{tolvik.path(), "tolvik"}};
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
        // The canned ports, the host without a WWN left out; a port is
        // "configured" once a Fibre-Channel target, even an inactive one,
        // names its WWN.
        QJsonObject port5{{"port_name", "0x21000024ff123456"}, {"host_id", "host5"}, {"host_dir", "/sys/class/fc_host/host5"},
                          {"symbolic_name", "QLE2562 FW:v8.07.00"}, {"supported_speeds", "4 Gbit, 8 Gbit"}, {"speed", "8 Gbit"},
                          {"port_state", "Online"}, {"port_type", "NPort (fabric via point-to-point)"}, {"configured", 0}};
        const QJsonObject port6{{"port_name", "0x21000024ff123457"}, {"host_id", "host6"}, {"host_dir", "/sys/class/fc_host/host6"},
                                {"symbolic_name", ""}, {"supported_speeds", ""}, {"speed", ""},
                                {"port_state", "Linkdown"}, {"port_type", ""}, {"configured", 0}};
        auto ports = [&] {
            return QJsonObject{{"err", 0}, {"results", QJsonObject{{"21:00:00:24:ff:12:34:56", port5}, {"21:00:00:24:ff:12:34:57", port6}}}};
        };
        QCOMPARE(agent.call("fcsan_qlogic"), ports());
        QVERIFY(writeFile(tolvik.filePath("etc/targetcli/fcsan.json"),
                          R"({"fc1": {"name": "fc1", "wwn": "21:00:00:24:ff:12:34:56", "active": 0}})"));
        port5.insert("configured", 1);
        QCOMPARE(agent.call("fcsan_qlogic"), ports());
        QVERIFY(agent.stubCalls("targetcli").isEmpty());
        QCOMPARE(treeListing("/tolvik"), hostTolvik);
        QCOMPARE(agent.stop(), 0);
    }
};

QTEST_GUILESS_MAIN(TestE2eSan)
#include "tst_e2e_san.moc"
