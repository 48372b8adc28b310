/*
 * Keeps disks, arrays and the order arrays were added in, all under one mutex, and routes every
 * call the fake runner receives through answer(), which picks a handler by program name. Each
 * handler reads or edits the model under that lock. Handlers that edit release the lock before
 * calling publish(), which takes it again and rewrites the runner's devices, sysfs partition files
 * and /proc/mdstat from the model. The sequence is always edit, unlock, publish. Tests set the
 * failure sets, gates and hooks first, then run the code under test and read the results back
 * through calls(), changes(), disk(), array() or waitCalls().
 */
#ifndef TST_EKRAID_FAKES_H
#define TST_EKRAID_FAKES_H

// A small simulated machine behind the fake process runner for the RAID
// tests: disks with partition tables, md arrays in /proc/mdstat and their
// `mdadm -D` reports, and the tools that change them (parted, wipefs,
// mdadm -CR/--stop/--zero-superblock, mkconf, update-initramfs), answering
// with the output formats and exit codes of the real tools.

#include "fakerunner.h"
#include "testutil.h"

#include <QElapsedTimer>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QSet>
#include <QStringList>
#include <QThread>

#include <functional>
#include <memory>
#include <mutex>

// Owned through a shared_ptr so that install() can give the runner only a weak reference; once the
// test drops its last owner, the runner's handler answers FakeAnswer::missing().
class FakeMachine : public std::enable_shared_from_this<FakeMachine>
{
public:
    struct Disk
    {
        // Bytes; 512 MiB by default, reported unchanged as lsblk's size.
        qint64 size = 536870912;
        QString model = QStringLiteral("QEMU HARDDISK");
        // Copied as it stands, trailing spaces included, into lsblk's vendor field.
        QString vendor = QStringLiteral("ATA     ");
        bool ro = false;
        QString mountpoint;      // of the disk itself ("/" for the system disk)
        QList<int> parts;        // partition numbers
        bool pv = false;         // the disk is an LVM physical volume
        QSet<int> pvParts;       // partitions that are physical volumes
        // Makes parted mklabel fail, and makes publish() report the disk as not free even when no
        // array uses it.
        bool busy = false;       // held by something outside the model
        // Set by wipefs and cleared by mklabel; it picks which wipefs fixture the next wipefs
        // gets. A disk with no partitions and wiped false gets the GPT fixture once, then the
        // clean one.
        bool wiped = false;
    };
    struct Array
    {
        // Written into /proc/mdstat as "raidN" and into the generated -D report.
        int level = 1;
        // Listed in slot order, so the first member is slot 0 in both mdstat and the report.
        QStringList members;
        QStringList spares;
        bool mounted = false;
        QByteArray report;       // a canned `mdadm -D` report instead of the generated one
    };

    // The predicate accepts every argv, so each program call goes to answer(). The lambda holds
    // only a weak pointer; a shared one would form a cycle, because the machine owns the runner.
    // The final publish() writes /proc/mdstat before any disk or array exists.
    static std::shared_ptr<FakeMachine> install()
    {
        auto machine = std::make_shared<FakeMachine>();
        machine->runner = FakeRunner::install();
        std::weak_ptr<FakeMachine> weak = machine;
        machine->runner->onCall([](const QStringList &) { return true; },
                                [weak](const HX2ProcessCall &call) {
                                    if (auto m = weak.lock())
                                        return m->answer(call);
                                    return FakeAnswer::missing();
                                });
        machine->publish();
        return machine;
    }

    std::shared_ptr<FakeRunner> runner;

    // Failure and delay knobs (set before the operation starts).
    QSet<QString> failCreate;           // array paths whose mdadm -CR fails
    // Checked before the busy flag. A listed disk fails mklabel with the "being used" message even
    // when it is idle.
    QSet<QString> failLabel;            // disks whose parted mklabel fails
    QSet<QString> failStop;             // arrays whose mdadm --stop fails
    // Passed before the per-array gate and before the failure checks, so even a create that is set
    // to fail waits here first.
    std::shared_ptr<FakeGate> createGate;                       // holds every mdadm -CR
    QHash<QString, std::shared_ptr<FakeGate>> createGates;      // holds mdadm -CR of one array
    QHash<QString, std::shared_ptr<FakeGate>> stopGates;
    std::shared_ptr<FakeGate> initramfsGate;
    // Called without the machine lock held, so it may call addDisk or addArray safely.
    std::function<void()> duringInitramfs;   // runs inside update-initramfs, before it answers
    // Read once, when the machine is built; a test that needs a different mkconf output replaces
    // it before the run.
    QByteArray mkconfOut = fixture(QStringLiteral("mkconf-raid1-raid5-raid0.txt"));
    int mkconfExit = 0;

