#include "ekdisk.h"

#include "hx2process.h"
#include "hx2utils.h"

#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMap>
#include <QSet>
#include <QVector>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <libudev.h>
#include <pthread.h>
#include <sys/stat.h>

// Set by stopHotplug() when it releases a udev monitor.
static std::atomic<bool> g_terminate{false};

namespace {

// Column lists of the lsblk reads.  The flagged inventory asks for "kname"
// instead of "name": lsblk then prints a flat list in which every device
// (partitions, arrays, mapped devices) is a top-level entry, an array once
// per member device with that member as its "pkname".
const char kTreeColumns[] = "name,path,tran,size,serial,model,mountpoint,fssize,fsused,fsuse%,vendor,type,wwn,uuid,pkname";
const char kListColumns[] = "name,path,tran,size,serial,model,mountpoint,fssize,fsused,fsuse%,vendor,type,wwn,uuid,pkname,ro";
const char kFlagColumns[] = "kname,path,tran,size,serial,model,mountpoint,fssize,fsused,fsuse%,vendor,type,wwn,uuid,pkname,ro";
const char kPartColumns[] = "name,path,size,mountpoint,fssize,fsused,fsuse%,type,uuid,pkname";

const int kStartMs = 10000;
const int kFinishMs = 30000;
const int kNoTemperature = -99999999;

// Runs lsblk with the given arguments and hands back its JSON document.
bool lsblkRead(const QStringList &args, QJsonObject &document)
{
    const HX2ProcessResult r = HX2Process::run(QStringLiteral("lsblk"), args, kStartMs, kFinishMs);
    if (!r.ok())
        return false;
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(r.out, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return false;
    document = doc.object();
    return true;
}

bool lsblkRead(const char *columns, QJsonObject &document)
{
    return lsblkRead(QStringList{QStringLiteral("-aJb"), QStringLiteral("-o"), QString::fromLatin1(columns)}, document);
}

QJsonArray blockDevices(const QJsonObject &document)
{
    return document.value(QLatin1String("blockdevices")).toArray();
}

// The devices that LVM uses as physical volumes, from `pvscan -s`.
QStringList pvList()
{
    QStringList pvs;
    const HX2ProcessResult r = HX2Process::run(QStringLiteral("pvscan"), QStringList{QStringLiteral("-s")}, kStartMs, kFinishMs);
    if (!r.ok())
        return pvs;
    const QStringList pieces = QString::fromUtf8(r.out).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (const QString &piece : pieces) {
        const QString line = piece.trimmed();
        if (line.startsWith(QLatin1String("/dev/")))
            pvs.append(line);
    }
    return pvs;
}

bool isReadOnly(const QJsonObject &node)
{
    const QJsonValue ro = node.value(QLatin1String("ro"));
    return ro.isBool() ? ro.toBool() : toBool(ro);
}

bool notNull(const QJsonValue &value)
{
    return !value.isNull() && !value.isUndefined();
}

// A value that is always written: a column lsblk left out becomes null.
QJsonValue always(const QJsonValue &value)
{
    return value.isUndefined() ? QJsonValue() : value;
}

// raid1 -> RAID-1, raid10 -> RAID-10.
QString raidModel(const QString &type)
{
    QString model = type.toUpper();
    model.insert(qMin(4, model.size()), QLatin1Char('-'));
    return model;
}

// A kernel device name as lsblk reports it, made into a /sys/block path.
// Names are the kernel's own; anything that could leave /sys/block is not
// followed.
QString sysBlockFile(const QString &kernelName, const char *leaf)
{
    if (kernelName.isEmpty() || kernelName.contains(QLatin1Char('/')) || kernelName == QLatin1String("..")
        || kernelName == QLatin1String("."))
        return QString();
    return QStringLiteral("/sys/block/") + kernelName + QLatin1String(leaf);
}

bool readSysBlock(const QString &kernelName, const char *leaf, QString &content)
{
    const QString path = sysBlockFile(kernelName, leaf);
    if (path.isEmpty())
        return false;
    const QByteArray bytes = HX2Process::readSystemFile(path);
    if (bytes.isEmpty())
        return false;
    content = QString::fromUtf8(bytes).trimmed();
    return true;
}

bool isSsd(const QString &kernelName)
{
    QString rotational;
    return readSysBlock(kernelName, "/queue/rotational", rotational) && rotational == QLatin1String("0");
}

int sectorSize(const QString &kernelName)
{
    QString text;
    if (!readSysBlock(kernelName, "/queue/physical_block_size", text))
        return 0;
    bool ok = false;
    const int size = text.toInt(&ok, 10);
    return ok ? size : 0;
}

int fahrenheit(int celsius)
{
    return celsius * 9 / 5 + 32;
}

// The last line of a tool's output (each trimmed) that begins with a prefix.
QString lastLineStartingWith(const QByteArray &output, const QString &prefix)
{
    const QStringList lines = QString::fromUtf8(output).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (int i = lines.size() - 1; i >= 0; --i) {
        const QString line = lines.at(i).trimmed();
        if (line.startsWith(prefix))
            return line;
    }
    return QString();
}

qint32 low32(qint64 value)
{
    return static_cast<qint32>(static_cast<quint32>(static_cast<quint64>(value) & 0xffffffffu));
}

// A thread of the system's own, started without exceptions: when the system
// cannot make one, start() says so and the caller runs the work itself.
class WorkThread
{
public:
    explicit WorkThread(std::function<void()> body) : m_body(new std::function<void()>(std::move(body))) {}
    ~WorkThread() { delete m_body; }
    WorkThread(const WorkThread &) = delete;
    WorkThread &operator=(const WorkThread &) = delete;

    bool start()
    {
        if (::pthread_create(&m_thread, nullptr, &WorkThread::trampoline, m_body) != 0)
            return false;
        m_started = true;
        m_body = nullptr;  // the thread owns it now
        return true;
    }
    void join()
    {
        if (m_started)
            ::pthread_join(m_thread, nullptr);
        m_started = false;
    }
    void detach()
    {
        if (m_started)
            ::pthread_detach(m_thread);
        m_started = false;
    }
    // The work on the caller's thread, for when start() failed.
    void runHere()
    {
        if (m_body)
            (*m_body)();
    }

private:
    static void *trampoline(void *arg)
    {
        std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()> *>(arg));
        (*body)();
        return nullptr;
    }

    std::function<void()> *m_body;
    pthread_t m_thread{};
    bool m_started = false;
};

void sleepMs(int ms)
{
    struct timespec left = {ms / 1000, (ms % 1000) * 1000000L};
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// The file-system column of partition 1 in `parted -s DEV print`.  The
// column is found from the table heading, since an empty file-system cell
// would otherwise shift the partition's name (or its flags) into its place.
QString partedFileSystem(const QByteArray &output)
{
    const QStringList lines = QString::fromUtf8(output).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    int from = -1;
    int to = -1;  // -1: up to the end of the line
    for (QString line : lines) {
        line.remove(QLatin1Char('\r'));
        if (from < 0) {
            if (!line.trimmed().startsWith(QLatin1String("Number ")))
                continue;
            const QLatin1String heading("File system");
            from = line.indexOf(heading);
            if (from < 0)
                return QString();
            int next = from + heading.size();
            while (next < line.size() && line.at(next) == QLatin1Char(' '))
                ++next;
            to = next < line.size() ? next : -1;
            continue;
        }
        const QStringList fields = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (fields.isEmpty() || fields.first() != QLatin1String("1"))
            continue;
        if (line.size() <= from)
            return QString();
        return (to < 0 ? line.mid(from) : line.mid(from, to - from)).trimmed();
    }
    return QString();
}

} // namespace

// One SMART and power-state probe of one device, run on a thread of its own.
class EkSmartCtl
{
public:
    std::unique_ptr<WorkThread> thread;
    std::atomic<bool> running{true};
    QString device;
    bool checkPower = false;
    bool sleep = false;
    bool warn = false;
    int temperature = kNoTemperature;

