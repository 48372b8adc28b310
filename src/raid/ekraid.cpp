#include "ekraid.h"

#include "hx2codes.h"
#include "ekraidcodes.h"
#include "ekdisk.h"
#include "ekraid_p.h"
#include "ekraidlevel.h"
#include "hx2process.h"
#include "hx2system.h"
#include "hx2utils.h"

namespace {

const int kMaxArrays = 256;
const char kCreation[] = "raid_create";
const char kCreationBusy[] = "RAID: 系统正忙，前面的 RAID 仍在创建中，请稍后再试";

QStringList readNames() { return EkRaidParser::mdstatNames(HX2System::readSystemFile(QStringLiteral("/proc/mdstat"))); }

bool runReport(HX2Error &err, const QString &md, QStringList &lines)
{
    const HX2ProcessResult r = HX2Process::run(QStringLiteral("mdadm"), {QStringLiteral("-D"), md}, HX2Process::StartMs, HX2Process::FinishMs);
    // A missing mdadm is the agent's failure; a report mdadm refuses is an
    // array that cannot be inspected.
    if (!HX2Process::check(r, err, r.started ? HX2Codes::NotFound : HX2Codes::ToolFailed))
        return false;
    lines = toLines(r.out);
    return true;
}

QStringList sortedList(const QSet<QString> &set)
{
    QStringList list = set.values();
    list.sort();
    return list;
}

QByteArray utf8(const QStringList &list) { return list.join(QLatin1Char(',')).toUtf8(); }

} // namespace

bool ekRaidReadDetail(const EkDisk &disk, HX2Error &err, const QString &md, QJsonObject &object, const QJsonObject *tree,
                      QList<EkRaidParser::MemberRow> *rows)
{
    QStringList lines;
    if (!runReport(err, md, lines))
        return false;
    const int table = EkRaidParser::detailHeader(md, lines, object);
    if (table >= 0)
        EkRaidParser::detailMembers(lines, table, tree ? *tree : disk.alload(), object, rows);
    object.insert(QStringLiteral("inuse"), EkDisk::inUse(md) ? 1 : 0);
    return true;
}

EkRaidPrivate::EkRaidPrivate(EkRaid *q, const EkDeviceClaims &claims)
    : q(q), claims(claims), owner(std::make_shared<EkRaidOwner>())
{
    owner->raid = q;
}

bool EkRaidPrivate::detail(const QString &md, QJsonObject &mdObject, const QJsonObject *disks, HX2Error &err) const
{
    return ekRaidReadDetail(disk, err, md, mdObject, disks);
}

// Only whole, writable disks that the system does not live on and that LVM
// does not claim may become members or spares.
bool EkRaidPrivate::checkDisks(HX2Error &err, const QStringList &devices) const
{
    // The caller's holder may carry an older error: the inventories get
    // their own.
    HX2Error lsblk;
    const QJsonObject inventory = disk.allist(lsblk);
    const QJsonObject tree = lsblk.errcode() ? QJsonObject() : disk.alload(lsblk);
    if (lsblk.errcode()) {
        err = lsblk;
        return false;
    }
    QStringList bad;
    for (const QString &dev : devices) {
        if (!inventory.contains(dev) || !tree.contains(dev))
            bad.append(dev);
    }
    if (!bad.isEmpty()) {
        err.setError(HX2Codes::BadParameter, "RAID: 只能使用可写的整块磁盘创建RAID: %s", utf8(bad).constData());
        return false;
    }

    // The system's disks (a system mount or active swap on them, as for
    // every other command) are never members.
    for (const QString &dev : devices) {
        if (EkDisk::onSystemDisk(tree, dev))
            bad.append(dev);
    }
    if (!bad.isEmpty()) {
        err.setError(HX2Codes::BadParameter, "RAID: 系统盘不能用于创建RAID: %s", utf8(bad).constData());
        return false;
    }

    // Disks (or their partitions) that are LVM physical volumes.  Busy ones
    // are left to the busy test.
    const QJsonObject flat = disk.allist(lsblk, true);
    if (lsblk.errcode()) {
        err = lsblk;
        return false;
    }
    for (const QString &dev : devices) {
        if (EkDisk::inUse(dev))
            continue;
        bool pv = toInt(flat.value(dev).toObject().value(QLatin1String("inuse"))) == 1;
        for (const QString &part : EkRaidParser::partitionsOf(tree, dev)) {
            if (pv)
                break;
            pv = !EkDisk::inUse(part) && disk.isUsed(part);
        }
        if (pv)
            bad.append(dev);
    }
    if (!bad.isEmpty()) {
        err.setError(HX2Codes::BadParameter, "RAID: LVM物理卷不能用于创建RAID: %s", utf8(bad).constData());
        return false;
    }
    return true;
}

