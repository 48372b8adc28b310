// Recovery of a volume group whose cache device is gone, with the real LVM
// tools on loop devices: a sparse image on a loop device takes the missing
// physical volume's place, the cache parts on it are removed and it leaves
// the group again.  This kernel has no device-mapper, so the group is made
// with inactive volumes and the partial activation fails; everything else
// is what the agent does.  LVM sees loop devices only (the stand-in is
// one) and archives into a private /etc/lvm/archive.
#include "canneddisks.h"
#include "ekdeviceclaims.h"
#include "eklvm.h"
#include "eklvmrouter.h"
#include "fakerunner.h"
#include "hx2cabinet.h"
#include "hx2file.h"
#include "privatemounts.h"
#include "testutil.h"
#include "volumetest.h"
#include "tsansuppressions.h"

#include <QtTest>

#include <unistd.h>

class TestEkLvmRecovery : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    LoopSet m_loops;
    QString m_vg;
    HX2Cabinet cabinet;

    static int lvm(const QStringList &argv)
    {
        const ProgramRun r = runProgram(argv.first(), argv.mid(1));
        if (r.code != 0)
            qWarning("%s: %s", qPrintable(argv.join(' ')), r.err.constData());
        return r.code;
    }
    static QStringList column(const QStringList &argv)
    {
        QStringList out;
        for (const QString &line : QString::fromUtf8(runProgram(argv.first(), argv.mid(1)).out).split('\n', Qt::SkipEmptyParts))
            out.append(line.trimmed());
        return out;
    }
    static QByteArray warnings() { return runProgram("lvs", {}).err; }
    QJsonObject secede()
    {
        EkLvmRouter router{EkServices(EkDeviceClaims())};
        QJsonObject reply{{"err", 9972}};
        router.doSlot(reply, QJsonObject{{"cmd", "vgcache_secede"}}, &cabinet);
        return reply;
    }

    // A group on two loop devices, the second of them (the "SSD") holding
    // the given volumes, and that device pulled out.  Returns its uuid.
    QString groupThatLostADevice(const QStringList &onSsd)
    {
        const QString hdd = m_loops.attach(64);
        const QString ssd = m_loops.attach(64);
        if (hdd.isEmpty() || ssd.isEmpty())
            return QString();
        if (lvm({"vgcreate", "-s", "4", m_vg, hdd, ssd}) != 0
            || lvm({"lvcreate", "--driverloaded", "n", "-an", "-Zn", "-L", "8m", "-n", "data", m_vg, hdd}) != 0)
            return QString();
        for (const QString &lv : onSsd) {
            if (lvm({"lvcreate", "--driverloaded", "n", "-an", "-Zn", "-L", "8m", "-n", lv, m_vg, ssd}) != 0)
                return QString();
        }
        const QString uuid = column({"pvs", "--noheading", "-o", "pv_uuid", ssd}).value(0);
        if (!m_loops.detach(ssd) || !warnings().contains("VG " + m_vg.toUtf8() + " is missing PV " + uuid.toUtf8()))
            return QString();
        return uuid;
    }
    // Nothing of a recovery is left: no image, no loop device on one.
    void noLeftovers(const QString &vg)
    {
        QCOMPARE(QDir("/tmp").entryList({"loop_" + vg + "*.img"}), QStringList());
        QVERIFY(!runProgram("losetup", {"-a"}).out.contains("/tmp/loop_" + vg.toUtf8()));
    }