    void run(const QString &dev);

private:
    void checkPowerState(const QString &dev);
    void readReport(const QJsonObject &report);
};

void EkSmartCtl::run(const QString &dev)
{
    running.store(true);
    device = dev;
    sleep = false;
    warn = false;

    QElapsedTimer clock;
    clock.start();
    HX2Process report(QStringLiteral("smartctl"), QStringList{QStringLiteral("-aj"), dev});
    const bool reportStarted = report.start(kStartMs, kFinishMs);

    if (checkPower)
        checkPowerState(dev);

    QJsonObject reportObject;
    if (reportStarted) {
        // The report has had its time-out since it started, beside the check.
        const int left = qMax<qint64>(0, kFinishMs - clock.elapsed());
        report.waitFinished(static_cast<int>(left));
        const HX2ProcessResult &r = report.result();
        // smartctl sets bits of its exit code for findings; the report stands.
        if (r.started && r.finished && r.normalExit)
            reportObject = QJsonDocument::fromJson(r.out).object();
    }
    readReport(reportObject);
    running.store(false);
}

void EkSmartCtl::checkPowerState(const QString &dev)
{
    HX2Process standby(QStringLiteral("smartctl"), QStringList{QStringLiteral("-n"), QStringLiteral("standby"), dev});
    HX2Process state(QStringLiteral("hdparm"), QStringList{QStringLiteral("-C"), dev});
    const bool standbyStarted = standby.start(kStartMs, kFinishMs);
    if (state.start(kStartMs, kFinishMs) && state.waitFinished() && state.result().ok()) {
        const QString line = lastLineStartingWith(state.result().out, QStringLiteral("drive state is:"));
        // Only a drive whose state hdparm cannot tell is asked through smartctl.
        if (!line.isEmpty() && line.endsWith(QLatin1String("unknown")) && standbyStarted && standby.waitFinished()
            && standby.result().ok()) {
            const QString mode = lastLineStartingWith(standby.result().out, QStringLiteral("Device is in "));
            sleep = mode == QLatin1String("Device is in IDLE_A mode");
        }
    }
    standby.kill();
    state.kill();
}

void EkSmartCtl::readReport(const QJsonObject &report)
{
    if (!report.contains(QLatin1String("ata_smart_attributes"))) {
        // NVMe and SCSI reports carry the temperature directly.
        if (report.contains(QLatin1String("temperature")))
            temperature = toInt(report.value(QLatin1String("temperature")).toObject().value(QLatin1String("current")));
        return;
    }
    const QJsonArray table = report.value(QLatin1String("ata_smart_attributes")).toObject().value(QLatin1String("table")).toArray();
    for (const QJsonValue &v : table) {
        const QJsonObject attribute = v.toObject();
        const int id = toInt(attribute.value(QLatin1String("id")));
        const QJsonObject raw = attribute.value(QLatin1String("raw")).toObject();
        const qint32 rawValue = low32(toInt64(raw.value(QLatin1String("value"))));
        const qint32 threshold = low32(toInt64(attribute.value(QLatin1String("thresh"))));
        switch (id) {
        case 5: case 184: case 187: case 188: case 191: case 196: case 197: case 201:
            if (rawValue > threshold)
                warn = true;
            break;
        case 10: case 11: case 198:
            if (rawValue != 0)
                warn = true;
            break;
        case 194: {
            const QStringList words = toString(raw.value(QLatin1String("string"))).split(QLatin1Char(' '), Qt::SkipEmptyParts);
            if (!words.isEmpty()) {
                bool ok = false;
                const int t = words.first().toInt(&ok, 10);
                temperature = ok ? t : 0;
            }
            break;
        }
        default:
            break;
        }
    }
}

class EkDiskPrivate
{
public:
    explicit EkDiskPrivate(EkDisk *owner) : q(owner) {}

