// The RAID commands through the running agent over its local socket.
// This kernel has no md driver, so /proc/mdstat does not exist: inspection
// and removal answer as on a machine without arrays, and a creation runs
// for real up to mdadm, which is a stub.  The disks are this test's own
// loop devices (shown to the agent as disks by an lsblk wrapper) and are
// partitioned by the real parted and wipefs.  mkconf and update-initramfs
// are stubs; /etc and /usr/share are overlays in the agent's private mount
// namespace.

#include "agentprocess.h"
#include "testutil.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Runs a program, waits up to 60 s for it and returns only its standard output. When exitCode is
// given, it receives the exit code of a normal exit, or -1 when the program crashed.
QByteArray runOut(const QString &program, const QStringList &args, int *exitCode = nullptr)
{
    QProcess p;
    p.start(program, args);
    p.waitForFinished(60000);
    if (exitCode)
        *exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    return p.readAllStandardOutput();
}

// Lists a disk's partitions as "number:flags" from parted's machine-readable listing. A row counts
// only if it has at least seven colon-separated fields and a positive first field, so the disk's
// own row, whose first field is its path and gives toInt 0, is skipped. The flags lose their
// semicolons. For example, "1:1049kB:67.1MB:66.1MB::primary:raid;" becomes "1:raid". A disk
// without a table gives an empty list.
QStringList table(const QString &disk)
{
    QStringList rows;
    for (const QString &line : QString::fromUtf8(runOut("parted", {"-s", "-m", disk, "print"})).split('\n', Qt::SkipEmptyParts)) {
        const QStringList f = line.split(':');
        if (f.size() >= 7 && f.at(0).toInt() > 0)
            rows.append(f.at(0) + QLatin1Char(':') + QString(f.at(6)).remove(QLatin1Char(';')));
    }
    return rows;
}

} // namespace

// Each test starts its own agent with fresh stubs. The loop devices a test attaches stay until
// cleanup detaches them after that test.
class TestE2eRaid : public QObject
{
    Q_OBJECT

private:
    // Holds the image files behind the loop devices; they are removed along with the test object.
    QTemporaryDir m_images;
    QStringList m_loops;  // attached by this test, detached by it alone

    // Makes a 64 MiB image file called name and attaches it to the first free loop device. -P
    // makes the kernel scan its partitions, so the pN nodes exist once parted writes a table.
    // Opening write-only empties a same-named file left by an earlier test, so every disk starts
    // without a table. Any failure returns an empty string and records nothing to detach; a device
    // is recorded only once losetup has printed a /dev/loop path.
    QString attach(const QString &name)
    {
        QFile f(m_images.filePath(name));
        if (!f.open(QIODevice::WriteOnly) || !f.resize(64 * 1024 * 1024))
            return QString();
        f.close();
        int code = -1;
        const QString dev = QString::fromUtf8(runOut("losetup", {"-fP", "--show", f.fileName()}, &code)).trimmed();
        if (code != 0 || !dev.startsWith(QLatin1String("/dev/loop")))
            return QString();
        m_loops.append(dev);
        return dev;
    }