    // Replaces any earlier disk at the same path, then republishes so the new device is visible at
    // once.
    void addDisk(const QString &path, const Disk &disk)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_disks.insert(path, disk);
        }
        publish();
    }
    void addArray(const QString &dev, const Array &array)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_arrays.insert(dev, array);
            // Prepended, so the newest array comes first in m_order, in arrays() and in
            // /proc/mdstat.
            m_order.prepend(dev);
        }
        publish();
    }
    // Fills /proc/mdstat with names only (for naming tests).
    void addNames(const QStringList &devs)
    {
        for (const QString &dev : devs)
            addArray(dev, Array());
    }
    QStringList arrays() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_order;
    }
    Disk disk(const QString &path) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_disks.value(path);
    }
    Array array(const QString &dev) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_arrays.value(dev);
    }
    // A "p" goes in only when the disk name ends in a digit. For example, /dev/sdb with 1 gives
    // /dev/sdb1, and /dev/nvme0n1 with 1 gives /dev/nvme0n1p1. The disk path must not be empty.
    static QString partPath(const QString &disk, int n)
    {
        return disk + (disk.at(disk.size() - 1).isDigit() ? QStringLiteral("p") : QString()) + QString::number(n);
    }

    // The calls of one program, each as its argv without the program.
    QList<QStringList> calls(const QString &program) const
    {
        QList<QStringList> out;
        for (const QStringList &a : runner->argvs(program))
            out.append(a.mid(1));
        return out;
    }
    // Every call that changes or asks about RAID and disks, in order
    // (lsblk, pvscan and mdadm -D left out).
    QList<QStringList> changes() const
    {
        QList<QStringList> out;
        for (const QStringList &a : runner->argvs()) {
            if (a.first() == QLatin1String("lsblk") || a.first() == QLatin1String("pvscan"))
                continue;
            if (a.first() == QLatin1String("mdadm") && a.value(1) == QLatin1String("-D"))
                continue;
            out.append(a);
        }
        return out;
    }
    // Polls every 5 ms until the runner's count for the prefix reaches count. Returns false once
    // timeoutMs has passed.
    bool waitCalls(const QStringList &prefix, int count, int timeoutMs = 20000) const
    {
        QElapsedTimer t;
        t.start();
        while (runner->count(prefix) < count) {
            if (t.elapsed() > timeoutMs)
                return false;
            QThread::msleep(5);
        }
        return true;
    }

    // Runs on whichever thread made the process call. Only lsblk, pvscan and mdadm -D answer from
    // the model without changing it. mdadm receives the whole call because create reads its
    // finishMs.
    FakeAnswer answer(const HX2ProcessCall &call)
    {
        const QString program = call.program;
        const QStringList a = call.args;
        if (program == QLatin1String("lsblk"))
            return lsblk(a);
        if (program == QLatin1String("pvscan"))
            return pvscan();
        if (program == QLatin1String("parted"))
            return parted(a);
        if (program == QLatin1String("wipefs"))
            return wipefs(a);
        if (program == QLatin1String("mdadm"))
            return mdadm(call);
        // Returns the mkconf text with the configured exit code, even when that code is nonzero.
        if (program == QLatin1String("/usr/share/mdadm/mkconf")) {
            FakeAnswer r = FakeAnswer::ok(mkconfOut);
            r.exitCode = mkconfExit;
            return r;
        }
        if (program == QLatin1String("update-initramfs")) {
            // Waits at the gate first, then runs the hook, and only then answers. A test can
            // therefore act while initramfs is still running.
            if (initramfsGate)
                initramfsGate->pass(-1);
            if (duringInitramfs)
                duringInitramfs();
            return FakeAnswer::ok();
        }
        return FakeAnswer::missing();
    }

