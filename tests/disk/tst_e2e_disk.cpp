// The disk commands through the running agent: stub lsblk and pvscan that
// answer with the outputs recorded on a machine with md and LVM (device
// names given a prefix so that none of them exists here), real frames over
// the local socket.
#include "agentprocess.h"
#include "testutil.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// The two column lists differ only in their first column (kname against name). The lsblk stub
// picks its fixture by comparing its third argument with these exact strings, so they must match
// what the agent passes.
const QString kFlagColumns = "kname,path,tran,size,serial,model,mountpoint,fssize,fsused,fsuse%,vendor,type,wwn,uuid,pkname,ro";
const QString kListColumns = "name,path,tran,size,serial,model,mountpoint,fssize,fsused,fsuse%,vendor,type,wwn,uuid,pkname,ro";

// sda -> ekdsda, md0 -> ekdmd0, ...: no such device exists on the test
// machine, so every probe gives the same answer wherever the test runs.
QByteArray renamed(const QByteArray &bytes)
{
    QString text = QString::fromUtf8(bytes);
    // The \b anchors each match at a word start, so "sda1" becomes "ekdsda1" and "/dev/md0"
    // becomes "/dev/ekdmd0". Only sda to sdh, vda to vdc and md0 are renamed; every other name
    // stays as recorded.
    text.replace(QRegularExpression("\\b(sd[a-h]|vd[a-c]|md0)"), "ekd\\1");
    return text.toUtf8();
}

// Returns an empty string when the file cannot be opened, and startAgent treats that as failure.
QString writeRenamed(const QString &dir, const QString &fixtureName)
{
    const QString path = dir + "/" + fixtureName;
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return QString();
    f.write(renamed(fixture(fixtureName)));
    return path;
}

QStringList sorted(QStringList list)
{
    list.sort();
    return list;
}

// Bare names become renamed /dev paths, sorted. For example, {"sdb","md0"} gives
// {"/dev/ekdmd0","/dev/ekdsdb"}, which compares equal to the sorted keys of a results object.
QStringList paths(const QStringList &names)
{
    QStringList out;
    for (const QString &n : names)
        out.append("/dev/ekd" + n);
    return sorted(out);
}

} // namespace

class TestE2eDisk : public QObject
{
    Q_OBJECT

private:
    // The fixtures are written before the stubs that cat them. Returns false if any fixture cannot
    // be written or the agent does not start.
    bool startAgent(AgentProcess &agent)
    {
        const QString flat = writeRenamed(agent.dir(), "lsblk-flags-full.json");
        const QString list = writeRenamed(agent.dir(), "lsblk-allist-full.json");
        const QString pvs = writeRenamed(agent.dir(), "pvscan-s.txt");
        if (flat.isEmpty() || list.isEmpty() || pvs.isEmpty())
            return false;
        // The stub answers only the two expected column lists. Any other lsblk invocation exits
        // with status 1, so a changed column list shows up as a command failure rather than as
        // recorded data.
        agent.addStub("lsblk", QString("case \"$3\" in\n"
                                       "  %1) cat '%2' ;;\n"
                                       "  %3) cat '%4' ;;\n"
                                       "  *) exit 1 ;;\n"
                                       "esac")
                                   .arg(kFlagColumns, flat, kListColumns, list));
        agent.addStub("pvscan", QString("cat '%1'").arg(pvs));
        // These stubs only exit with status 1, but each call is still recorded and counted by
        // toolCalls.
        for (const QString &tool : {QString("smartctl"), QString("hdparm"), QString("hddtemp")})
            agent.addStub(tool, "exit 1");
        AgentProcess::Options o;
        o.privateMounts = true;
        o.overlays = QStringList{"/etc", "/var/log"};
        o.useStubs = true;
        return agent.start(o);
    }

