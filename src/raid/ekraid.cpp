#include "ekraid.h"

#include "ekdisk.h"
#include "hx2file.h"
#include "hx2logger.h"
#include "hx2process.h"
#include "hx2utils.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QList>

#include <atomic>
#include <cstdarg>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace {

const QString kMdstat = QStringLiteral("/proc/mdstat");
const QString kMdadmConf = QStringLiteral("/etc/mdadm/mdadm.conf");
const QString kMkconf = QStringLiteral("/usr/share/mdadm/mkconf");
// The raid0 module's default for arrays whose superblock names no layout;
// 2 is the multi-zone layout of current kernels.
const QString kRaid0Layout = QStringLiteral("/sys/module/raid0/parameters/default_layout");

const int kStartMs = 10000;
const int kToolMs = 30000;
const int kCreateMs = 3600000;
const int kConfMs = 120000;
const int kMaxArrays = 256;

// A warning for the agent's log (standard error when there is no log).
void warn(const char *format, ...) __attribute__((format(printf, 1, 2)));
void warn(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    if (HX2Logger *logger = HX2Logger::i())
        logger->vwrite(HX2Logger::Warn, QStringLiteral("RAID"), QString(), 0, format, args);
    else
        qWarning("%s", qPrintable(QString::vasprintf(format, args)));
    va_end(args);
}

// ---- tool output ------------------------------------------------------------

QString textUpToNul(const QByteArray &bytes)
{
    const int nul = bytes.indexOf('\0');
    return QString::fromUtf8(nul < 0 ? bytes : bytes.left(nul));
}

QStringList textLines(const QByteArray &bytes)
{
    QStringList lines;
    for (QString line : textUpToNul(bytes).split(QLatin1Char('\n'))) {
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
        if (!line.isEmpty())
            lines.append(line);
    }
    return lines;
}

