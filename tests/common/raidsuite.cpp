/*
 * Shared fixtures of the RAID suites: the md configuration and rebuild commands, the raid0 layout
 * parameter taken from a fixture line "path=value", and RaidSuite's per-test setup. init installs
 * a fresh FakeMachine with FakeMdadm plugged in and resets the announcements and the rebuild
 * counter. create and remove count each accepted request as one owed rebuild, and settled polls
 * until the workers are idle and the runner has seen that many rebuilds.
 */
#include "raidsuite.h"

#include "privatemounts.h"
#include "testutil.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>
#include <QtTest>

const QString kMdadmConf = QStringLiteral("/etc/mdadm/mdadm.conf");
const QStringList kMkconf{QStringLiteral("/usr/share/mdadm/mkconf")};
const QStringList kInitramfs{QStringLiteral("update-initramfs"), QStringLiteral("-u")};

QByteArray layoutLine() { return fixture(QStringLiteral("sys-module-raid0-parameters.txt")).trimmed(); }
// The path is the text before '=' and the default is the text after it, with a newline added for
// the file written in init.
QString layoutFile() { return QString::fromUtf8(layoutLine().split('=').value(0)); }
QByteArray layoutDefault() { return layoutLine().split('=').value(1) + '\n'; }

QStringList disks(const QString &letters)
{
    QStringList out;
    for (QChar c : letters)
        out.append(QStringLiteral("/dev/sd") + c);
    return out;
}

// Member disks first lose partition 1 and their signatures; every disk then gets a GPT label and
// one whole-disk partition flagged raid, and that partition is wiped. For /dev/sdb as a member
// that is six runs, the last being wipefs -a /dev/sdb1.
QList<QStringList> partitioning(const QString &disk, bool member)
{
    QList<QStringList> out;
    if (member) {
        out.append({"parted", "-s", disk, "rm", "1"});
        out.append({"wipefs", "-a", disk});
    }
    out.append({"parted", "-s", disk, "mklabel", "gpt"});
    out.append({"parted", "-s", disk, "mkpart", "primary", "0%", "100%"});
    out.append({"parted", "-s", disk, "set", "1", "raid", "on"});
    out.append({"wipefs", "-a", disk + "1"});
    return out;
}

bool enterRaidMounts()
{
    // enterPrivateMounts comes first, as it must; the parameters folder is created inside the new
    // tmpfs, which starts empty.
    if (!enterPrivateMounts() || !overlayOver(QStringLiteral("/etc")) || !tmpfsOver(QStringLiteral("/sys/module")))
        return false;
    return QDir().mkpath(QStringLiteral("/sys/module/raid0/parameters"));
}

void RaidSuite::init()
{
    m = FakeMachine::install();
    md = m->plug(std::make_shared<FakeMdadm>());
    {
        std::lock_guard<std::mutex> lock(m_announced);
        m_created.clear();
        m_removed.clear();
    }
    m_confRuns = 0;
    FakeMachine::Disk used;
    used.parts = {1};
    // Seven disks /dev/sdb to /dev/sdh plus /dev/sda below make the eight data disks, each
    // carrying partition 1.
    for (const QString &d : disks(QStringLiteral("bcdefgh")))
        m->addDisk(d, used);
    m->addDisk(QStringLiteral("/dev/sda"), used);
    FakeMachine::Disk system;
    system.mountpoint = QStringLiteral("/");
    system.busy = true;
    m->addDisk(QStringLiteral("/dev/vda"), system);
    FakeMachine::Disk ro;
    ro.ro = true;
    m->addDisk(QStringLiteral("/dev/vdc"), ro);
    FakeMachine::Disk lvm;
    lvm.parts = {1, 2};
    lvm.pvParts = {2};
    m->addDisk(QStringLiteral("/dev/sdi"), lvm);
    // The file is removed from the /etc overlay, so each test starts without an md configuration.
    QFile::remove(kMdadmConf);
    // The fixture must name the folder enterRaidMounts made, so that the write below lands in the
    // tmpfs.
    QCOMPARE(layoutFile(), QStringLiteral("/sys/module/raid0/parameters/default_layout"));
    QFile layout(layoutFile());
    QVERIFY(layout.open(QIODevice::WriteOnly | QIODevice::Truncate));
    layout.write(layoutDefault());
}

void RaidSuite::cleanup()
{
    FakeRunner::uninstall();
    md.reset();
    m.reset();
}

void RaidSuite::watch(EkRaid &raid)
{
    // Direct connections run the handlers on the emitting thread, which is why both lists are
    // guarded by m_announced.
    connect(&raid, &EkRaid::onCreated, this, [this](QJsonObject o) {
        std::lock_guard<std::mutex> lock(m_announced);
        m_created.append(o);
    }, Qt::DirectConnection);
    connect(&raid, &EkRaid::onRemoved, this, [this](QString dev) {
        std::lock_guard<std::mutex> lock(m_announced);
        m_removed.append(dev);
    }, Qt::DirectConnection);
}

QList<QJsonObject> RaidSuite::created() const
{
    std::lock_guard<std::mutex> lock(m_announced);
    return m_created;
}

QStringList RaidSuite::removed() const
{
    std::lock_guard<std::mutex> lock(m_announced);
    return m_removed;
}

bool RaidSuite::settled(const EkRaid &raid)
{
    QElapsedTimer t;
    t.start();
    // Waits while a worker is busy or mkconf has run fewer times than requests were accepted;
    // update-initramfs is awaited only when the fake mkconf exits 0. Two accepted creates give
    // m_confRuns 2, so two mkconf runs are needed.
    while (raid.creating() || raid.removing() || m->runner->count(kMkconf) < m_confRuns
           || (md->mkconfExit == 0 && m->runner->count(kInitramfs) < m_confRuns)) {
        // After 30 s it returns false, so the test fails instead of hanging.
        if (t.elapsed() > 30000)
            return false;
        QCoreApplication::processEvents();
        QThread::msleep(5);
    }
    // One last pass delivers events posted by the final step.
    QCoreApplication::processEvents();
    return true;
}

bool RaidSuite::create(EkRaid &raid, HX2Error &err, QString &dev, int level, const QStringList &devs, const QStringList &spares,
                       int chunk)
{
    const bool ok = raid.create(err, dev, level, toSet(devs), toSet(spares), chunk);
    // Only an accepted request counts as a rebuild to wait for.
    if (ok)
        ++m_confRuns;
    return ok;
}

bool RaidSuite::remove(EkRaid &raid, HX2Error &err, const QString &dev)
{
    const bool ok = raid.remove(err, dev);
    if (ok)
        ++m_confRuns;
    return ok;
}