    void lsblkChildren(QJsonObject &destination, const QJsonArray &nodes) const;
    void childInfo(QJsonObject &destination, const QStringList &pvs, const QJsonObject &node, bool recurse) const;

    EkDisk *q;
    struct udev *udev = nullptr;
    std::atomic<bool> monitorRunning{false};
};

void EkDiskPrivate::lsblkChildren(QJsonObject &destination, const QJsonArray &nodes) const
{
    for (const QJsonValue &v : nodes) {
        const QJsonObject node = v.toObject();
        const QString path = toString(node.value(QLatin1String("path")));
        const QString type = toString(node.value(QLatin1String("type")));
        QJsonObject device;
        device.insert(QStringLiteral("dev"), path);
        device.insert(QStringLiteral("name"), always(node.value(QLatin1String("name"))));
        device.insert(QStringLiteral("type"), type);
        for (const char *key : {"tran", "size", "serial", "model", "mountpoint", "fssize", "fsused"}) {
            const QJsonValue value = node.value(QLatin1String(key));
            if (notNull(value))
                device.insert(QLatin1String(key), value);
        }
        const QJsonValue fsuse = node.value(QLatin1String("fsuse%"));
        if (notNull(fsuse))
            device.insert(QStringLiteral("fsuse"), fsuse);
        const QJsonValue vendor = node.value(QLatin1String("vendor"));
        if (notNull(vendor))
            device.insert(QStringLiteral("vendor"), toString(vendor).trimmed());
        for (const char *key : {"uuid", "pkname"}) {
            const QJsonValue value = node.value(QLatin1String(key));
            if (notNull(value))
                device.insert(QLatin1String(key), value);
        }
        if (type == QLatin1String("disk")) {
            const QJsonValue wwn = node.value(QLatin1String("wwn"));
            if (notNull(wwn))
                device.insert(QStringLiteral("wwn"), wwn);
        }
        const QJsonArray children = node.value(QLatin1String("children")).toArray();
        if (!children.isEmpty()) {
            QJsonObject nested;
            lsblkChildren(nested, children);
            device.insert(QStringLiteral("children"), nested);
        }
        destination.insert(path, device);
    }
}

void EkDiskPrivate::childInfo(QJsonObject &destination, const QStringList &pvs, const QJsonObject &node, bool recurse) const
{
    const QString type = toString(node.value(QLatin1String("type")));
    const bool isRaid = type.startsWith(QLatin1String("raid"));
    if (type == QLatin1String("disk") || isRaid) {
        const QString path = toString(node.value(QLatin1String("path")));
        QJsonObject device;
        device.insert(QStringLiteral("dev"), path);
        device.insert(QStringLiteral("type"), type);
        device.insert(QStringLiteral("model"), isRaid ? raidModel(type) : toString(node.value(QLatin1String("model"))).trimmed());
        device.insert(QStringLiteral("tran"), always(node.value(QLatin1String("tran"))));
        device.insert(QStringLiteral("size"), always(node.value(QLatin1String("size"))));
        device.insert(QStringLiteral("vendor"), toString(node.value(QLatin1String("vendor"))).trimmed());
        for (const char *key : {"serial", "wwn"}) {
            const QJsonValue value = node.value(QLatin1String(key));
            if (notNull(value))
                device.insert(QLatin1String(key), value);
        }
        device.insert(QStringLiteral("inuse"), (pvs.contains(path) || EkDisk::inUse(path)) ? 1 : 0);
        if (isSsd(toString(node.value(QLatin1String("name")))))
            device.insert(QStringLiteral("ssd"), 1);
        destination.insert(path, device);
    }
    if (!recurse)
        return;
    for (const QJsonValue &child : node.value(QLatin1String("children")).toArray())
        childInfo(destination, pvs, child.toObject(), true);
}

EkDisk::EkDisk(QObject *parent) : QObject(parent), d(new EkDiskPrivate(this)) {}

EkDisk::~EkDisk()
{
    delete d;
}

QJsonObject EkDisk::alload() const
{
    QJsonObject document;
    if (!lsblkRead(kTreeColumns, document))
        return QJsonObject();
    QJsonObject tree;
    d->lsblkChildren(tree, blockDevices(document));
    return tree;
}

QJsonObject EkDisk::allist() const
{
    QJsonObject document;
    if (!lsblkRead(kListColumns, document))
        return QJsonObject();
    QJsonObject result;
    for (const QJsonValue &v : blockDevices(document)) {
        const QJsonObject node = v.toObject();
        if (isReadOnly(node) || toString(node.value(QLatin1String("type"))) != QLatin1String("disk"))
            continue;
        const QString path = toString(node.value(QLatin1String("path")));
        QJsonObject device;
        device.insert(QStringLiteral("dev"), path);
        device.insert(QStringLiteral("tran"), always(node.value(QLatin1String("tran"))));
        device.insert(QStringLiteral("size"), always(node.value(QLatin1String("size"))));
        device.insert(QStringLiteral("type"), always(node.value(QLatin1String("type"))));
        device.insert(QStringLiteral("vendor"), toString(node.value(QLatin1String("vendor"))).trimmed());
        device.insert(QStringLiteral("model"), toString(node.value(QLatin1String("model"))).trimmed());
        for (const char *key : {"serial", "wwn"}) {
            const QJsonValue value = node.value(QLatin1String(key));
            if (notNull(value))
                device.insert(QLatin1String(key), value);
        }
        device.insert(QStringLiteral("inuse"), inUse(path) ? 1 : 0);
        result.insert(path, device);
    }
    return result;
}

QJsonObject EkDisk::allist(bool recurse) const
{
    QJsonObject document;
    if (!lsblkRead(kListColumns, document))
        return QJsonObject();
    const QStringList pvs = pvList();
    QJsonObject result;
    for (const QJsonValue &v : blockDevices(document)) {
        const QJsonObject node = v.toObject();
        if (isReadOnly(node))
            continue;
        d->childInfo(result, pvs, node, recurse);
    }
    return result;
}

QJsonObject EkDisk::alload(DiskTypeFlags flags)
{
    QJsonObject document;
    if (!lsblkRead(kFlagColumns, document))
        return QJsonObject();
    const QStringList pvs = flags.testFlag(InUse) ? pvList() : QStringList();

    // Every entry, whether lsblk printed its flat list (the usual answer to
    // a "kname" column list) or nested some under "children".  Parents are
    // known by kernel name: from "pkname" and from the nesting.
    struct Entry
    {
        QJsonObject node;
        QString kname;
        QString nestedIn;
    };
    QVector<Entry> entries;
    std::function<void(const QJsonArray &, const QString &)> collect = [&](const QJsonArray &nodes, const QString &parent) {
        for (const QJsonValue &v : nodes) {
            const QJsonObject node = v.toObject();
            const QString kname = toString(node.value(QLatin1String("kname")));
            entries.append(Entry{node, kname, parent});
            const QJsonArray children = node.value(QLatin1String("children")).toArray();
            if (!children.isEmpty())
                collect(children, kname);
        }
    };
    collect(blockDevices(document), QString());

    QHash<QString, QString> pathOf;            // kernel name -> device path
    QHash<QString, QSet<QString>> parentsOf;   // kernel name -> kernel names below which it is built
    QSet<QString> rootHolders;                 // devices mounted at "/"
    for (const Entry &e : entries) {
        if (e.kname.isEmpty())
            continue;
        if (!pathOf.contains(e.kname))
            pathOf.insert(e.kname, toString(e.node.value(QLatin1String("path"))));
        QSet<QString> &parents = parentsOf[e.kname];
        const QString pkname = toString(e.node.value(QLatin1String("pkname")));
        if (!pkname.isEmpty() && pkname != e.kname)
            parents.insert(pkname);
        if (!e.nestedIn.isEmpty() && e.nestedIn != e.kname)
            parents.insert(e.nestedIn);
        if (toString(e.node.value(QLatin1String("mountpoint"))) == QLatin1String("/"))
            rootHolders.insert(e.kname);
    }

    // The system disks: the top-level devices that "/" is built on, through
    // any chain of partitions, arrays and mapped devices.
    QSet<QString> systemDisks;
    {
        QSet<QString> seen;
        QList<QString> pending = rootHolders.values();
        while (!pending.isEmpty()) {
            const QString kname = pending.takeFirst();
            if (seen.contains(kname))
                continue;
            seen.insert(kname);
            const QSet<QString> parents = parentsOf.value(kname);
            if (parents.isEmpty()) {
                systemDisks.insert(pathOf.value(kname, QStringLiteral("/dev/") + kname));
                continue;
            }
            for (const QString &parent : parents)
                pending.append(parent);
        }
    }

    QMap<QString, QJsonObject> devices;
    for (const Entry &e : entries) {
        const QJsonObject &node = e.node;
        if (isReadOnly(node))
            continue;
        const QString type = toString(node.value(QLatin1String("type")));
        const bool isRaid = type.startsWith(QLatin1String("raid"));
        const bool listed = (flags.testFlag(Disk) && type == QLatin1String("disk")) || (flags.testFlag(Raid) && isRaid);
        if (!listed)
            continue;
        const QString path = toString(node.value(QLatin1String("path")));
        if (devices.contains(path))
            continue;  // an array met again through another member
        QJsonObject device;
        device.insert(QStringLiteral("dev"), path);
        device.insert(QStringLiteral("type"), isRaid ? QStringLiteral("raid") : type);
        device.insert(QStringLiteral("model"), isRaid ? raidModel(type) : toString(node.value(QLatin1String("model"))).trimmed());
        device.insert(QStringLiteral("tran"), always(node.value(QLatin1String("tran"))));
        device.insert(QStringLiteral("size"), always(node.value(QLatin1String("size"))));
        device.insert(QStringLiteral("vendor"), toString(node.value(QLatin1String("vendor"))).trimmed());
        for (const char *key : {"serial", "wwn"}) {
            const QJsonValue value = node.value(QLatin1String(key));
            if (notNull(value))
                device.insert(QLatin1String(key), value);
        }
        if (isSsd(e.kname))
            device.insert(QStringLiteral("ssd"), 1);
        device.insert(QStringLiteral("sector"), sectorSize(e.kname));
        if (flags.testFlag(InUse))
            device.insert(QStringLiteral("inuse"), (pvs.contains(path) || inUse(path)) ? 1 : 0);
        devices.insert(path, device);
    }

    if (flags.testFlag(Smart)) {
        // One probe per device, all at once; the answer waits for the
        // slowest, and every probe thread is joined before its state goes.
        std::vector<std::unique_ptr<EkSmartCtl>> probes;
        probes.reserve(static_cast<size_t>(devices.size()));
        const bool checkPower = flags.testFlag(Smart) || flags.testFlag(PowerState);
        for (auto it = devices.constBegin(); it != devices.constEnd(); ++it) {
            std::unique_ptr<EkSmartCtl> probe(new EkSmartCtl);
            probe->checkPower = checkPower;
            EkSmartCtl *raw = probe.get();
            const QString dev = it.key();
            probe->thread.reset(new WorkThread([raw, dev]() { raw->run(dev); }));
            if (!probe->thread->start())
                probe->thread->runHere();
            probes.push_back(std::move(probe));
        }
        for (const std::unique_ptr<EkSmartCtl> &probe : probes)
            probe->thread->join();
        for (const std::unique_ptr<EkSmartCtl> &probe : probes) {
            QJsonObject device = devices.value(probe->device);
            if (probe->warn)
                device.insert(QStringLiteral("warn"), 1);
            if (probe->sleep)
                device.insert(QStringLiteral("sleep"), 1);
            if (probe->temperature >= -9999) {
                device.insert(QStringLiteral("temperature"), probe->temperature);
                device.insert(QStringLiteral("fahrenheit"), fahrenheit(probe->temperature));
            }
            devices.insert(probe->device, device);
        }
    } else if (flags.testFlag(HddTemp) && !devices.isEmpty()) {
        const HX2ProcessResult r = HX2Process::run(QStringLiteral("hddtemp"), devices.keys(), kStartMs, kFinishMs);
        if (r.ok()) {
            const QStringList lines = QString::fromUtf8(r.out).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
            for (const QString &line : lines) {
                const QStringList pieces = line.split(QLatin1Char(':'), Qt::SkipEmptyParts);
                if (pieces.size() != 3)
                    continue;
                const QString reading = pieces.at(2).trimmed();
                const QString unit = QStringLiteral("°C");
                if (!reading.endsWith(unit))
                    continue;
                bool ok = false;
                int celsius = reading.left(reading.size() - unit.size()).toInt(&ok, 10);
                if (!ok)
                    celsius = 0;
                const QString dev = pieces.at(0).trimmed();
                auto it = devices.find(dev);
                if (it == devices.end())
                    continue;
                it->insert(QStringLiteral("temperature"), celsius);
                it->insert(QStringLiteral("fahrenheit"), fahrenheit(celsius));
            }
        }
    }

    QJsonObject result;
    for (auto it = devices.constBegin(); it != devices.constEnd(); ++it) {
        QJsonObject device = it.value();
        if (systemDisks.contains(device.value(QLatin1String("dev")).toString()))
            device.insert(QStringLiteral("sysdisk"), 1);
        result.insert(it.key(), device);
    }
    return result;
}

QJsonObject EkDisk::mounts() const
{
    QJsonObject table;
    const HX2ProcessResult r = HX2Process::run(QStringLiteral("df"), QStringList{QStringLiteral("-T"), QStringLiteral("-BM")}, 1000, 1000);
    if (!r.ok())
        return table;
    QString text = QString::fromUtf8(r.out);
    text.remove(QLatin1Char('\r'));
    const QStringList lines = text.trimmed().split(QLatin1Char('\n'));
    for (int i = 1; i < lines.size(); ++i) {
        const QString line = lines.at(i).trimmed();
        // Six blank-separated columns, then the mount point, which may hold
        // blanks of its own.
        QStringList fields;
        int pos = 0;
        while (fields.size() < 6 && pos < line.size()) {
            while (pos < line.size() && line.at(pos) == QLatin1Char(' '))
                ++pos;
            const int start = pos;
            while (pos < line.size() && line.at(pos) != QLatin1Char(' '))
                ++pos;
            if (pos > start)
                fields.append(line.mid(start, pos - start));
        }
        const QString mountpoint = line.mid(pos).trimmed();
        if (fields.size() < 6 || mountpoint.isEmpty() || !fields.at(0).startsWith(QLatin1String("/dev/")))
            continue;
        QString rate = fields.at(5);
        rate.remove(QLatin1Char('%'));
        bool ok = false;
        double use = rate.toDouble(&ok);
        if (!ok)
            use = 0;
        QJsonObject entry;
        entry.insert(QStringLiteral("fstype"), fields.at(1));
        entry.insert(QStringLiteral("size"), fields.at(2));
        entry.insert(QStringLiteral("used"), fields.at(3));
        entry.insert(QStringLiteral("free"), fields.at(4));
        entry.insert(QStringLiteral("rate"), use);
        entry.insert(QStringLiteral("mountpoint"), mountpoint);
        table.insert(fields.at(0), entry);
    }
    return table;
}

QStringList EkDisk::occupying(const QStringList &devices) const
{
    QStringList busy;
    for (const QString &device : devices) {
        if (inUse(device))
            busy.append(device);
    }
    return busy;
}

bool EkDisk::isUsed(const QString &device) const
{
    if (inUse(device))
        return true;
    const HX2ProcessResult r = HX2Process::run(QStringLiteral("pvscan"), QStringList{QStringLiteral("-s")}, kStartMs, kFinishMs);
    if (!r.ok())
        return false;
    const QStringList pieces = QString::fromUtf8(r.out).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (const QString &piece : pieces) {
        const QString line = piece.trimmed();
        if (!line.startsWith(QLatin1String("/dev/")))
            return false;
        if (line == device)
            return true;
    }
    return false;
}

bool EkDisk::inUse(const QString &device)
{
    const HX2DeviceState state = HX2Process::probeDevice(device);
    return !state.isBlock || !state.exclusiveOk;
}

bool EkDisk::isBlockDevice(const QString &path)
{
    // A canned device of a test backend; otherwise stat() alone, so that
    // asking never opens (let alone claims) the device.
    if (const std::shared_ptr<HX2ProcessBackend> fake = HX2Process::backend()) {
        HX2DeviceState state;
        if (fake->probeDevice(path, state))
            return state.isBlock;
    }
    const QByteArray name = QFile::encodeName(path);
    struct stat st;
    return !name.isEmpty() && ::stat(name.constData(), &st) == 0 && S_ISBLK(st.st_mode);
}

void EkDisk::cleanup(const QString &device, bool detach)
{
    if (!isBlockDevice(device))
        return;
    const QString path = device;
    WorkThread *wipe = new WorkThread([path]() {
        HX2Process::run(QStringLiteral("wipefs"), QStringList{QStringLiteral("-a"), path}, kStartMs, 1200000);
        HX2Process::run(QStringLiteral("dd"),
                        QStringList{QStringLiteral("bs=512K"), QStringLiteral("count=10"), QStringLiteral("if=/dev/zero"),
                                    QStringLiteral("of=") + path},
                        kStartMs, 1200000);
    });
    if (!wipe->start())
        wipe->runHere();
    else if (detach)
        wipe->detach();
    else
        wipe->join();
    delete wipe;
}

void EkDisk::stopHotplug()
{
    if (!d->udev)
        return;
    g_terminate.store(true);
    udev_unref(d->udev);
    d->udev = nullptr;
    while (d->monitorRunning.load())
        sleepMs(10);
}

QString EkDisk::fstype(const QString &device) const
{
    if (!isBlockDevice(device))
        return QString();
    const HX2ProcessResult r = HX2Process::run(QStringLiteral("parted"), QStringList{QStringLiteral("-s"), device, QStringLiteral("print")},
                                               kStartMs, 25000);
    if (!r.ok())
        return QString();
    return partedFileSystem(r.out);
}

bool EkDisk::partExists(const QString &device) const
{
    QJsonObject document;
    if (!lsblkRead(QStringList{QStringLiteral("-aJb"), QStringLiteral("-o"), QString::fromLatin1(kPartColumns), device}, document))
        return false;
    return !blockDevices(document).isEmpty();
}

bool EkDisk::partCreate(QString &part, const QString &disk) const
{
    if (!isBlockDevice(disk))
        return false;
    const QList<QStringList> steps{
        {QStringLiteral("-s"), disk, QStringLiteral("mklabel"), QStringLiteral("gpt")},
        {QStringLiteral("-s"), disk, QStringLiteral("mkpart"), QStringLiteral("primary"), QStringLiteral("0%"), QStringLiteral("100%")},
        {QStringLiteral("-s"), disk, QStringLiteral("set"), QStringLiteral("1"), QStringLiteral("raid"), QStringLiteral("on")},
    };
    for (const QStringList &args : steps) {
        if (!HX2Process::run(QStringLiteral("parted"), args, kStartMs, 3600000).ok())
            return false;
    }
    // nvme0n1 -> nvme0n1p1, md0 -> md0p1, sdb -> sdb1.
    const QString partition = disk + ((!disk.isEmpty() && disk.at(disk.size() - 1).isNumber()) ? QStringLiteral("p1") : QStringLiteral("1"));
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        if (clock.elapsed() >= 120000)
            return false;
        if (partExists(partition)) {
            part = partition;
            return true;
        }
        sleepMs(100);
    }
}

bool EkDisk::partRemove(const QString &disk) const
{
    if (!isBlockDevice(disk))
        return false;
    if (!HX2Process::run(QStringLiteral("parted"), QStringList{QStringLiteral("-s"), disk, QStringLiteral("rm"), QStringLiteral("1")},
                         kStartMs, 120000).ok())
        return false;
    return HX2Process::run(QStringLiteral("wipefs"), QStringList{QStringLiteral("-a"), disk}, kStartMs, 3600000).ok();
}