private slots:
    void initTestCase()
    {
        QVERIFY(QDir().mkpath("/etc/lvm/archive"));
        QVERIFY(tmpfsOver("/etc/lvm/archive"));
        m_vg = QStringLiteral("ekrec%1").arg(::getpid());
        QVERIFY(isolateLvm(m_dir.filePath("lvm"), {"/dev/loop[0-9]+"}, "/etc/lvm/archive"));
    }
    void cleanup()
    {
        FakeRunner::uninstall();
        runProgram("vgreduce", {"-y", "--removemissing", "--force", m_vg});
        runProgram("vgremove", {"-y", "-f", m_vg});
        for (const QString &dev : m_loops.devices())
            runProgram("pvremove", {"-y", "-ff", dev});
        m_loops.detachAll();
    }

    void recoversTheGroup()
    {
        const QString uuid = groupThatLostADevice({m_vg + "_x_unused_cache"});
        if (uuid.isEmpty())
            QSKIP("no loop devices or LVM tools");
        const QJsonObject reply = secede();
        QCOMPARE(reply.value("err").toInt(), 0);
        const QString standIn = reply.value("results").toObject().value(m_vg).toString();
        QVERIFY2(standIn.startsWith("/dev/loop"), qPrintable(QJsonDocument(reply).toJson()));
        // The group has its first device only, misses nothing and keeps its volume.
        QCOMPARE(column({"pvs", "--noheading", "-o", "pv_name", "-S", "vg_name=" + m_vg}), m_loops.devices());
        QVERIFY(!warnings().contains(uuid.toUtf8()));
        QCOMPARE(column({"lvs", "--noheading", "-o", "lv_name", m_vg}), QStringList{"data"});
        noLeftovers(m_vg);
        // Nothing more to recover.
        QCOMPARE(secede(), (QJsonObject{{"err", 9931}}));
    }

    // A volume that is no cache part keeps the stand-in in the group: the
    // group is not reported as recovered, and it still misses its device.
    void reportsOnlyWhatLeftTheGroup()
    {
        const QString uuid = groupThatLostADevice({m_vg + "_x_unused_cache", "keep"});
        if (uuid.isEmpty())
            QSKIP("no loop devices or LVM tools");
        QCOMPARE(secede(), (QJsonObject{{"err", 9931}}));
        QVERIFY(warnings().contains("VG " + m_vg.toUtf8() + " is missing PV " + uuid.toUtf8()));
        QCOMPARE(column({"lvs", "--noheading", "-o", "lv_name", m_vg}), (QStringList{"data", "keep"}));
        noLeftovers(m_vg);
    }

    // No loop device takes the image: the search ends, nothing else runs.
    void loopSearchIsBounded()
    {
        auto fake = FakeRunner::install();
        FakeAnswer lvs = FakeAnswer::fixture("lvs-missing-pv.txt");
        lvs.err = fixture("lvs-missing-pv.stderr.txt");
        fake->on({"lvs"}, lvs);
        FakeAnswer busy = FakeAnswer::fixture("losetup-attach-busy.txt", 1);
        busy.err = fixture("losetup-attach-busy.stderr.txt");
        fake->onProgram("losetup", busy);
        fake->on(kTreeColumns, FakeAnswer::fixture("lsblk-alload-full.json"));
        fake->on({"pvscan"}, FakeAnswer::fixture("pvscan-missing-pv.txt"));
        QVERIFY(HX2File::saveBinary(fixture("lvm-archive-file-with-missing-pv.txt"), "/etc/lvm/archive/vg1_00025-199664200.vg"));
        EkLvm lvm{EkDeviceClaims()};
        QCOMPARE(lvm.vgchcheSecede(), QJsonObject());
        const QList<QStringList> tries = fake->argvs("losetup");
        QCOMPARE(tries.size(), 256);
        QCOMPARE(tries.first().value(1), QString("/dev/loop0"));
        QCOMPARE(tries.last().value(1), QString("/dev/loop255"));
        QVERIFY(tries.first().value(2).startsWith("/tmp/loop_vg1"));
        QVERIFY(!QFile::exists(tries.first().value(2)));
        QCOMPARE(fake->count({"pvcreate"}) + fake->count({"vgchange"}) + fake->count({"vgreduce"}), 0);
        QVERIFY(QFile::remove("/etc/lvm/archive/vg1_00025-199664200.vg"));
    }

    // The system's group (here one whose volume holds /srv) is not rebuilt:
    // no stand-in is made for its lost device; nor is any group while the
    // system's cannot be told.
    void systemGroupIsNotRecovered()
    {
        auto fake = FakeRunner::install();
        FakeAnswer lvs = FakeAnswer::fixture("lvs-missing-pv.txt");
        lvs.err = fixture("lvs-missing-pv.stderr.txt");
        fake->on({"lvs"}, lvs);
        fake->on(kTreeColumns, FakeAnswer::ok(fixture("lsblk-alload-full.json").replace("\"/mnt/vg1/data\"", "\"/srv/data\"")));
        fake->on({"pvscan"}, FakeAnswer::fixture("pvscan-missing-pv.txt"), 1);
        fake->on({"pvscan"}, FakeAnswer::fail(5, "  Cannot process volume group vg1\n"));
        fake->setDefault(FakeAnswer::ok());
        QVERIFY(HX2File::saveBinary(fixture("lvm-archive-file-with-missing-pv.txt"), "/etc/lvm/archive/vg1_00025-199664200.vg"));
        EkLvm lvm{EkDeviceClaims()};
        QCOMPARE(lvm.vgchcheSecede(), QJsonObject());
        QCOMPARE(lvm.vgchcheSecede(), QJsonObject());
        QCOMPARE(fake->count({"pvscan"}), 2);
        QCOMPARE(fake->count({"losetup"}) + fake->count({"pvcreate"}) + fake->count({"vgchange"}), 0);
        QVERIFY(QFile::remove("/etc/lvm/archive/vg1_00025-199664200.vg"));
    }
};

EK_TEST_MAIN_PRIVATE_MOUNTS(TestEkLvmRecovery, "/etc/lvm")
#include "tst_eklvmrecovery.moc"