QStringList blankFields(QString line)
{
    line.replace(QLatin1Char('\t'), QLatin1Char(' '));
    return line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

// The arrays the kernel knows, from /proc/mdstat: lines such as
// "md127 : active raid1 sdc1[1] sdb1[0]".
QStringList readNames()
{
    QStringList names;
    for (const QString &raw : textLines(HX2Process::readSystemFile(kMdstat))) {
        const QString line = raw.trimmed();
        if (!line.startsWith(QLatin1String("md")))
            continue;
        const QStringList fields = blankFields(line);
        if (fields.size() > 3 && fields.at(1) == QLatin1String(":"))
            names.append(QStringLiteral("/dev/") + fields.at(0));
    }
    return names;
}

bool runReport(const QString &md, QStringList &lines)
{
    const HX2ProcessResult r = HX2Process::run(QStringLiteral("mdadm"), {QStringLiteral("-D"), md}, kStartMs, kToolMs);
    if (!r.ok())
        return false;
    lines = textLines(r.out);
    return true;
}

int decimal(const QString &text)
{
    bool ok = false;
    const int v = text.trimmed().toInt(&ok, 10);
    return ok ? v : 0;
}

qint64 firstWordNumber(const QString &value)
{
    const QStringList words = value.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (words.isEmpty())
        return 0;
    bool ok = false;
    const qint64 v = words.first().toLongLong(&ok, 10);
    return ok ? v : 0;
}

QString firstWord(const QString &value)
{
    const QStringList words = value.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    return words.isEmpty() ? QString() : words.first();
}

qint64 reportTime(const QString &value)
{
    const QDateTime t = QDateTime::fromString(value.simplified(), Qt::TextDate);
    return t.isValid() ? t.toSecsSinceEpoch() : 0;
}

// One row of the member table, kept whole: the array object keys its
// members by owner disk, so two partitions of one disk share an entry there.
struct MemberRow
{
    QString part;   // the member device
    QString owner;  // the disk that holds it (the member itself when unknown)
    bool spare = false;
};

// Fills the array object from one `mdadm -D` report.  `disk` provides the
// device tree when none is given.
void parseReport(const QString &md, const QStringList &lines, EkDisk &disk, const QJsonObject *tree,
                 QJsonObject &object, QList<MemberRow> *rows)
{
    enum Kind { Text, Int, Int64First, Time, Level, States, HostName, Percent };
    struct Label
    {
        const char *label;
        const char *key;
        Kind kind;
    };
    static const Label labels[] = {
        {"Version :", "major_version", Text},
        {"Creation Time :", "ctime", Time},
        {"Raid Level :", "level", Level},
        {"Array Size :", "array_size", Int64First},
        {"Used Dev Size :", "used_size", Int64First},
        {"Raid Devices :", "raid_disks", Int},
        {"Total Devices :", "total_disks", Int},
        {"Update Time :", "utime", Time},
        {"State :", "state", States},
        {"Active Devices :", "active_disks", Int},
        {"Working Devices :", "working_disks", Int},
        {"Failed Devices :", "failed_disks", Int},
        {"Spare Devices :", "spare_disks", Int},
        {"Chunk Size :", "chunk_size", Text},
        {"Name :", "name", HostName},
        {"UUID :", "uuid", Text},
        {"Events :", "events", Text},
        {"Layout :", "layout", Text},
        {"Consistency Policy :", "consistency_policy", Text},
        {"Persistence :", "persistence", Text},
        {"Resync Status :", "resync_percent", Percent},
        {"Rebuild Status :", "rebuild_percent", Percent},
        {"Reshape Status :", "reshape_percent", Percent},
    };

    int i = 0;
    bool table = false;
    for (; i < lines.size(); ++i) {
        QString line = lines.at(i);
        line.replace(QLatin1Char('\t'), QLatin1Char(' '));
        line = line.trimmed();
        object.insert(QStringLiteral("dev"), md);
        if (line.startsWith(QLatin1String("Number"))) {
            table = true;
            ++i;
            break;
        }
        for (const Label &l : labels) {
            const QString label = QString::fromLatin1(l.label);
            if (!line.startsWith(label))
                continue;
            const QString value = line.mid(label.size()).trimmed();
            const QString key = QString::fromLatin1(l.key);
            switch (l.kind) {
            case Text:
                object.insert(key, value);
                break;
            case Int:
                object.insert(key, decimal(value));
                break;
            case Int64First:
                object.insert(key, firstWordNumber(value));
                break;
            case Time:
                object.insert(key, reportTime(value));
                break;
            case Level:
                object.insert(key, decimal(value.mid(4)));
                break;
            case States:
                object.insert(key, value);
                object.insert(QStringLiteral("states"), toJsonArray(value.split(QLatin1Char(','), Qt::SkipEmptyParts)));
                break;
            case HostName: {
                const QStringList pieces = value.split(QLatin1Char(':'), Qt::SkipEmptyParts);
                object.insert(key, pieces.isEmpty() ? QString() : pieces.first());
                break;
            }
            case Percent:
                object.insert(key, firstWord(value));
                break;
            }
            break;
        }
    }

    if (table) {
        QJsonObject fetched;
        if (!tree) {
            fetched = disk.alload();
            tree = &fetched;
        }
        QJsonObject members;
        QJsonObject spares;
        static const char *const copied[] = {"type", "tran", "size", "mountpoint", "fssize", "fsused", "fsuse", "uuid", "wwn"};
        for (; i < lines.size(); ++i) {
            QString row = lines.at(i);
            row.replace(QLatin1Char('\t'), QLatin1Char(' '));
            const int at = row.indexOf(QLatin1String("/dev/"));
            if (at <= 0)
                continue;
            QString part = row.mid(at).trimmed();
            part.replace(QLatin1String("/dev/md/"), QLatin1String("/dev/md"));
            QString columns = row.left(at).trimmed();
            const QString sep = QStringLiteral(" ");
            const int number = decimal(takeFirstString(columns, sep));
            for (int k = 0; k < 3; ++k)
                takeFirstString(columns, sep);
            const QString state = columns.trimmed();

            QJsonObject member;
            member.insert(QStringLiteral("number"), number);
            member.insert(QStringLiteral("member"), number);
            member.insert(QStringLiteral("dev"), part);
            member.insert(QStringLiteral("part"), part);

            QString owner;
            for (auto it = tree->constBegin(); it != tree->constEnd(); ++it) {
                const QJsonObject children = it.value().toObject().value(QLatin1String("children")).toObject();
                if (!children.contains(part))
                    continue;
                const QJsonObject child = children.value(part).toObject();
                const QString pkname = toString(child.value(QLatin1String("pkname")));
                if (!pkname.isEmpty()) {
                    owner = QStringLiteral("/dev/") + pkname;
                    member.insert(QStringLiteral("dev"), owner);
                } else {
                    for (const char *key : copied) {
                        const QJsonValue v = child.value(QLatin1String(key));
                        if (!v.isUndefined() && !v.isNull())
                            member.insert(QLatin1String(key), v);
                    }
                }
                break;
            }
            if (owner.isEmpty()) {
                owner = part;
                member.insert(QStringLiteral("type"), QStringLiteral("dev"));
            }
            if (tree->contains(owner)) {
                const QJsonObject top = tree->value(owner).toObject();
                if (top.contains(QLatin1String("size")))
                    member.insert(QStringLiteral("bytes"), top.value(QLatin1String("size")));
                if (top.contains(QLatin1String("vendor")))
                    member.insert(QStringLiteral("vendor"), top.value(QLatin1String("vendor")));
                if (top.contains(QLatin1String("model")))
                    member.insert(QStringLiteral("model"), top.value(QLatin1String("model")));
            }
            const bool spare = state == QLatin1String("spare");
            member.insert(QStringLiteral("state"), spare ? QString() : state);
            if (spare)
                spares.insert(owner, member);
            else
                members.insert(owner, member);
            if (rows)
                rows->append(MemberRow{part, owner, spare});
        }
        object.insert(QStringLiteral("members"), members);
        object.insert(QStringLiteral("spares"), spares);
    }

    object.insert(QStringLiteral("inuse"), EkDisk::inUse(md) ? 1 : 0);
}

bool readDetail(EkDisk &disk, const QString &md, QJsonObject &object, const QJsonObject *tree,
                QList<MemberRow> *rows = nullptr)
{
    QStringList lines;
    if (!runReport(md, lines))
        return false;
    parseReport(md, lines, disk, tree, object, rows);
    return true;
}

QStringList sortedList(const QSet<QString> &set)
{
    QStringList list = set.values();
    list.sort();
    return list;
}

// A client may name a disk by one of its udev links (/dev/disk/by-id/...):
// the disk is the device the link points to, also when that is a dangling
// name on this machine.
QString realPath(const QString &path)
{
    if (path.isEmpty())
        return path;
    const QString canonical = QFileInfo(path).canonicalFilePath();
    if (!canonical.isEmpty())
        return canonical;
    QString current = QDir::cleanPath(path);
    for (int hops = 0; hops < 40; ++hops) {
        const QFileInfo info(current);
        if (!info.isSymLink())
            break;
        current = QDir::cleanPath(info.symLinkTarget());
    }
    return current;
}

// True when the device or anything built on it carries the root file system.
bool holdsRoot(const QJsonObject &device)
{
    if (toString(device.value(QLatin1String("mountpoint"))) == QLatin1String("/"))
        return true;
    const QJsonObject children = device.value(QLatin1String("children")).toObject();
    for (auto it = children.constBegin(); it != children.constEnd(); ++it) {
        if (holdsRoot(it.value().toObject()))
            return true;
    }
    return false;
}

QStringList partitionsOf(const QJsonObject &tree, const QString &disk)
{
    QStringList parts;
    const QJsonObject children = tree.value(disk).toObject().value(QLatin1String("children")).toObject();
    for (auto it = children.constBegin(); it != children.constEnd(); ++it) {
        if (toString(it.value().toObject().value(QLatin1String("type"))) == QLatin1String("part"))
            parts.append(it.key());
    }
    return parts;
}

QByteArray utf8(const QStringList &list) { return list.join(QLatin1Char(',')).toUtf8(); }

} // namespace

