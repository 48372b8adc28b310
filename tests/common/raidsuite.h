#ifndef RAIDSUITE_H
#define RAIDSUITE_H

#include "ekraid.h"
#include "fakemdadm.h"

#include <QJsonObject>
#include <QObject>
#include <QSet>
#include <QStringList>

#include <memory>
#include <mutex>

// What the RAID creation and removal suites share: the md configuration
// and its rebuild steps, the raid0 layout parameter as the kernel shows it,
// and the simulated machine they start every test from.
extern const QString kMdadmConf;
extern const QStringList kMkconf;
extern const QStringList kInitramfs;
QByteArray layoutLine();   // "/sys/module/raid0/parameters/default_layout=0"
QString layoutFile();
QByteArray layoutDefault();

QStringList disks(const QString &letters);   // "bc": /dev/sdb, /dev/sdc
// The tool runs that make a disk a RAID member: its old member partition
// taken away first when it is one, then the new RAID partition, wiped.
QList<QStringList> partitioning(const QString &disk, bool member);

// The private mounts these suites run in: /etc an overlay, /sys/module a
// tmpfs with the raid0 parameter folder.  False when they cannot be had.
bool enterRaidMounts();

// Base of a RAID suite: the machine (md plugged in) with eight data disks
// that carry an old RAID partition, the system disk, a read-only disk and
// a disk with two partitions, the second an LVM physical volume; no md
// configuration and the raid0 layout at its default.  It counts the
// configuration rebuilds the started workers owe, so that a test can wait
// until every one of them is done.
class RaidSuite : public QObject
{
    Q_OBJECT

protected:
    std::shared_ptr<FakeMachine> m;
    std::shared_ptr<FakeMdadm> md;
    // What the arrays announced, taken on the announcing thread itself: a
    // queued delivery would hand the arguments over through Qt's own lock,
    // which ThreadSanitizer cannot see in the uninstrumented Qt library.
    QList<QJsonObject> created() const;
    QStringList removed() const;
    int m_confRuns = 0;  // configuration rebuilds a test has to wait for

private:
    mutable std::mutex m_announced;
    QList<QJsonObject> m_created;
    QStringList m_removed;

protected:

    void watch(EkRaid &raid);
    bool settled(const EkRaid &raid);
    bool create(EkRaid &raid, HX2Error &err, QString &dev, int level, const QStringList &devs,
                const QStringList &spares = QStringList(), int chunk = 512);
    bool remove(EkRaid &raid, HX2Error &err, const QString &dev);

private slots:
    void init();
    void cleanup();
};

// main() of a RAID suite: the test object run in the suites' private
// mounts (77, the skip code, when they cannot be had).
#define EK_RAID_TEST_MAIN(TestObject)                                           \
    int main(int argc, char *argv[])                                            \
    {                                                                           \
        if (!enterRaidMounts())                                                 \
            return 77;                                                          \
        QCoreApplication app(argc, argv);                                       \
        TestObject tc;                                                          \
        return QTest::qExec(&tc, argc, argv);                                   \
    }

#endif