bool EkRaidPrivate::checkRemoval(HX2Error &err, const QString &md, const QList<EkRaidStopPlan> &stops) const
{
    HX2Error lsblk;
    const QJsonObject tree = disk.alload(lsblk);
    if (lsblk.errcode()) {
        err = lsblk;
        return false;
    }
    // The system's devices, and the physical volumes of the system's
    // groups wherever they lie (an array the group stands on holds nothing
    // open while its extents are free).
    QStringList groups;
    QStringList groupDevices;
    if (!EkDisk::systemGroups(lsblk, tree, groups, &groupDevices)) {
        err = lsblk;
        return false;
    }
    QStringList groupNodes;
    for (const QString &pv : groupDevices)
        groupNodes.append(EkDisk::kernelNode(pv));
    auto judge = [&](const QString &dev) {
        if (dev.isEmpty())
            return false;
        if (EkDisk::onSystemDisk(tree, dev) || groupDevices.contains(dev))
            return true;
        const QString node = EkDisk::kernelNode(dev);
        return !node.isEmpty() && groupNodes.contains(node);
    };
    bool system = false;
    for (const EkRaidStopPlan &stop : stops) {
        system = system || judge(stop.dev);
        for (const EkRaidWipeTarget &t : stop.targets)
            system = system || judge(t.part) || (!t.isArray && judge(t.owner));
    }
    if (!system)
        return true;
    err.setError(HX2Codes::DeviceInUse, "RAID 建在系统盘上，无法删除: %s", qUtf8Printable(md));
    return false;
}

bool EkRaidPrivate::stopPlan(HX2Error &err, const QString &md, const QStringList &names, EkRaidStopPlan &plan,
                             QJsonObject &object) const
{
    QList<EkRaidParser::MemberRow> rows;
    if (!ekRaidReadDetail(disk, err, md, object, nullptr, &rows))
        return false;
    plan.dev = md;
    for (bool spares : {false, true}) {
        for (const EkRaidParser::MemberRow &row : rows) {
            if (row.spare == spares)
                plan.targets.append(EkRaidWipeTarget{row.part, row.owner, names.contains(row.part)});
        }
    }
    return true;
}

EkRaid::EkRaid(const EkDeviceClaims &claims, QObject *parent) : QObject(parent), d(new EkRaidPrivate(this, claims)) {}

EkRaid::~EkRaid()
{
    {
        std::lock_guard<std::mutex> lock(d->owner->mutex);
        d->owner->raid = nullptr;
    }
}

QStringList EkRaid::names() const { return readNames(); }

bool EkRaid::detail(HX2Error &err, const QString &md, QJsonObject &mdObject, const QJsonObject *disks) const
{
    // Only arrays the kernel lists reach mdadm.
    if (!readNames().contains(md)) {
        err.setError(HX2Codes::NotFound, "RAID 不存在: %s", qUtf8Printable(md));
        return false;
    }
    return d->detail(md, mdObject, disks, err);
}

QJsonObject EkRaid::allist(HX2Error &err) const
{
    const QJsonObject tree = d->disk.alload();
    QJsonObject result;
    for (const QString &md : readNames()) {
        // An array that went between /proc/mdstat and its report is left
        // out; a machine without mdadm has no listing at all.
        HX2Error one;
        QJsonObject object;
        if (d->detail(md, object, &tree, one))
            result.insert(md, object);
        else if (one.errcode() == HX2Codes::ToolFailed) {
            err = one;
            return QJsonObject();
        }
    }
    return result;
}

QJsonObject EkRaid::alload(HX2Error &err) const
{
    HX2Error listing;
    const QJsonObject all = allist(listing);
    if (listing.errcode()) {
        err = listing;
        return QJsonObject();
    }
    return EkRaidParser::foldNested(all);
}