// State that the worker threads share with the object that started them.
// Workers hold it by shared_ptr, so it outlives an EkRaid that is destroyed
// while they run; `owner` is cleared then and no signal is emitted.
struct EkRaidShared
{
    std::atomic<bool> creating{false};
    std::atomic<int> removals{0};

    std::mutex mutex;      // guards held and owner
    QSet<QString> held;    // disks and arrays a running creation or removal works on
    EkRaid *owner = nullptr;

    QStringList heldAmong(const QStringList &paths)
    {
        std::lock_guard<std::mutex> lock(mutex);
        QStringList out;
        for (const QString &p : paths) {
            if (held.contains(p))
                out.append(p);
        }
        return out;
    }
    // Takes all the paths or none.
    bool reserve(const QStringList &paths)
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (const QString &p : paths) {
            if (held.contains(p))
                return false;
        }
        for (const QString &p : paths)
            held.insert(p);
        return true;
    }
    void release(const QStringList &paths)
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (const QString &p : paths)
            held.remove(p);
    }
};

namespace {

// The md configuration file and the initial RAM file system belong to the
// whole machine: one rebuild at a time.
std::mutex &confMutex()
{
    // Never destroyed: a detached worker may still hold it at exit.
    static std::mutex *m = new std::mutex;
    return *m;
}

void updateConf()
{
    std::lock_guard<std::mutex> lock(confMutex());
    const HX2ProcessResult conf = HX2Process::run(kMkconf, QStringList(), kStartMs, kConfMs);
    if (!conf.ok()) {
        warn("mkconf failed (exit %d): %s left as it was", conf.exitCode, kMdadmConf.toUtf8().constData());
        return;
    }
    QDir().mkpath(QFileInfo(kMdadmConf).absolutePath());
    QString error;
    if (!HX2File::saveAtomic(conf.out, kMdadmConf, 0644, &error)) {
        warn("%s not replaced: %s", kMdadmConf.toUtf8().constData(), error.toUtf8().constData());
        return;
    }
    // The initial RAM file system copies the configuration; a rebuild cut
    // off half-way could leave the machine unbootable, so one that outlasts
    // its time is left to finish (and waited for, so rebuilds never overlap).
    HX2Process initramfs(QStringLiteral("update-initramfs"), {QStringLiteral("-u")});
    initramfs.setOnTimeout(HX2OnTimeout::Detach);
    if (initramfs.start(kStartMs, kConfMs) && !initramfs.waitFinished() && initramfs.isRunning()) {
        warn("update-initramfs still running after %d s; letting it finish", kConfMs / 1000);
        initramfs.waitFinished(-1);
    }
}

void setDefaultLayout()
{
    // Only an existing parameter file is written: sysfs gets no new files.
    QFile file(kRaid0Layout);
    if (file.open(QIODevice::WriteOnly | QIODevice::ExistingOnly))
        file.write("2");
}

bool mdadmCreate(const QString &dev, int level, const QStringList &parts, const QStringList &spareParts, int chunk)
{
    QStringList args{QStringLiteral("-CR"), dev, QStringLiteral("-l"), QString::number(level), QStringLiteral("-n"),
                     QString::number(parts.size())};
    // mdadm refuses a chunk size for mirrors.
    if (level != 1)
        args << QStringLiteral("-c") << QString::number(chunk);
    args << parts;
    if (!spareParts.isEmpty())
        args << QStringLiteral("-x") << QString::number(spareParts.size()) << spareParts;
    const HX2ProcessResult r = HX2Process::run(QStringLiteral("mdadm"), args, kStartMs, kCreateMs);
    if (!r.ok())
        warn("creating %s failed (exit %d): %s", dev.toUtf8().constData(), r.exitCode, r.err.trimmed().constData());
    return r.ok();
}

void emitCreated(const std::shared_ptr<EkRaidShared> &shared, const QJsonObject &object)
{
    auto emitter = [shared, object]() {
        std::lock_guard<std::mutex> lock(shared->mutex);
        if (shared->owner)
            emit shared->owner->onCreated(object);
    };
    try {
        std::thread(emitter).detach();
    } catch (const std::system_error &) {
        emitter();
    }
}

void emitRemoved(const std::shared_ptr<EkRaidShared> &shared, const QString &dev)
{
    auto emitter = [shared, dev]() {
        std::lock_guard<std::mutex> lock(shared->mutex);
        if (shared->owner)
            emit shared->owner->onRemoved(dev);
    };
    try {
        std::thread(emitter).detach();
    } catch (const std::system_error &) {
        emitter();
    }
}

// ---- workers ----------------------------------------------------------------

struct CreatePlan
{
    QString dev;
    QStringList subs;     // levels 50 and 60: the two inner arrays
    int level = 0;
    QStringList members;  // disks, in the order their partitions go to mdadm
    QStringList spares;
    int chunk = 512;
    QStringList reserved;
};

// The end common to both creation workers: the disks are free again, the
// new array is announced when it exists, the configuration is rebuilt.
void finishCreation(const std::shared_ptr<EkRaidShared> &shared, const CreatePlan &plan, EkDisk &disk)
{
    shared->release(plan.reserved);
    shared->creating.store(false);
    QJsonObject object;
    if (readDetail(disk, plan.dev, object, nullptr))
        emitCreated(shared, object);
    updateConf();
}

void createThread(std::shared_ptr<EkRaidShared> shared, CreatePlan plan)
{
    EkDisk disk;
    if (plan.level == 0)
        setDefaultLayout();
    bool ok = true;
    QStringList parts;
    for (const QString &member : plan.members) {
        disk.partRemove(member);
        QString part;
        if (disk.partCreate(part, member)) {
            parts.append(part);
        } else {
            warn("no RAID partition on %s", member.toUtf8().constData());
            ok = false;
        }
    }
    QStringList spareParts;
    if (ok) {
        // Spares are not members yet: they only get their RAID partition.
        for (const QString &spare : plan.spares) {
            QString part;
            if (disk.partCreate(part, spare)) {
                spareParts.append(part);
            } else {
                warn("no RAID partition on %s", spare.toUtf8().constData());
                ok = false;
            }
        }
    }
    if (ok)
        mdadmCreate(plan.dev, plan.level, parts, spareParts, plan.chunk);
    finishCreation(shared, plan, disk);
}

void createXThread(std::shared_ptr<EkRaidShared> shared, CreatePlan plan)
{
    EkDisk disk;
    bool ok = true;
    QStringList parts;
    for (const QString &member : plan.members) {
        disk.partRemove(member);
        QString part;
        if (!disk.partCreate(part, member)) {
            warn("no RAID partition on %s", member.toUtf8().constData());
            ok = false;
            break;
        }
        parts.append(part);
    }
    const int n = plan.level == 50 ? 3 : 4;
    for (int i = 0; ok && i < plan.subs.size(); ++i) {
        const QStringList slice = parts.mid(i * n, n);
        ok = slice.size() == n && mdadmCreate(plan.subs.at(i), plan.level / 10, slice, QStringList(), plan.chunk);
    }
    if (ok)
        mdadmCreate(plan.dev, 0, plan.subs, QStringList(), plan.chunk);
    finishCreation(shared, plan, disk);
}

struct WipeTarget
{
    QString part;
    QString owner;
    bool isArray = false;  // an inner array of a nested array: its own removal cleans it
};

struct StopPlan
{
    QString dev;
    QList<WipeTarget> targets;  // members first, then spares
};

struct RemovePlan
{
    StopPlan top;
    QList<StopPlan> subs;
    QStringList reserved;
};

// Removes what one member contributed to the array, and nothing else: its
// superblock, its own partition (by the number the kernel gives it), and the
// disk's signatures only once no partition is left on the disk.
void wipeMember(EkDisk &disk, const WipeTarget &t)
{
    if (t.part.isEmpty())
        return;
    if (!HX2Process::run(QStringLiteral("mdadm"), {QStringLiteral("--zero-superblock"), t.part}, kStartMs, kToolMs).ok())
        return;
    if (t.isArray)
        return;
    const QString name = t.part.mid(t.part.lastIndexOf(QLatin1Char('/')) + 1);
    const int number = decimal(QString::fromLatin1(
        HX2Process::readSystemFile(QStringLiteral("/sys/class/block/") + name + QStringLiteral("/partition"))));
    if (number > 0) {
        if (t.owner == t.part)
            return;  // a partition whose disk is unknown: leave the disk alone
        if (!HX2Process::run(QStringLiteral("parted"), {QStringLiteral("-s"), t.owner, QStringLiteral("rm"), QString::number(number)},
                             kStartMs, kToolMs).ok())
            return;
    }
    const QJsonObject tree = disk.alload();
    if (!tree.contains(t.owner) || !partitionsOf(tree, t.owner).isEmpty())
        return;
    HX2Process::run(QStringLiteral("wipefs"), {QStringLiteral("-a"), t.owner}, kStartMs, kToolMs);
}

bool stopAndWipe(EkDisk &disk, const StopPlan &plan)
{
    const HX2ProcessResult stop = HX2Process::run(QStringLiteral("mdadm"), {QStringLiteral("--stop"), plan.dev}, kStartMs, kToolMs);
    if (!stop.ok()) {
        warn("stopping %s failed (exit %d): %s", plan.dev.toUtf8().constData(), stop.exitCode, stop.err.trimmed().constData());
        return false;
    }
    for (const WipeTarget &t : plan.targets)
        wipeMember(disk, t);
    return true;
}

void removeThread(std::shared_ptr<EkRaidShared> shared, RemovePlan plan)
{
    EkDisk disk;
    if (stopAndWipe(disk, plan.top)) {
        for (const StopPlan &sub : plan.subs)
            stopAndWipe(disk, sub);
    }
    shared->release(plan.reserved);
    shared->removals.fetch_sub(1);
    emitRemoved(shared, plan.top.dev);
    updateConf();
}

template <typename Fn>
bool startWorker(Fn fn)
{
    try {
        std::thread(std::move(fn)).detach();
        return true;
    } catch (const std::system_error &) {
        return false;
    }
}

} // namespace