private:
    // Mutable so that the const getters can lock it. It is not recursive: any method that holds it
    // must not call publish() or addArray().
    mutable std::mutex m_mutex;
    // A QMap keeps disks sorted by path, so lsblk, pvscan and locate() visit them in path order.
    QMap<QString, Disk> m_disks;
    QHash<QString, Array> m_arrays;
    QStringList m_order;

    // The text after the last slash; a path with no slash is returned whole, since lastIndexOf
    // gives -1.
    static QString base(const QString &path) { return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1); }
    static FakeAnswer withErr(FakeAnswer answer, const char *stderrFixture)
    {
        answer.err = fixture(QString::fromLatin1(stderrFixture));
        return answer;
    }

    // Which disk and partition a path names (partition 0: the disk itself).
    bool locate(const QString &path, QString &disk, int &part) const
    {
        for (auto it = m_disks.constBegin(); it != m_disks.constEnd(); ++it) {
            if (it.key() == path) {
                disk = it.key();
                part = 0;
                return true;
            }
            for (int n : it.value().parts) {
                if (partPath(it.key(), n) == path) {
                    disk = it.key();
                    part = n;
                    return true;
                }
            }
        }
        return false;
    }
    // Requires m_mutex to be held. Collects members and spares of every array. An array used
    // inside another array therefore shows up here too.
    QSet<QString> activeMembers() const
    {
        QSet<QString> used;
        for (auto it = m_arrays.constBegin(); it != m_arrays.constEnd(); ++it) {
            for (const QString &p : it.value().members + it.value().spares)
                used.insert(p);
        }
        return used;
    }

    // Pushes the model into the runner: devices for the exclusive-open
    // probe, /proc/mdstat and the sysfs partition numbers.
    void publish()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const QSet<QString> used = activeMembers();
        for (auto it = m_disks.constBegin(); it != m_disks.constEnd(); ++it) {
            bool held = it.value().busy || used.contains(it.key());
            // Only partition numbers 1 to 16 are synced. For any of those not in parts, a leftover
            // device and sysfs file from an earlier publish are removed.
            for (int n = 1; n <= 16; ++n) {
                const QString p = partPath(it.key(), n);
                if (it.value().parts.contains(n)) {
                    runner->setDevice(p, true, !used.contains(p));
                    runner->setSystemFile(QStringLiteral("/sys/class/block/") + base(p) + QStringLiteral("/partition"),
                                          QByteArray::number(n) + '\n');
                    held = held || used.contains(p);
                } else {
                    runner->removeDevice(p);
                    runner->removeSystemFile(QStringLiteral("/sys/class/block/") + base(p) + QStringLiteral("/partition"));
                }
            }
            // The whole disk is held if it is busy, is itself a member, or has any partition that
            // is a member.
            runner->setDevice(it.key(), true, !held);
        }
        QByteArray mdstat = "Personalities : [linear] [multipath] [raid0] [raid1] [raid6] [raid5] [raid4] [raid10] \n";
        for (const QString &dev : m_order) {
            const Array &a = m_arrays.value(dev);
            // An array is held while mounted, or while it is a member of another array.
            runner->setDevice(dev, true, !a.mounted && !used.contains(dev));
            QByteArray line = base(dev).toUtf8() + " : active raid" + QByteArray::number(a.level);
            int i = 0;
            for (const QString &m : a.members)
                line += ' ' + base(m).toUtf8() + '[' + QByteArray::number(i++) + ']';
            for (const QString &s : a.spares)
                line += ' ' + base(s).toUtf8() + '[' + QByteArray::number(i++) + "](S)";
            // The block count and "[2/2] [UU]" are fixed text, whatever the level or member count.
            mdstat += line + "\n      1042432 blocks super 1.2 [2/2] [UU]\n      \n";
        }
        mdstat += "unused devices: <none>\n";
        runner->setSystemFile(QStringLiteral("/proc/mdstat"), mdstat);
    }

    // "ro" is added only when withRo is true, and "children" only when the disk has partitions.
    // The serial is "QM" plus the device name.
    QJsonObject lsblkEntry(const QString &path, const Disk &d, bool withRo) const
    {
        QJsonObject e{{"name", base(path)}, {"path", path}, {"tran", "sata"}, {"size", d.size}, {"serial", "QM" + base(path)},
                      {"model", d.model}, {"mountpoint", d.mountpoint.isEmpty() ? QJsonValue() : QJsonValue(d.mountpoint)},
                      {"fssize", QJsonValue()}, {"fsused", QJsonValue()}, {"fsuse%", QJsonValue()}, {"vendor", d.vendor},
                      {"type", "disk"}, {"wwn", QJsonValue()}, {"uuid", QJsonValue()}, {"pkname", QJsonValue()}};
        if (withRo)
            e.insert("ro", d.ro);
        QJsonArray children;
        for (int n : d.parts)
            children.append(partEntry(path, n, withRo));
        if (!children.isEmpty())
            e.insert("children", children);
        return e;
    }
    // Every partition reports the same fixed size and names its disk in pkname.
    QJsonObject partEntry(const QString &disk, int n, bool withRo) const
    {
        const QString p = partPath(disk, n);
        QJsonObject e{{"name", base(p)}, {"path", p}, {"tran", QJsonValue()}, {"size", 534773760}, {"serial", QJsonValue()},
                      {"model", QJsonValue()}, {"mountpoint", QJsonValue()}, {"fssize", QJsonValue()}, {"fsused", QJsonValue()},
                      {"fsuse%", QJsonValue()}, {"vendor", QJsonValue()}, {"type", "part"}, {"wwn", QJsonValue()},
                      {"uuid", QJsonValue()}, {"pkname", base(disk)}};
        if (withRo)
            e.insert("ro", false);
        return e;
    }

    // An argv of exactly four elements counts as a single-device query, with the path at index 3.
    // Any other length lists every disk.
    FakeAnswer lsblk(const QStringList &a)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const QString columns = a.value(2);
        if (a.size() == 4) {  // partExists
            QString disk;
            int part = 0;
            if (!locate(a.at(3), disk, part)) {
                // Exit code 32 together with the "not a block device" message on stderr.
                FakeAnswer r = FakeAnswer::fixture(QStringLiteral("lsblk-partexists-missing-device.json"), 32);
                r.err = "lsblk: " + a.at(3).toUtf8() + ": not a block device\n";
                return r;
            }
            // Partition 0 from locate() means the path is the disk itself.
            QJsonObject e = part ? partEntry(disk, part, false) : lsblkEntry(disk, m_disks.value(disk), false);
            return FakeAnswer::ok(QJsonDocument(QJsonObject{{"blockdevices", QJsonArray{e}}}).toJson());
        }
        // Chosen from the column list at argv index 2. Only a list ending in ",ro" adds the ro
        // field.
        const bool withRo = columns.endsWith(QLatin1String(",ro"));
        QJsonArray top;
        for (auto it = m_disks.constBegin(); it != m_disks.constEnd(); ++it)
            top.append(lsblkEntry(it.key(), it.value(), withRo));
        return FakeAnswer::ok(QJsonDocument(QJsonObject{{"blockdevices", top}}).toJson());
    }

    // Lists each whole disk marked pv, then its pvParts. pvParts are listed even when that
    // partition is not in parts.
    FakeAnswer pvscan()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        QByteArray out;
        int n = 0;
        for (auto it = m_disks.constBegin(); it != m_disks.constEnd(); ++it) {
            if (it.value().pv) {
                out += "  " + it.key().toUtf8() + '\n';
                ++n;
            }
            for (int p : it.value().pvParts) {
                out += "  " + partPath(it.key(), p).toUtf8() + '\n';
                ++n;
            }
        }
        if (n == 0)
            return FakeAnswer::fixture(QStringLiteral("pvscan-s-no-pv.txt"));
        // Only the count changes; the size and VG figures are fixed text.
        out += "  Total: " + QByteArray::number(n) + " [<2.88 GiB] / in use: 0 [0   ] / in no VG: 0 [0   ]\n";
        return FakeAnswer::ok(out);
    }

    // The disk is at argv index 1 and the operation at index 2. Every early return leaves the
    // model unchanged, so it skips publish().
    FakeAnswer parted(const QStringList &a)
    {
        FakeAnswer r;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            const QString disk = a.value(1);
            const QString op = a.value(2);
            if (!m_disks.contains(disk))
                return FakeAnswer::fail(1, "Error: Could not stat device " + disk.toUtf8() + " - No such file or directory.\n");
            Disk &d = m_disks[disk];
            if (op == QLatin1String("mklabel")) {
                if (failLabel.contains(disk) || d.busy)
                    return FakeAnswer::fail(1, "Error: Partition(s) on " + disk.toUtf8() + " are being used.\n");
                d.parts.clear();
                d.pvParts.clear();
                d.wiped = false;
            } else if (op == QLatin1String("mkpart")) {
                // Whatever the arguments, the disk ends up with exactly partition 1.
                d.parts = {1};
            } else if (op == QLatin1String("set")) {
                // The partition number comes from argv index 3; a non-number reads as 0 and fails.
                if (!d.parts.contains(a.value(3).toInt()))
                    return FakeAnswer::fail(1, "Error: Partition doesn't exist.\n");
            } else if (op == QLatin1String("rm")) {
                const int n = a.value(3).toInt();
                if (!d.parts.contains(n))
                    return withErr(FakeAnswer::fixture(QStringLiteral("parted-rm-1-no-partition.txt"), 1), "parted-rm-1-no-partition.stderr.txt");
                d.parts.removeAll(n);
                d.pvParts.remove(n);
                r = FakeAnswer::fixture(QStringLiteral("parted-rm-1.txt"));
            } else {
                return FakeAnswer::fail(1);
            }
            // rm has already set its own fixture answer; every other successful operation answers
            // an empty ok.
            if (op != QLatin1String("rm"))
                r = FakeAnswer::ok();
        }
        // Called after the lock block has closed, since publish() takes the same mutex.
        publish();
        return r;
    }

    // A path that is not a known disk gets the clean fixture, and nothing in the model changes.
    FakeAnswer wipefs(const QStringList &a)
    {
        FakeAnswer r = FakeAnswer::fixture(QStringLiteral("wipefs-a-clean-disk.txt"));
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            const QString dev = a.value(1);
            if (m_disks.contains(dev)) {
                Disk &d = m_disks[dev];
                // A disk that has partitions, or that was never wiped, gets the GPT fixture.
                // Clearing pv here means pvscan stops listing the disk.
                if (!d.parts.isEmpty() || !d.wiped)
                    r = FakeAnswer::fixture(QStringLiteral("wipefs-a-gpt-disk.txt"));
                d.parts.clear();
                d.pvParts.clear();
                d.pv = false;
                d.wiped = true;
            }
        }
        publish();
        return r;
    }

    FakeAnswer mdadm(const HX2ProcessCall &call)
    {
        const QStringList a = call.args;
        const QString op = a.value(0);
        const QString dev = a.value(1);
        // A non-empty canned report wins over the generated one.
        if (op == QLatin1String("-D")) {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!m_arrays.contains(dev)) {
                FakeAnswer r = FakeAnswer::fail(1);
                r.err = "mdadm: cannot open " + dev.toUtf8() + ": No such file or directory\n";
                return r;
            }
            const Array &arr = m_arrays.value(dev);
            return FakeAnswer::ok(arr.report.isEmpty() ? report(dev, arr) : arr.report);
        }
        // Reads a fixed layout from argv: the array at index 1, the level at 3, the member count
        // at 5, an optional "-c value" pair at 6, then the members, then an optional "-x count"
        // followed by spares. For example, -CR /dev/md0 -l 1 -n 2 /dev/sdb1 /dev/sdc1 gives level
        // 1 with two members.
        if (op == QLatin1String("-CR")) {
            if (createGate)
                createGate->pass(call.finishMs);
            if (auto gate = createGates.value(dev))
                gate->pass(call.finishMs);
            Array arr;
            arr.level = a.value(3).toInt();
            const int n = a.value(5).toInt();
            int i = 6;
            if (a.value(i) == QLatin1String("-c"))
                i += 2;
            arr.members = a.mid(i, n);
            i += n;
            if (a.value(i) == QLatin1String("-x"))
                arr.spares = a.mid(i + 2, a.value(i + 1).toInt());
            // The failure set is checked before the chunk rule. A listed array fails with "create
            // aborted" even when the argv would also break that rule.
            if (failCreate.contains(dev))
                return FakeAnswer::fail(1, "mdadm: create aborted\n");
            // A "-c" anywhere in argv counts here, for level 1 only.
            if (arr.level == 1 && a.contains(QStringLiteral("-c")))
                return withErr(FakeAnswer::fixture(QStringLiteral("mdadm-CR-raid1-with-chunk.txt"), 1), "mdadm-CR-raid1-with-chunk.stderr.txt");
            // Called without the lock held, because addArray locks and publishes by itself.
            addArray(dev, arr);
            FakeAnswer r = FakeAnswer::ok();
            r.err = "mdadm: array " + dev.toUtf8() + " started.\n";
            return r;
        }
        if (op == QLatin1String("--stop")) {
            // Waits before the lock is taken, so other tools keep working while a stop is held at
            // this gate.
            if (auto gate = stopGates.value(dev))
                gate->pass(-1);
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                if (!m_arrays.contains(dev)) {
                    FakeAnswer r = withErr(FakeAnswer::fixture(QStringLiteral("mdadm-stop-nonexistent.txt"), 1),
                                           "mdadm-stop-nonexistent.stderr.txt");
                    // The fixture's stderr names one fixed device, which is swapped here for the
                    // requested one.
                    r.err.replace("/dev/md99", dev.toUtf8());
                    return r;
                }
                // The same busy fixture answers all three cases: a forced failure, a mounted
                // array, or an array that is a member of another.
                if (failStop.contains(dev) || m_arrays.value(dev).mounted || activeMembers().contains(dev))
                    return withErr(FakeAnswer::fixture(QStringLiteral("mdadm-stop-nested50-sub-while-top-active.txt"), 1),
                               "mdadm-stop-nested50-sub-while-top-active.stderr.txt");
                m_arrays.remove(dev);
                m_order.removeAll(dev);
            }
            publish();
            return FakeAnswer::ok();
        }
        // Never changes the model. An active member gets exit 2, a device that is itself an array
        // gets the nested fixture, and anything else gets the plain member fixture.
        if (op == QLatin1String("--zero-superblock")) {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (activeMembers().contains(dev))
                return withErr(FakeAnswer::fixture(QStringLiteral("mdadm-zero-superblock-active-member.txt"), 2),
                               "mdadm-zero-superblock-active-member.stderr.txt");
            return FakeAnswer::fixture(m_arrays.contains(dev) ? QStringLiteral("mdadm-zero-superblock-nested50-sub.txt")
                                                              : QStringLiteral("mdadm-zero-superblock-member.txt"));
        }
        return FakeAnswer::fail(1);
    }

    // Only the level, device counts, name and device rows are computed; sizes, times, UUID and
    // major/minor are fixed text.
    QByteArray report(const QString &dev, const Array &arr) const
    {
        const int n = arr.members.size();
        const int s = arr.spares.size();
        QByteArray out = dev.toUtf8() + ":\n";
        out += "           Version : 1.2\n";
        out += "     Creation Time : Sat Dec 12 14:31:32 2026\n";
        out += "        Raid Level : raid" + QByteArray::number(arr.level) + '\n';
        out += "        Array Size : 1042432 (1018.00 MiB 1067.45 MB)\n";
        out += "      Raid Devices : " + QByteArray::number(n) + '\n';
        out += "     Total Devices : " + QByteArray::number(n + s) + '\n';
        out += "       Persistence : Superblock is persistent\n\n";
        out += "       Update Time : Sat Dec 12 14:31:43 2026\n";
        out += "             State : clean \n";
        out += "    Active Devices : " + QByteArray::number(n) + '\n';
        out += "   Working Devices : " + QByteArray::number(n + s) + '\n';
        out += "    Failed Devices : 0\n";
        out += "     Spare Devices : " + QByteArray::number(s) + "\n\n";
        out += "        Chunk Size : 64K\n\n";
        out += "Consistency Policy : resync\n\n";
        // Drops the first two characters of the device name, so /dev/md0 gives "testhost:0".
        out += "              Name : testhost:" + base(dev).mid(2).toUtf8() + "  (local to host testhost)\n";
        out += "              UUID : 15089306:46602c04:49e63a67:8c23d3c4\n";
        out += "            Events : 18\n\n";
        out += "    Number   Major   Minor   RaidDevice State\n";
        int i = 0;
        for (const QString &m : arr.members) {
            out += "       " + QByteArray::number(i) + "       8       17        " + QByteArray::number(i)
                + "      active sync   " + m.toUtf8() + '\n';
            ++i;
        }
        // A blank line goes between the member rows and the spare rows, only when spares exist;
        // spare numbers continue after the members.
        if (s)
            out += '\n';
        for (const QString &sp : arr.spares) {
            out += "       " + QByteArray::number(i) + "       8       65        -      spare   " + sp.toUtf8() + '\n';
            ++i;
        }
        return out;
    }
};

#endif