bool EkRaid::status(HX2Error &err, const QString &dev, QJsonObject &result) const
{
    if (!readNames().contains(dev)) {
        err.setError(HX2Codes::NotFound, "RAID 不存在: %s", qUtf8Printable(dev));
        return false;
    }
    QStringList lines;
    if (!runReport(err, dev, lines))
        return false;
    result.insert(QStringLiteral("sync"), 0);
    result.insert(QStringLiteral("faulty"), EkRaidParser::statusFaulty(lines) ? 1 : 0);
    result.insert(QStringLiteral("used"), EkDisk::inUse(dev) ? 1 : 0);
    return true;
}

bool EkRaid::create(HX2Error &err, QString &dev, int level, const QSet<QString> &devs, const QSet<QString> &spares,
                    int chunk) const
{
    // Each path once, to the kernel's node of its disk, which every check,
    // claim and tool is given from here on: a link the caller changes later
    // does not move the work.  A disk named twice counts once; a path that
    // names no block device stays as it is and is refused as unknown.
    auto node = [](const QString &p) {
        const QString n = EkDisk::kernelNode(p);
        return n.isEmpty() ? p : n;
    };
    QSet<QString> memberSet;
    for (const QString &p : devs)
        memberSet.insert(node(p));
    QSet<QString> spareSet;
    for (const QString &p : spares)
        spareSet.insert(node(p));

    const QStringList both = sortedList(QSet<QString>(memberSet).intersect(spareSet));
    if (!both.isEmpty()) {
        err.setError(HX2Codes::BadParameter, "RAID: 热备盘不得同时是成员盘: %s", utf8(both).constData());
        return false;
    }
    if (!ekRaidCheckLevel(err, level, memberSet.size(), spareSet.size()))
        return false;

    const QStringList members = sortedList(memberSet);
    const QStringList spareList = sortedList(spareSet);
    const QStringList wanted = members + spareList;

    // The disks are claimed first and probed while claimed, so that nothing
    // can take them between the test and the work (a volume group made in
    // between is a physical volume that nothing holds open).  Busy: in use,
    // or another operation's.
    const char *busyText = "RAID: 创建用磁盘已被使用或锁定中，或并不存在: %s";
    EkRaidCreatePlan plan;
    EkDeviceClaim disks;
    QStringList held;
    if (d->claims.claim(wanted, QStringLiteral("raid_create"), disks, &held) && !d->checkDisks(err, wanted)) {
        disks.release();
        return false;
    }
    QStringList busy = d->disk.occupying(members) + d->disk.occupying(spareList);
    for (const QString &p : held) {
        if (!busy.contains(p))
            busy.append(p);
    }
    if (!busy.isEmpty()) {
        disks.release();
        err.setError(EkRaidCodes::DisksBusy, busyText, utf8(busy).constData());
        return false;
    }
    // The start refuses a second creation as well; asked here, the answer
    // comes before any name is looked for.
    if (d->creation.running(QLatin1String(kCreation))) {
        disks.release();
        err.setError(HX2Codes::Busy, kCreationBusy);
        return false;
    }

    // The lowest free names, claimed with the disks; a nested array needs
    // two more for its halves.
    const EkRaidLevel *rule = ekRaidLevel(level);
    const int needed = rule->nested() ? 3 : 1;
    QStringList free;
    EkDeviceClaim names;
    for (int attempt = 0; attempt < 3 && names.isEmpty(); ++attempt) {
        const QStringList inUse = readNames();
        free.clear();
        for (int n = 0; n < kMaxArrays && free.size() < needed; ++n) {
            const QString name = QStringLiteral("/dev/md") + QString::number(n);
            if (!inUse.contains(name) && d->claims.holder(name).isEmpty())
                free.append(name);
        }
        if (free.size() < needed)
            break;
        d->claims.claim(free, QStringLiteral("raid_create ") + free.first(), names);
    }
    if (names.isEmpty()) {
        disks.release();
        err.setError(HX2Codes::Exists, "RAID: 没有可用的RAID设备名(/dev/md0 - /dev/md%d 均已被使用)", kMaxArrays - 1);
        return false;
    }

    plan.dev = free.first();
    plan.subs = free.mid(1);
    plan.level = level;
    plan.members = members;
    plan.spares = spareList;
    plan.chunk = chunk;
    // The disks and names stay claimed until the mdadm steps are done.
    HX2Job::Start start{QLatin1String(kCreation), "ek-raid-create", {disks.hold(), names.hold()}};
    start.busyText = QString::fromUtf8(kCreationBusy);
    start.failText = QStringLiteral("RAID: 无法启动创建任务");
    const std::shared_ptr<EkRaidOwner> owner = d->owner;
    const bool nested = rule->nested();
    if (!d->creation.start(err, start, [owner, plan, nested](HX2JobRun &run) {
            if (nested)
                EkRaidWorker::createNested(run, owner, plan);
            else
                EkRaidWorker::create(run, owner, plan);
        }))
        return false;
    dev = plan.dev;
    return true;
}