class EkRaidPrivate
{
public:
    explicit EkRaidPrivate(EkRaid *q) : q(q), disk(new EkDisk), shared(std::make_shared<EkRaidShared>())
    {
        shared->owner = q;
    }
    ~EkRaidPrivate() { delete disk; }

    bool detail(const QString &md, QJsonObject &mdObject, const QJsonObject *disks) const
    {
        return readDetail(*disk, md, mdObject, disks);
    }
    bool checkDisks(HX2Error &err, const QStringList &devices) const;
    bool stopPlan(const QString &md, const QStringList &names, StopPlan &plan, QJsonObject &object) const;

    EkRaid *q;
    EkDisk *disk;
    std::shared_ptr<EkRaidShared> shared;
};

// Only whole, writable disks that the system does not live on and that LVM
// does not claim may become members or spares.
bool EkRaidPrivate::checkDisks(HX2Error &err, const QStringList &devices) const
{
    const QJsonObject inventory = disk->allist();
    const QJsonObject tree = disk->alload();
    QStringList bad;
    for (const QString &dev : devices) {
        if (!inventory.contains(dev) || !tree.contains(dev))
            bad.append(dev);
    }
    if (!bad.isEmpty()) {
        err.setError(9995, "RAID: 只能使用可写的整块磁盘创建RAID: %s", utf8(bad).constData());
        return false;
    }

    for (const QString &dev : devices) {
        if (holdsRoot(tree.value(dev).toObject()))
            bad.append(dev);
    }
    if (!bad.isEmpty()) {
        err.setError(9995, "RAID: 系统盘不能用于创建RAID: %s", utf8(bad).constData());
        return false;
    }

    // Disks (or their partitions) that are LVM physical volumes.  Busy ones
    // are left to the busy test.
    const QJsonObject flat = disk->allist(true);
    for (const QString &dev : devices) {
        if (EkDisk::inUse(dev))
            continue;
        bool pv = toInt(flat.value(dev).toObject().value(QLatin1String("inuse"))) == 1;
        for (const QString &part : partitionsOf(tree, dev)) {
            if (pv)
                break;
            pv = !EkDisk::inUse(part) && disk->isUsed(part);
        }
        if (pv)
            bad.append(dev);
    }
    if (!bad.isEmpty()) {
        err.setError(9995, "RAID: LVM物理卷不能用于创建RAID: %s", utf8(bad).constData());
        return false;
    }
    return true;
}

