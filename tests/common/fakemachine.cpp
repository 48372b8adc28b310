/*
 * Routes each process call of the fake runner to the last-plugged tool that names the program, and
 * models the disks that those tools read and change. The disks, the tool list and the last
 * publication share one recursive mutex taken through lock(). A tool changes state under that
 * lock, then calls publish() after releasing it. publish() gathers devices, udev links and kernel
 * files from the disks and from every tool, and marks held devices and their disks as not
 * exclusively openable. It then pushes the difference from the previous publication to the runner.
 * FakeDiskTools answers lsblk, pvscan, parted, wipefs and dd from the disk map.
 */
#include "fakemachine.h"

#include "testutil.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QThread>

FakeTool::~FakeTool() = default;

// These defaults make a tool's every run count as a change, add nothing to the publication or to
// lsblk, and leave parted print to the disk tools.
bool FakeTool::isQuery(const HX2ProcessCall &) const { return false; }

void FakeTool::publish(Published &) const {}

void FakeTool::lsblkChildren(const QString &, bool, QJsonArray &) const {}

bool FakeTool::lsblkDevice(const QString &, bool, QJsonObject &) const { return false; }

bool FakeTool::partedPrint(const QString &, FakeAnswer &) const { return false; }

std::shared_ptr<FakeMachine> FakeMachine::install()
{
    auto machine = std::make_shared<FakeMachine>();
    machine->runner = FakeRunner::install();
    // The handler holds only a weak pointer, so the runner does not keep the machine alive; once
    // the machine is gone, every call answers as a missing program.
    std::weak_ptr<FakeMachine> weak = machine;
    // The predicate accepts every argv, so the machine sees each call the runner gets.
    machine->runner->onCall([](const QStringList &) { return true; },
                            [weak](const HX2ProcessCall &call) {
                                if (auto m = weak.lock())
                                    return m->answer(call);
                                return FakeAnswer::missing();
                            });
    // The disk tools are plugged first, so any later tool that names one of their programs takes
    // it over.
    machine->plug(std::make_shared<FakeDiskTools>());
    return machine;
}

void FakeMachine::plugTool(const std::shared_ptr<FakeTool> &tool)
{
    {
        auto guard = lock();
        tool->m_machine = shared_from_this();
        m_tools.append(tool);
        // Plugging a tool makes its programs available again, even if they were unplugged before.
        for (const QString &p : tool->programs())
            m_unplugged.remove(p);
    }
    publish();
}

void FakeMachine::unplug(const QString &program)
{
    auto guard = lock();
    m_unplugged.insert(program);
}

std::shared_ptr<FakeTool> FakeMachine::toolFor(const QString &program, bool evenUnplugged) const
{
    auto guard = lock();
    if (!evenUnplugged && m_unplugged.contains(program))
        return nullptr;
    // Searching from the end makes the most recently plugged tool win a program that several tools
    // name.
    for (int i = m_tools.size() - 1; i >= 0; --i) {
        if (m_tools.at(i)->programs().contains(program))
            return m_tools.at(i);
    }
    return nullptr;
}

FakeAnswer FakeMachine::answer(const HX2ProcessCall &call)
{
    // toolFor releases the lock before run is called, so a tool can wait at a gate without holding
    // the machine's lock.
    const std::shared_ptr<FakeTool> tool = toolFor(call.program);
    return tool ? tool->run(call) : FakeAnswer::missing();
}

void FakeMachine::addDisk(const QString &path, const Disk &disk)
{
    {
        auto guard = lock();
        m_disks.insert(path, disk);
    }
    publish();
}

FakeMachine::Disk FakeMachine::disk(const QString &path) const
{
    auto guard = lock();
    return m_disks.value(path);
}

std::unique_lock<std::recursive_mutex> FakeMachine::lock() const { return std::unique_lock<std::recursive_mutex>(m_mutex); }

QMap<QString, FakeMachine::Disk> &FakeMachine::disks() { return m_disks; }