    // Sets up the tools the agent will run and starts it in its own mount namespace. Returns false
    // when the mkconf copy or the start fails.
    bool startAgent(AgentProcess &agent)
    {
        // lsblk as it is, with loop devices shown as disks.
        agent.addStub("lsblk", "set -o pipefail\n/usr/bin/lsblk \"$@\" | sed -e 's/\"type\": \"loop\"/\"type\": \"disk\"/'");
        // pvscan answers with a recorded output fixture.
        agent.addStub("pvscan", QString("cat '%1'").arg(fixturePath("pvscan-s-no-pv.txt")));
        // mdadm -CR waits at a gate (a file the test creates), at most a minute.
        agent.addStub("mdadm", QString("if [ \"$1\" = -CR ]; then\n"
                                       "  for i in $(seq 1200); do [ -e '%1/open' ] && exit 0; sleep 0.05; done\n"
                                       "  exit 1\n"
                                       "fi\n"
                                       "exit 1")
                                   .arg(agent.dir()));
        agent.addStub("update-initramfs", "exit 0");
        agent.addStub("mkconf", QString("cat '%1'").arg(fixturePath("mkconf-raid1-raid5-raid0.txt")));
        // Placing the stub in the upper layer of the /usr/share overlay makes it appear as
        // /usr/share/mdadm/mkconf to the agent only, not to the host.
        const QString mkconf = agent.overlayUpper("/usr/share") + "/mdadm/mkconf";
        QDir().mkpath(QFileInfo(mkconf).path());
        // The copy reads the stub that addStub wrote above, so that call must come first.
        // QFile::copy does not overwrite, so an existing target also gives false.
        if (!QFile::copy(agent.dir() + "/stubs/mkconf", mkconf))
            return false;
        // Without the owner's execute bit the agent could not run the copy.
        QFile::setPermissions(mkconf, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        AgentProcess::Options o;
        o.privateMounts = true;
        o.overlays = QStringList{"/etc", "/usr/share"};
        o.useStubs = true;
        return agent.start(o);
    }

    // Sums the calls of all five stubbed tools; zero shows a request ran none of them.
    int toolCalls(const AgentProcess &agent)
    {
        int n = 0;
        for (const char *tool : {"lsblk", "pvscan", "mdadm", "update-initramfs", "mkconf"})
            n += agent.stubCalls(QString::fromLatin1(tool)).size();
        return n;
    }

    // Repeats cmd every 20 ms for up to 60 s until its err differs from notErr. reply keeps the
    // last answer in both outcomes, and false means the value never changed. Below, notErr 9992
    // waits out the running creation, after which raid_created answers 9969.
    bool poll(AgentProcess &agent, const QString &cmd, const QJsonObject &params, int notErr, QJsonObject &reply)
    {
        QElapsedTimer t;
        t.start();
        do {
            reply = agent.call(cmd, params);
            if (reply.value("err").toInt() != notErr)
                return true;
            QThread::msleep(20);
        } while (t.elapsed() < 60000);
        return false;
    }

private slots:
    void initTestCase() { QVERIFY(m_images.isValid()); }
    // Detaches this test's loop devices so the next test attaches fresh ones from blank images.
    void cleanup()
    {
        for (const QString &dev : m_loops)
            runOut("losetup", {"-d", dev});
        m_loops.clear();
    }

    // With help set, every RAID command gets the same fixed answer and no tool runs, even when the
    // parameters name an array and a disk.
    void helpRequestsRunNothing()
    {
        AgentProcess agent;
        QVERIFY(startAgent(agent));
        for (const char *cmd : {"raid_allist", "raid_alload", "raid_acquit", "raid_status", "raid_create", "raid_created",
                                "raid_remove", "raid_removing"}) {
            const QJsonObject reply = agent.call(QJsonObject{
                {"cmd", cmd}, {"help", 1}, {"params", QJsonObject{{"md", "/dev/md0"}, {"devs", QJsonArray{"/dev/sdb"}}}}});
            QCOMPARE(reply, (QJsonObject{{"err", 9972}}));
        }
        QCOMPARE(toolCalls(agent), 0);
        QCOMPARE(agent.stop(), 0);
    }

    // Without /proc/mdstat both listings are empty. Every call naming an array is refused the same
    // way, including an option-like name such as "--detail".
    void commandsWithoutArrays()
    {
        AgentProcess agent;
        QVERIFY(startAgent(agent));
        const QJsonObject empty{{"err", 0}, {"results", QJsonObject()}};
        QCOMPARE(agent.call("raid_allist"), empty);
        QCOMPARE(agent.call("raid_alload"), empty);
        QCOMPARE(agent.call("raid_acquit", {{"md", "/dev/md0"}}), (QJsonObject{{"err", 9994}}));
        QCOMPARE(agent.call("raid_status", {{"dev", "/dev/md0"}}), (QJsonObject{{"err", 9994}}));
        QCOMPARE(agent.call("raid_status", {{"md", "--detail"}}), (QJsonObject{{"err", 9994}}));
        QCOMPARE(agent.call("raid_remove"), (QJsonObject{{"err", 9994}, {"errmsg", "RAID 不存在:"}}));
        QCOMPARE(agent.call("raid_remove", {{"md", "/dev/md0"}}), (QJsonObject{{"err", 9994}, {"errmsg", "RAID 不存在: /dev/md0"}}));
        QCOMPARE(agent.call("raid_removing"), (QJsonObject{{"err", 9881}}));
        QCOMPARE(agent.call("raid_created", {{"dev", " "}}),
                 (QJsonObject{{"err", 9995}, {"errmsg", "RAID: 缺少参数或参数内容错误:dev(新建的RAID设备名)"}}));
        // raid_created for a name no creation produced gives 9969, the same answer the finished
        // creation gives below.
        QCOMPARE(agent.call("raid_created", {{"dev", "/dev/md0"}}), (QJsonObject{{"err", 9969}}));
        // Client paths never reached mdadm.
        QCOMPARE(agent.stubCalls("mdadm").size(), 0);
        QCOMPARE(agent.stop(), 0);
    }

    // Each malformed creation is refused before any disk is touched, so the partition tables stay
    // empty and mdadm never runs.
    void createRefusals()
    {
        const QString a = attach("a.img");
        const QString b = attach("b.img");
        const QString c = attach("c.img");
        QVERIFY(!a.isEmpty() && !b.isEmpty() && !c.isEmpty());
        AgentProcess agent;
        QVERIFY(startAgent(agent));
        QCOMPARE(agent.call("raid_create", {{"level", 1}}),
                 (QJsonObject{{"err", 9995}, {"errmsg", "RAID: 创建RAID时必须指定成员盘(devs)"}}));
        QCOMPARE(agent.call("raid_create", {{"devs", QJsonArray{a, b}}, {"level", 5}}),
                 (QJsonObject{{"err", 9995}, {"errmsg", "RAID: 创建RAID5时，成员盘需至少3块(2)"}}));
        QCOMPARE(agent.call("raid_create", {{"devs", QJsonArray{a, b, c}}, {"level", 4}}),
                 (QJsonObject{{"err", 9891}, {"errmsg", "RAID: 不支持创建RAID4"}}));
        QCOMPARE(agent.call("raid_create", {{"devs", QJsonArray{a, b}}, {"spares", QJsonArray{b}}, {"level", 1}}),
                 (QJsonObject{{"err", 9995}, {"errmsg", "RAID: 热备盘不得同时是成员盘: " + b}}));
        QCOMPARE(agent.call("raid_create", {{"devs", QJsonArray{a, "/dev/null"}}, {"level", 1}}),
                 (QJsonObject{{"err", 9995}, {"errmsg", "RAID: 只能使用可写的整块磁盘创建RAID: /dev/null"}}));
        // A disk something else holds open exclusively.
        const int fd = ::open(QFile::encodeName(c).constData(), O_RDONLY | O_EXCL);
        // On Linux, an O_EXCL open of a block device holds it exclusively, so the agent's own
        // exclusive open of c fails while fd is open. That is why the call comes before the close.
        QVERIFY(fd >= 0);
        const QJsonObject busy = agent.call("raid_create", {{"devs", QJsonArray{a, b}}, {"spares", QJsonArray{c}}, {"level", 1}});
        ::close(fd);
        QCOMPARE(busy, (QJsonObject{{"err", 9986}, {"errmsg", "RAID: 创建用磁盘已被使用或锁定中，或并不存在: " + c}}));
        QCOMPARE(agent.stubCalls("mdadm").size(), 0);
        // Empty tables show that no refusal wrote a partition.
        for (const QString &d : {a, b, c})
            QCOMPARE(table(d), QStringList());
        QCOMPARE(agent.stop(), 0);
    }

    // A full creation up to mdadm. The members arrive as b, a, a with the level as a string, and
    // the agent partitions all three disks before calling mdadm.
    void createOnLoopDevices()
    {
        const QString a = attach("a.img");
        const QString b = attach("b.img");
        const QString c = attach("c.img");
        QVERIFY(!a.isEmpty() && !b.isEmpty() && !c.isEmpty());
        AgentProcess agent;
        QVERIFY(startAgent(agent));

        const QJsonObject started = agent.call("raid_create", {{"devs", QJsonArray{b, a, a}}, {"spares", QJsonArray{c}},
                                                               {"level", "1"}, {"chunk", 64}});
        // The answer comes at once with the array name and a numeric level, while the work
        // continues in the background.
        QCOMPARE(started, (QJsonObject{{"err", 0}, {"results", QJsonObject{{"dev", "/dev/md0"}, {"md", "/dev/md0"}, {"level", 1}}}}));
        QElapsedTimer t;
        t.start();
        // Waits up to 120 s for the partitioning to finish and mdadm to be reached.
        while (agent.stubCalls("mdadm").isEmpty() && t.elapsed() < 120000)
            QThread::msleep(20);
        QCOMPARE(agent.stubCalls("mdadm").size(), 1);
        // While mdadm waits at its gate, the creation reports itself as running. A second creation
        // whose devices are not disks is still refused by its own checks.
        QCOMPARE(agent.call("raid_created", {{"dev", "/dev/md0"}}), (QJsonObject{{"err", 9992}, {"errmsg", "创建中"}}));
        QCOMPARE(agent.call("raid_create", {{"devs", QJsonArray{"/dev/null", "/dev/zero"}}, {"level", 1}}).value("err").toInt(), 9995);
        // Creating the gate file lets the stub's -CR branch exit 0.
        QFile gate(agent.dir() + "/open");
        QVERIFY(gate.open(QIODevice::WriteOnly));
        gate.close();

        // No md driver here: the new array never shows up.
        QJsonObject reply;
        QVERIFY(poll(agent, "raid_created", {{"dev", "/dev/md0"}}, 9992, reply));
        QCOMPARE(reply, (QJsonObject{{"err", 9969}}));
        t.restart();
        // The checks below need update-initramfs's call recorded, so the test waits for it first.
        while (agent.stubCalls("update-initramfs").isEmpty() && t.elapsed() < 60000)
            QThread::msleep(20);

        // The duplicate a is dropped, and the members reach mdadm sorted, each as its first
        // partition. -n counts the two members, -x the one spare, and the chunk parameter does not
        // appear. For example, a=/dev/loop1 and b=/dev/loop0 give /dev/loop0p1 /dev/loop1p1.
        QStringList members{a, b};
        members.sort();
        QCOMPARE(agent.stubCalls("mdadm").first(),
                 (QStringList{"mdadm", "-CR", "/dev/md0", "-l", "1", "-n", "2", members.at(0) + "p1", members.at(1) + "p1",
                              "-x", "1", c + "p1"}));
        QCOMPARE(agent.stubCalls("mkconf"), (QList<QStringList>{{"mkconf"}}));
        QCOMPARE(agent.stubCalls("update-initramfs"), (QList<QStringList>{{"update-initramfs", "-u"}}));
        // Each disk, the spare included, ends with one partition flagged raid.
        for (const QString &d : {a, b, c})
            QCOMPARE(table(d), QStringList{"1:raid"});

        // The agent wrote mkconf's output as mdadm.conf into the upper layer of the /etc overlay,
        // byte for byte, with mode 0644.
        const QString conf = agent.overlayUpper("/etc") + "/mdadm/mdadm.conf";
        QFile written(conf);
        QVERIFY(written.open(QIODevice::ReadOnly));
        QCOMPARE(written.readAll(), fixture("mkconf-raid1-raid5-raid0.txt"));
        struct stat st;
        QCOMPARE(::stat(QFile::encodeName(conf).constData(), &st), 0);
        QCOMPARE(int(st.st_mode & 07777), 0644);
        // The test runs outside the agent's namespace and so sees the host's /etc. That file must
        // be either absent or of a different size than the one written.
        QVERIFY(!QFile::exists("/etc/mdadm/mdadm.conf") || QFile("/etc/mdadm/mdadm.conf").size() != written.size());
        QCOMPARE(agent.stop(), 0);
    }
};

QTEST_MAIN(TestE2eRaid)
#include "tst_e2e_raid.moc"