// What removing one array touches: the member table read while the array
// still runs.
bool EkRaidPrivate::stopPlan(const QString &md, const QStringList &names, StopPlan &plan, QJsonObject &object) const
{
    QList<MemberRow> rows;
    if (!readDetail(*disk, md, object, nullptr, &rows))
        return false;
    plan.dev = md;
    for (bool spares : {false, true}) {
        for (const MemberRow &row : rows) {
            if (row.spare == spares)
                plan.targets.append(WipeTarget{row.part, row.owner, names.contains(row.part)});
        }
    }
    return true;
}

EkRaid::EkRaid(QObject *parent) : QObject(parent), d(new EkRaidPrivate(this)) {}

EkRaid::~EkRaid()
{
    {
        std::lock_guard<std::mutex> lock(d->shared->mutex);
        d->shared->owner = nullptr;
    }
    delete d;
}

QStringList EkRaid::names() const { return readNames(); }

bool EkRaid::detail(const QString &md, QJsonObject &mdObject, const QJsonObject *disks) const
{
    // Only arrays the kernel lists reach mdadm.
    if (!readNames().contains(md))
        return false;
    return d->detail(md, mdObject, disks);
}

QJsonObject EkRaid::allist() const
{
    const QJsonObject tree = d->disk->alload();
    QJsonObject result;
    for (const QString &md : readNames()) {
        QJsonObject object;
        if (d->detail(md, object, &tree))
            result.insert(md, object);
    }
    return result;
}