bool EkRaid::remove(HX2Error &err, const QString &dev) const
{
    const QStringList names = readNames();
    const QByteArray devText = dev.toUtf8();
    if (!names.contains(dev)) {
        err.setError(HX2Codes::NotFound, "RAID 不存在: %s", devText.constData());
        return false;
    }
    if (EkDisk::inUse(dev)) {
        err.setError(HX2Codes::DeviceInUse, "RAID 正在被使用中，无法删除: %s", devText.constData());
        return false;
    }

    EkRaidRemovePlan plan;
    QJsonObject top;
    if (!d->stopPlan(err, dev, names, plan.top, top)) {
        if (err.errcode() != HX2Codes::ToolFailed)
            err.setError(HX2Codes::NotFound, "RAID 不存在: %s", devText.constData());
        return false;
    }
    // A RAID 0 over RAID 5 or RAID 6 arrays is one nested array: its halves
    // go with it.
    if (toInt(top.value(QLatin1String("level"))) == 0) {
        const QJsonObject members = top.value(QLatin1String("members")).toObject();
        for (auto it = members.constBegin(); it != members.constEnd(); ++it) {
            if (!names.contains(it.key()))
                continue;
            EkRaidStopPlan sub;
            QJsonObject inner;
            HX2Error ignored;
            if (!d->stopPlan(ignored, it.key(), names, sub, inner))
                continue;
            const int level = toInt(inner.value(QLatin1String("level")));
            if (level == 5 || level == 6)
                plan.subs.append(sub);
        }
    }
    // The arrays and the disks this removal will stop and wipe.
    QStringList touched;
    QList<EkRaidStopPlan> stops{plan.top};
    stops += plan.subs;
    for (const EkRaidStopPlan &stop : stops) {
        touched.append(stop.dev);
        for (const EkRaidWipeTarget &t : stop.targets) {
            if (!t.isArray && !touched.contains(t.owner))
                touched.append(t.owner);
        }
    }

    // Another operation working on these disks or arrays; and, once they
    // are claimed, the array must still be free.
    EkDeviceClaim claim;
    if (!d->claims.claim(touched, QStringLiteral("raid_remove ") + dev, claim) || EkDisk::inUse(dev)) {
        claim.release();
        err.setError(HX2Codes::DeviceInUse, "RAID 正在被使用中，无法删除: %s", devText.constData());
        return false;
    }
    // What the removal stops, wipes and unpartitions is judged as a
    // creation judges its disks: nothing of the system's (an array built
    // on the system disk, a partition of it) is taken, and nothing is
    // while the disks cannot be told.
    if (!d->checkRemoval(err, dev, stops)) {
        claim.release();
        return false;
    }
    HX2Job::Start start{dev, "ek-raid-remove", {claim.hold()}};
    start.failText = QStringLiteral("RAID: 无法启动删除任务");
    const std::shared_ptr<EkRaidOwner> owner = d->owner;
    return d->removals.start(err, start, [owner, plan](HX2JobRun &run) { EkRaidWorker::remove(run, owner, plan); });
}

bool EkRaid::creating() const { return d->creation.busy(); }

bool EkRaid::removing() const { return d->removals.busy(); }

bool EkRaid::takeRemovalFailure(HX2Error &err) const { return d->removals.takeFailure(err); }