    // Sums the recorded invocations over every stub that startAgent installs, so zero means the
    // agent ran none of them.
    int toolCalls(const AgentProcess &agent)
    {
        int n = 0;
        for (const QString &tool : QStringList{"lsblk", "pvscan", "smartctl", "hdparm", "hddtemp"})
            n += agent.stubCalls(tool).size();
        return n;
    }

private slots:
    void diskCommands()
    {
        AgentProcess agent;
        QVERIFY(startAgent(agent));

        const QJsonObject number = agent.call("disk_alload", QJsonObject{{"flags", 7}});
        // The flags sent as a string must give a reply identical to the numeric form.
        const QJsonObject text = agent.call("disk_alload", QJsonObject{{"flags", "7"}});
        QCOMPARE(number.value("err").toInt(), 0);
        QCOMPARE(text, number);
        const QJsonObject results = number.value("results").toObject();
        // Both the md0 array and the whole disks appear as keys in the results.
        QCOMPARE(sorted(results.keys()), paths({"sda", "sdb", "sdc", "sdd", "sde", "sdf", "sdg", "sdh", "md0", "vda", "vdb"}));
        const QJsonObject md0 = results.value("/dev/ekdmd0").toObject();
        QCOMPARE(md0.value("type").toString(), QString("raid"));
        QCOMPARE(md0.value("model").toString(), QString("RAID-5"));
        QCOMPARE(md0.value("inuse").toInt(), 1);
        QCOMPARE(results.value("/dev/ekdvda").toObject().value("sysdisk").toInt(), 1);
        QCOMPARE(results.value("/dev/ekdsda").toObject().value("vendor").toString(), QString("ATA"));
        QCOMPARE(results.value("/dev/ekdsda").toObject().value("sector").toInt(), 0);  // no sysfs entry here

        // Flags 0, or none at all: nothing selected, lsblk still asked.
        const int lsblkBefore = agent.stubCalls("lsblk").size();
        // Each of these three requests still runs lsblk once, which the +3 below checks, yet each
        // answers with an empty results object.
        for (const QJsonObject &params : {QJsonObject{{"flags", 0}}, QJsonObject{{"flags", "0"}}, QJsonObject()})
            QCOMPARE(agent.call("disk_alload", params), (QJsonObject{{"err", 0}, {"results", QJsonObject()}}));
        QCOMPARE(agent.stubCalls("lsblk").size(), lsblkBefore + 3);
        // first() is the earliest lsblk call, made by the first disk_alload, and it used the kname
        // column list.
        QCOMPARE(agent.stubCalls("lsblk").first(), (QStringList{"lsblk", "-aJb", "-o", kFlagColumns}));

        const QJsonObject allist = agent.call("disk_allist", QJsonObject{{"flags", 7}});
        QCOMPARE(allist.value("err").toInt(), 0);
        // Unlike disk_alload and disk_overall, the expected keys here leave out md0.
        QCOMPARE(sorted(allist.value("results").toObject().keys()),
                 paths({"sda", "sdb", "sdc", "sdd", "sde", "sdf", "sdg", "sdh", "vda", "vdb"}));
        const QJsonObject overall = agent.call("disk_overall");
        QCOMPARE(overall.value("err").toInt(), 0);
        QCOMPARE(sorted(overall.value("results").toObject().keys()),
                 paths({"sda", "sdb", "sdc", "sdd", "sde", "sdf", "sdg", "sdh", "md0", "vda", "vdb"}));
        QCOMPARE(overall.value("results").toObject().value("/dev/ekdmd0").toObject().value("model").toString(), QString("RAID-5"));
        // The last lsblk call came from disk_overall and used the name column list. pvscan was
        // last run with -s.
        QCOMPARE(agent.stubCalls("lsblk").last(), (QStringList{"lsblk", "-aJb", "-o", kListColumns}));
        QCOMPARE(agent.stubCalls("pvscan").last(), (QStringList{"pvscan", "-s"}));
        QCOMPARE(agent.stop(), 0);
    }

    // A machine whose lsblk fails has no empty inventory: the commands say
    // what went wrong, and the agent's log has it too.
    void lsblkFailureIsReportedAndLogged()
    {
        AgentProcess agent;
        agent.addStub("lsblk", "echo 'lsblk: cannot read /sys/dev/block' >&2; exit 1");
        AgentProcess::Options o;
        o.privateMounts = true;
        // Only /etc gets an overlay here; /var/log is bound to the temporary directory below, so
        // the log read after stop() holds only this agent's lines.
        o.overlays = QStringList{"/etc"};
        // A /var/log of its own: the host's log is not this agent's.
        QTemporaryDir logDir;
        QVERIFY(logDir.isValid());
        o.binds.append(qMakePair(logDir.path(), QStringLiteral("/var/log")));
        o.useStubs = true;
        QVERIFY(agent.start(o));
        // All three commands must give this same error object, with no results key.
        const QJsonObject expected{{"err", 9999}, {"errmsg", "lsblk: 退出码 1: lsblk: cannot read /sys/dev/block"}};
        for (const QString &cmd : QStringList{"disk_alload", "disk_allist", "disk_overall"})
            QCOMPARE(agent.call(cmd, QJsonObject{{"flags", 7}}), expected);
        QCOMPARE(agent.stop(), 0);
        QFile log(logDir.filePath("hx20vov.log"));
        QVERIFY(log.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(log.readAll());
        // Each of the three commands fails lsblk once and logs one warning, hence exactly 3.
        QCOMPARE(text.count(" Warn tool lsblk lsblk -aJb -o "), 3);
        // The log line carries the same message text that the reply's errmsg carried.
        QVERIFY(text.contains("-> lsblk: 退出码 1: lsblk: cannot read /sys/dev/block"));
    }

    void helpRequestsRunNoTool()
    {
        AgentProcess agent;
        QVERIFY(startAgent(agent));
        for (const QString &cmd : QStringList{"disk_alload", "disk_allist", "disk_overall"}) {
            // The request is built by hand so that help sits beside cmd and params.
            const QJsonObject reply = agent.call(QJsonObject{{"cmd", cmd}, {"help", 1}, {"params", QJsonObject{{"flags", 63}}}});
            // The slot writes nothing: the answer is what the failed
            // local-only search left.
            QCOMPARE(reply, (QJsonObject{{"err", 9972}}));
        }
        // Zero here means no help request ran lsblk, pvscan or any probe tool.
        QCOMPARE(toolCalls(agent), 0);
        QCOMPARE(agent.stop(), 0);
    }
};

QTEST_MAIN(TestE2eDisk)
#include "tst_e2e_disk.moc"