QJsonObject EkRaid::alload() const
{
    const QJsonObject all = allist();
    QJsonObject out = all;
    QSet<QString> hidden;
    for (auto it = all.constBegin(); it != all.constEnd(); ++it) {
        QJsonObject array = it.value().toObject();
        const int level = toInt(array.value(QLatin1String("level")));
        const QJsonObject members = array.value(QLatin1String("members")).toObject();
        for (auto m = members.constBegin(); m != members.constEnd(); ++m) {
            if (!all.contains(m.key()))
                continue;
            hidden.insert(m.key());
            const int inner = toInt(all.value(m.key()).toObject().value(QLatin1String("level")));
            array.insert(QStringLiteral("level"), level + 10 * inner);
            out.insert(it.key(), array);
        }
    }
    for (const QString &key : hidden)
        out.remove(key);
    return out;
}

bool EkRaid::status(const QString &dev, QJsonObject &result) const
{
    if (!readNames().contains(dev))
        return false;
    QStringList lines;
    if (!runReport(dev, lines))
        return false;
    int raid = -1;
    int active = -1;
    for (const QString &raw : lines) {
        QString line = raw;
        line.replace(QLatin1Char('\t'), QLatin1Char(' '));
        line = line.trimmed();
        if (line.startsWith(QLatin1String("Raid Devices :")))
            raid = decimal(line.mid(14));
        else if (line.startsWith(QLatin1String("Active Devices :")))
            active = decimal(line.mid(16));
        else if (line.startsWith(QLatin1String("Number")))
            break;
        if (raid != -1 && active != -1)
            break;
    }
    result.insert(QStringLiteral("sync"), 0);
    result.insert(QStringLiteral("faulty"), raid != active ? 1 : 0);
    result.insert(QStringLiteral("used"), EkDisk::inUse(dev) ? 1 : 0);
    return true;
}