QString FakeMachine::partPath(const QString &disk, int n)
{
    // Adds "p" when the disk name ends in a digit: ("/dev/sda", 1) gives "/dev/sda1", and
    // ("/dev/nvme0n1", 1) gives "/dev/nvme0n1p1". The disk path must not be empty.
    return disk + (disk.at(disk.size() - 1).isDigit() ? QStringLiteral("p") : QString()) + QString::number(n);
}

// "/dev/sda1" gives "sda1"; a path with no slash gives itself, because lastIndexOf returns -1.
QString FakeMachine::base(const QString &path) { return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1); }

bool FakeMachine::locate(const QString &path, QString &disk, int &part) const
{
    auto guard = lock();
    // This matches only machine disks and their partitions by exact path, not links or devices
    // that other fakes make.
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

HX2DeviceState FakeMachine::device(const QString &path) const
{
    HX2DeviceState state;
    // This reports what the last publish pushed to the runner.
    runner->probeDevice(path, state);
    return state;
}

void FakeMachine::publish()
{
    auto guard = lock();
    FakeTool::Published now;
    for (auto it = m_disks.constBegin(); it != m_disks.constEnd(); ++it) {
        // A disk can be opened exclusively unless it is busy; each partition starts as exclusive
        // and is held only if it has a mount.
        now.devices.insert(it.key(), !it.value().busy);
        for (int n : it.value().parts) {
            const QString p = partPath(it.key(), n);
            now.devices.insert(p, true);
            if (it.value().partMounts.contains(n))
                now.held.insert(p);
            // For example, partition 1 of /dev/sda publishes /sys/class/block/sda1/partition
            // containing "1\n".
            now.files.insert(QStringLiteral("/sys/class/block/") + base(p) + QStringLiteral("/partition"), QByteArray::number(n) + '\n');
        }
    }
    for (const std::shared_ptr<FakeTool> &tool : m_tools)
        tool->publish(now);
    // What is held cannot be opened exclusively, nor can the disk of a held
    // partition.
    for (QString path : now.held) {
        // A held link is resolved to its device first, so holding /dev/mapper/... marks the node
        // it points to.
        path = now.links.value(path, path);
        if (now.devices.contains(path))
            now.devices[path] = false;
        QString disk;
        int part = 0;
        // Holding a partition also marks its disk: a mounted /dev/sda1 makes both /dev/sda1 and
        // /dev/sda non-exclusive.
        if (locate(path, disk, part))
            now.devices[disk] = false;
    }

    // Devices and links from the previous publication that are now gone are removed from the
    // runner before the current state is set.
    for (auto it = m_last.devices.constBegin(); it != m_last.devices.constEnd(); ++it) {
        if (!now.devices.contains(it.key()))
            runner->removeDevice(it.key());
    }
    for (auto it = m_last.links.constBegin(); it != m_last.links.constEnd(); ++it) {
        if (!now.links.contains(it.key()))
            runner->removeDevice(it.key());
    }
    for (auto it = now.devices.constBegin(); it != now.devices.constEnd(); ++it)
        runner->setDevice(it.key(), true, it.value());
    for (auto it = now.links.constBegin(); it != now.links.constEnd(); ++it)
        runner->setDeviceLink(it.key(), it.value());
    for (auto it = m_last.files.constBegin(); it != m_last.files.constEnd(); ++it) {
        if (!now.files.contains(it.key()))
            runner->removeSystemFile(it.key());
    }
    for (auto it = now.files.constBegin(); it != now.files.constEnd(); ++it)
        runner->setSystemFile(it.key(), it.value());
    // This is kept for the next diff and for the link lookup in parted print.
    m_last = now;
}

QList<QStringList> FakeMachine::calls(const QString &program) const
{
    QList<QStringList> out;
    for (const QStringList &a : runner->argvs(program))
        out.append(a.mid(1));
    return out;
}

QList<QStringList> FakeMachine::changes() const
{
    QList<QStringList> out;
    for (const HX2ProcessCall &c : runner->calls()) {
        // Unplugged programs still count, so a query stays out of the list even after its program
        // is unplugged. Calls that no tool names are kept as changes.
        const std::shared_ptr<FakeTool> tool = toolFor(c.program, true);
        if (tool && tool->isQuery(c))
            continue;
        out.append(FakeRunner::argvOf(c));
    }
    return out;
}

bool FakeMachine::waitCalls(const QStringList &prefix, int count, int timeoutMs) const
{
    QElapsedTimer t;
    t.start();
    // This polls every 5 ms and returns false once timeoutMs has passed without reaching count
    // calls that start with prefix.
    while (runner->count(prefix) < count) {
        if (t.elapsed() > timeoutMs)
            return false;
        QThread::msleep(5);
    }
    return true;
}

// ---- the disk tools --------------------------------------------------------

namespace {

FakeAnswer withErr(FakeAnswer answer, const char *stderrFixture)
{
    // The answer's stderr is replaced by the named fixture's contents.
    answer.err = fixture(QString::fromLatin1(stderrFixture));
    return answer;
}

QJsonObject partEntry(const QString &disk, int n, bool withRo, const QString &mountpoint = QString())
{
    const QString p = FakeMachine::partPath(disk, n);
    // Every partition reports the same size whatever its disk's size. An empty mountpoint becomes
    // JSON null.
    QJsonObject e{{"name", FakeMachine::base(p)}, {"path", p}, {"tran", QJsonValue()}, {"size", 534773760}, {"serial", QJsonValue()},
                  {"model", QJsonValue()}, {"mountpoint", mountpoint.isEmpty() ? QJsonValue() : QJsonValue(mountpoint)},
                  {"fssize", QJsonValue()}, {"fsused", QJsonValue()},
                  {"fsuse%", QJsonValue()}, {"vendor", QJsonValue()}, {"type", "part"}, {"wwn", QJsonValue()},
                  {"uuid", QJsonValue()}, {"pkname", FakeMachine::base(disk)}};
    if (withRo)
        e.insert("ro", false);
    return e;
}

QJsonObject diskEntry(const QString &path, const FakeMachine::Disk &d, bool withRo)
{
    const QString name = FakeMachine::base(path);
    // For example, /dev/sdb gets serial "QMsdb".
    QJsonObject e{{"name", name}, {"path", path}, {"tran", "sata"}, {"size", d.size}, {"serial", "QM" + name},
                  {"model", d.model}, {"mountpoint", d.mountpoint.isEmpty() ? QJsonValue() : QJsonValue(d.mountpoint)},
                  {"fssize", QJsonValue()}, {"fsused", QJsonValue()}, {"fsuse%", QJsonValue()}, {"vendor", d.vendor},
                  {"type", "disk"}, {"wwn", QJsonValue()}, {"uuid", QJsonValue()}, {"pkname", QJsonValue()}};
    if (withRo)
        e.insert("ro", d.ro);
    return e;
}

} // namespace

QStringList FakeDiskTools::programs() const
{
    return {QStringLiteral("lsblk"), QStringLiteral("pvscan"), QStringLiteral("parted"), QStringLiteral("wipefs"), QStringLiteral("dd")};
}

bool FakeDiskTools::isQuery(const HX2ProcessCall &call) const
{
    // Only lsblk and pvscan are queries; each parted run, print included, counts as a change.
    return call.program == QLatin1String("lsblk") || call.program == QLatin1String("pvscan");
}

FakeAnswer FakeDiskTools::run(const HX2ProcessCall &call)
{
    if (call.program == QLatin1String("lsblk"))
        return lsblk(call.args);
    if (call.program == QLatin1String("pvscan"))
        return pvscan();
    if (call.program == QLatin1String("parted"))
        return parted(call.args);
    if (call.program == QLatin1String("dd"))
        return FakeAnswer::ok();
    // Every program other than the four above reaches wipefs.
    return wipefs(call.args);
}

FakeAnswer FakeDiskTools::lsblk(const QStringList &a)
{
    std::shared_ptr<FakeMachine> m = machine();
    auto guard = m->lock();
    // The column list is the third argument; a fourth argument asks for one device.
    const QString columns = a.value(2);
    const bool withRo = columns.endsWith(QLatin1String(",ro"));
    // This copy of the tool list is taken under the lock that is held for the whole report.
    const QList<std::shared_ptr<FakeTool>> tools = m->m_tools;
    // The children of one node: partitions, then what the fakes build on it.
    auto withChildren = [&](QJsonObject e, const QJsonArray &parts) {
        QJsonArray children = parts;
        for (const std::shared_ptr<FakeTool> &tool : tools)
            tool->lsblkChildren(e.value("path").toString(), withRo, children);
        if (!children.isEmpty())
            e.insert("children", children);
        return e;
    };
    // The flagged inventory asks for "kname" in place of "name".
    const bool kname = columns.startsWith(QLatin1String("kname,"));
    auto named = [kname](QJsonObject e) {
        if (kname)
            e.insert(QStringLiteral("kname"), e.take(QStringLiteral("name")));
        return e;
    };
    auto fullDisk = [&](const QString &path, const FakeMachine::Disk &d) {
        QJsonArray parts;
        for (int n : d.parts)
            parts.append(withChildren(named(partEntry(path, n, withRo, d.partMounts.value(n))), QJsonArray()));
        return withChildren(named(diskEntry(path, d, withRo)), parts);
    };

    // A single device comes without children and without "ro". The machine's own disks are checked
    // first, then the tools in plug order.
    if (a.size() == 4) {  // one device: partExists
        const QString path = a.at(3);
        QString disk;
        int part = 0;
        QJsonObject e;
        if (m->locate(path, disk, part)) {
            e = part ? partEntry(disk, part, false, m->m_disks.value(disk).partMounts.value(part))
                     : diskEntry(disk, m->m_disks.value(disk), false);
        } else {
            bool found = false;
            for (const std::shared_ptr<FakeTool> &tool : tools)
                found = found || tool->lsblkDevice(path, false, e);
            if (!found) {
                // An unknown device exits with 32, using the fixture on stdout and an lsblk-style
                // message on stderr.
                FakeAnswer r = FakeAnswer::fixture(QStringLiteral("lsblk-partexists-missing-device.json"), 32);
                r.err = "lsblk: " + path.toUtf8() + ": not a block device\n";
                return r;
            }
        }
        return FakeAnswer::ok(QJsonDocument(QJsonObject{{"blockdevices", QJsonArray{e}}}).toJson());
    }
    QJsonArray top;
    // QMap order lists the disks sorted by path.
    for (auto it = m->m_disks.constBegin(); it != m->m_disks.constEnd(); ++it)
        top.append(fullDisk(it.key(), it.value()));
    return FakeAnswer::ok(QJsonDocument(QJsonObject{{"blockdevices", top}}).toJson());
}

FakeAnswer FakeDiskTools::pvscan()
{
    std::shared_ptr<FakeMachine> m = machine();
    auto guard = m->lock();
    QByteArray out;
    int n = 0;
    for (auto it = m->m_disks.constBegin(); it != m->m_disks.constEnd(); ++it) {
        if (it.value().pv) {
            out += "  " + it.key().toUtf8() + '\n';
            ++n;
        }
        // A disk that is a PV and has PV partitions lists both. For example, /dev/sdb plus
        // partition 1 of /dev/sdc gives two lines and "Total: 2".
        for (int p : it.value().pvParts) {
            out += "  " + FakeMachine::partPath(it.key(), p).toUtf8() + '\n';
            ++n;
        }
    }
    // With no PV at all, the output comes from the no-PV fixture.
    if (n == 0)
        return FakeAnswer::fixture(QStringLiteral("pvscan-s-no-pv.txt"));
    out += "  Total: " + QByteArray::number(n) + " [<2.88 GiB] / in use: 0 [0   ] / in no VG: 0 [0   ]\n";
    return FakeAnswer::ok(out);
}

FakeAnswer FakeDiskTools::parted(const QStringList &a)
{
    std::shared_ptr<FakeMachine> m = machine();
    FakeAnswer r;
    {
        auto guard = m->lock();
        // The device is the second argument and the operation the third.
        const QString disk = a.value(1);
        const QString op = a.value(2);
        if (op == QLatin1String("print")) {
            // A device's node and udev's links to it are one device.
            QStringList names{disk};
            // This uses the previous publication's links to find every name that udev gives this
            // device.
            for (auto it = m->m_last.links.constBegin(); it != m->m_last.links.constEnd(); ++it) {
                if (it.value() == disk)
                    names.append(it.key());
            }
            for (const std::shared_ptr<FakeTool> &tool : m->m_tools) {
                for (const QString &name : names) {
                    // The tools are asked front to back, the reverse of toolFor, and the first to
                    // answer wins.
                    if (tool->partedPrint(name, r))
                        return r;
                }
            }
            if (m->m_disks.contains(disk) && m->m_disks.value(disk).parts.isEmpty()) {
                r = FakeAnswer::fixture(QStringLiteral("parted-print-blank-disk.txt"));
                // The fixture's device path is replaced with the disk that was asked for.
                r.out.replace("/dev/sdc", disk.toUtf8());
                return r;
            }
        }
        // Any print that nothing above answered, like any op not listed below, exits 1.
        if (!m->m_disks.contains(disk))
            return FakeAnswer::fail(1, "Error: Could not stat device " + disk.toUtf8() + " - No such file or directory.\n");
        FakeMachine::Disk &d = m->m_disks[disk];
        if (op == QLatin1String("mklabel")) {
            if (m->failLabel.contains(disk) || d.busy)
                return FakeAnswer::fail(1, "Error: Partition(s) on " + disk.toUtf8() + " are being used.\n");
            // A new label drops partitions and PV flags and undoes a wipe, but it keeps staleFs.
            d.parts.clear();
            d.pvParts.clear();
            d.wiped = false;
            r = FakeAnswer::ok();
        } else if (op == QLatin1String("mkpart")) {
            // mkpart always leaves exactly partition 1, replacing any others.
            d.parts = {1};
            r = FakeAnswer::ok();
        } else if (op == QLatin1String("set")) {
            if (!d.parts.contains(a.value(3).toInt()))
                return FakeAnswer::fail(1, "Error: Partition doesn't exist.\n");
            r = FakeAnswer::ok();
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
    }
    // Runs that fail return before this point, so only a change is published.
    m->publish();
    return r;
}

FakeAnswer FakeDiskTools::wipefs(const QStringList &a)
{
    std::shared_ptr<FakeMachine> m = machine();
    FakeAnswer r = FakeAnswer::fixture(QStringLiteral("wipefs-a-clean-disk.txt"));
    {
        auto guard = m->lock();
        const QString dev = a.value(1);
        QString disk;
        int part = 0;
        // Only a wipe of partition 1 removes the stale file system, reporting the ext4 signature
        // it erased.
        if (m->locate(dev, disk, part) && part == 1 && !m->m_disks[disk].staleFs.isEmpty()) {
            r = FakeAnswer::ok(QByteArray("/dev/") + FakeMachine::base(dev).toUtf8()
                               + ": 2 bytes were erased at offset 0x00000438 (ext4): 53 ef\n");
            m->m_disks[disk].staleFs.clear();
        }
        if (m->m_disks.contains(dev)) {
            FakeMachine::Disk &d = m->m_disks[dev];
            // A disk with partitions, or one not wiped before, reports the GPT fixture; a second
            // wipe with nothing new reports the clean fixture. The wipe also clears the disk's PV
            // flags.
            if (!d.parts.isEmpty() || !d.wiped)
                r = FakeAnswer::fixture(QStringLiteral("wipefs-a-gpt-disk.txt"));
            d.parts.clear();
            d.pvParts.clear();
            d.pv = false;
            d.wiped = true;
        }
    }
    m->publish();
    return r;
}