bool EkRaid::create(HX2Error &err, QString &dev, int level, const QSet<QString> &devs, const QSet<QString> &spares,
                    int chunk) const
{
    // Links name the disks they point to; a disk named twice counts once.
    QSet<QString> memberSet;
    for (const QString &p : devs)
        memberSet.insert(realPath(p));
    QSet<QString> spareSet;
    for (const QString &p : spares)
        spareSet.insert(realPath(p));

    QStringList both = sortedList(QSet<QString>(memberSet).intersect(spareSet));
    if (!both.isEmpty()) {
        err.setError(9995, "RAID: 热备盘不得同时是成员盘: %s", utf8(both).constData());
        return false;
    }

    const int m = memberSet.size();
    const int s = spareSet.size();
    switch (level) {
    case 0:
        if (m < 2 || s > 0) {
            err.setError(9995, "RAID: 创建RAID%d时，成员盘需至少2块(%d), 且不得存在热备盘(%d)", level, m, s);
            return false;
        }
        break;
    case 1:
        if (m < 2) {
            err.setError(9995, "RAID: 创建RAID%d时，成员盘需至少2块(%d)", level, m);
            return false;
        }
        break;
    case 5:
        if (m < 3) {
            err.setError(9995, "RAID: 创建RAID%d时，成员盘需至少3块(%d)", level, m);
            return false;
        }
        break;
    case 6:
        if (m < 4) {
            err.setError(9995, "RAID: 创建RAID%d时，成员盘需至少4块(%d)", level, m);
            return false;
        }
        break;
    case 10:
        if (m < 4 || m % 2 != 0) {
            err.setError(9995, "RAID: 创建RAID%d时，成员盘需至少4块(%d)，且必须为双数", level, m);
            return false;
        }
        break;
    case 50:
        if (m != 6 || s > 0) {
            err.setError(9995, "RAID: 创建RAID%d时，成员盘必须6块(%d), 且不得存在热备盘(%d)", level, m, s);
            return false;
        }
        break;
    case 60:
        if (m != 8 || s > 0) {
            err.setError(9995, "RAID: 创建RAID%d时，成员盘必须8块(%d), 且不得存在热备盘(%d)", level, m, s);
            return false;
        }
        break;
    default:
        err.setError(9891, "RAID: 不支持创建RAID%d", level);
        return false;
    }

    const QStringList members = sortedList(memberSet);
    const QStringList spareList = sortedList(spareSet);
    if (!d->checkDisks(err, members + spareList))
        return false;

    const char *busyText = "RAID: 创建用磁盘已被使用或锁定中，或并不存在: %s";
    QStringList busy = d->disk->occupying(members) + d->disk->occupying(spareList);
    for (const QString &p : d->shared->heldAmong(members + spareList)) {
        if (!busy.contains(p))
            busy.append(p);
    }
    if (!busy.isEmpty()) {
        err.setError(9986, busyText, utf8(busy).constData());
        return false;
    }

    std::shared_ptr<EkRaidShared> shared = d->shared;
    if (shared->creating.exchange(true)) {
        err.setError(9992, "RAID: 系统正忙，前面的 RAID 仍在创建中，请稍后再试");
        return false;
    }

    // The lowest free names; a nested array needs two more for its halves.
    const QStringList inUse = readNames();
    QStringList free;
    const int needed = (level == 50 || level == 60) ? 3 : 1;
    for (int n = 0; n < kMaxArrays && free.size() < needed; ++n) {
        const QString name = QStringLiteral("/dev/md") + QString::number(n);
        if (!inUse.contains(name) && shared->heldAmong({name}).isEmpty())
            free.append(name);
    }
    if (free.size() < needed) {
        shared->creating.store(false);
        err.setError(9993, "RAID: 没有可用的RAID设备名(/dev/md0 - /dev/md%d 均已被使用)", kMaxArrays - 1);
        return false;
    }

    CreatePlan plan;
    plan.dev = free.first();
    plan.subs = free.mid(1);
    plan.level = level;
    plan.members = members;
    plan.spares = spareList;
    plan.chunk = chunk;
    plan.reserved = members + spareList + free;
    if (!shared->reserve(plan.reserved)) {
        shared->creating.store(false);
        err.setError(9986, busyText, utf8(shared->heldAmong(members + spareList)).constData());
        return false;
    }

    const bool nested = level == 50 || level == 60;
    const bool started = nested ? startWorker([shared, plan]() { createXThread(shared, plan); })
                                : startWorker([shared, plan]() { createThread(shared, plan); });
    if (!started) {
        shared->release(plan.reserved);
        shared->creating.store(false);
        err.setError(9999, "RAID: 无法启动创建任务");
        return false;
    }
    dev = plan.dev;
    return true;
}

bool EkRaid::remove(HX2Error &err, const QString &dev) const
{
    const QStringList names = readNames();
    if (!names.contains(dev)) {
        err.setError(9994, "RAID 不存在: %s", dev.toUtf8().constData());
        return false;
    }
    const QByteArray devText = dev.toUtf8();
    if (EkDisk::inUse(dev)) {
        err.setError(9982, "RAID 正在被使用中，无法删除: %s", devText.constData());
        return false;
    }

    RemovePlan plan;
    QJsonObject top;
    if (!d->stopPlan(dev, names, plan.top, top)) {
        err.setError(9994, "RAID 不存在: %s", devText.constData());
        return false;
    }
    // A RAID 0 over RAID 5 or RAID 6 arrays is one nested array: its halves
    // go with it.
    if (toInt(top.value(QLatin1String("level"))) == 0) {
        const QJsonObject members = top.value(QLatin1String("members")).toObject();
        for (auto it = members.constBegin(); it != members.constEnd(); ++it) {
            if (!names.contains(it.key()))
                continue;
            StopPlan sub;
            QJsonObject inner;
            if (!d->stopPlan(it.key(), names, sub, inner))
                continue;
            const int level = toInt(inner.value(QLatin1String("level")));
            if (level == 5 || level == 6)
                plan.subs.append(sub);
        }
    }
    // The arrays and the disks this removal will stop and wipe.
    QList<StopPlan> stops{plan.top};
    stops += plan.subs;
    for (const StopPlan &stop : stops) {
        plan.reserved.append(stop.dev);
        for (const WipeTarget &t : stop.targets) {
            if (!t.isArray && !plan.reserved.contains(t.owner))
                plan.reserved.append(t.owner);
        }
    }

    std::shared_ptr<EkRaidShared> shared = d->shared;
    // Another creation or removal working on these disks or arrays.
    if (!shared->reserve(plan.reserved)) {
        err.setError(9982, "RAID 正在被使用中，无法删除: %s", devText.constData());
        return false;
    }
    shared->removals.fetch_add(1);
    if (!startWorker([shared, plan]() { removeThread(shared, plan); })) {
        shared->removals.fetch_sub(1);
        shared->release(plan.reserved);
        err.setError(9999, "RAID: 无法启动删除任务");
        return false;
    }
    return true;
}

bool EkRaid::creating() const { return d->shared->creating.load(); }

bool EkRaid::removing() const { return d->shared->removals.load() > 0; }
