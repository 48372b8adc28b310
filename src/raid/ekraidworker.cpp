#include "ekraidworker.h"

#include "hx2codes.h"
#include "ekdisk.h"
#include "ekraid.h"
#include "ekraidconf.h"
#include "ekraid_p.h"
#include "ekraidlevel.h"
#include "ekraidparser.h"
#include "hx2error.h"
#include "hx2job.h"
#include "hx2log.h"
#include "hx2process.h"
#include "hx2system.h"
#include "hx2utils.h"
#include "hx2worker.h"

namespace {

const int kCreateMs = 3600000;

const HX2Log kLog("RAID");

// One of EkRaid's signals, emitted from a short-lived thread of its own so
// that a receiver in another thread gets it through a queued connection.
struct Event
{
    bool created = false;
    QJsonObject object;  // created: the new array
    QString dev;         // removed: the array
};

void emitEvent(std::shared_ptr<EkRaidOwner> owner, Event event)
{
    std::lock_guard<std::mutex> lock(owner->mutex);
    if (!owner->raid)
        return;
    if (event.created)
        emit owner->raid->onCreated(event.object);
    else
        emit owner->raid->onRemoved(event.dev);
}

void announce(const std::shared_ptr<EkRaidOwner> &owner, const Event &event)
{
    if (!HX2Worker::startDetached("ek-raid-signal", &emitEvent, owner, event))
        emitEvent(owner, event);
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
    return HX2Process::check(HX2Process::run(QStringLiteral("mdadm"), args, HX2Process::StartMs, kCreateMs));
}

void zeroSuperblocks(const QStringList &parts, int options)
{
    for (const QString &part : parts)
        HX2Process::check(HX2Process::run(QStringLiteral("mdadm"), {QStringLiteral("--zero-superblock"), part}, HX2Process::StartMs, HX2Process::FinishMs),
                          options);
}

// Undoes a nested creation that failed part-way: the first `made` halves,
// which mdadm made, are stopped (the last made first), and every partition
// given to a half loses its md superblock, so that nothing of it is
// assembled again as an array of its own.  The partitions of the half
// mdadm failed to make may carry none: no warning for those.
void rollBack(const QStringList &subs, const QList<QStringList> &halves, int made)
{
    for (int i = made - 1; i >= 0; --i) {
        HX2Process::check(HX2Process::run(QStringLiteral("mdadm"), {QStringLiteral("--stop"), subs.at(i)}, HX2Process::StartMs, HX2Process::FinishMs));
        zeroSuperblocks(halves.at(i), 0);
    }
    for (int i = made; i < halves.size(); ++i)
        zeroSuperblocks(halves.at(i), HX2Process::Quiet);
}

bool wipeSignatures(const QString &part)
{
    return HX2Process::check(HX2Process::run(QStringLiteral("wipefs"), {QStringLiteral("-a"), part}, HX2Process::StartMs, HX2Process::FinishMs));
}

// A new RAID partition on a disk; a member loses its old one first.  The
// new partition starts where an old first partition did, so whatever file
// system that one held shows again inside it: its signatures go before
// mdadm writes there (mdadm -R asks nothing), or the member would carry
// both and the old file system could be found and mounted later.
bool partition(EkDisk &disk, const QString &dev, bool member, QStringList &parts)
{
    if (member)
        disk.partRemove(dev);
    QString part;
    if (!disk.partCreate(part, dev)) {
        kLog.warn("no RAID partition on %s", HX2Log::cut(dev).constData());
        return false;
    }
    if (!wipeSignatures(part)) {
        kLog.warn("old signatures left on %s", HX2Log::cut(part).constData());
        return false;
    }
    parts.append(part);
    return true;
}

// The end common to both creations: the disks and names are free again
// and the next creation may start; then, as the aftermath, the new array
// is announced when it exists and the configuration is rebuilt.
void finishCreation(HX2JobRun &run, const std::shared_ptr<EkRaidOwner> &owner, const EkRaidCreatePlan &plan, EkDisk &disk)
{
    run.finish();
    QJsonObject object;
    HX2Error err;
    if (ekRaidReadDetail(disk, err, plan.dev, object, nullptr)) {
        Event event;
        event.created = true;
        event.object = object;
        announce(owner, event);
    }
    EkRaidConf::updateConf();
}

// Removes what one member contributed to the array, and nothing else: its
// superblock, the signatures on its own partition and that partition (by
// the number the kernel gives it), and the disk's signatures only once no
// partition is left on the disk.  A partition is wiped before it goes:
// what is left on it would show again in a later partition at its place.
void wipeMember(EkDisk &disk, const EkRaidWipeTarget &t)
{
    if (t.part.isEmpty())
        return;
    if (!HX2Process::check(HX2Process::run(QStringLiteral("mdadm"), {QStringLiteral("--zero-superblock"), t.part}, HX2Process::StartMs, HX2Process::FinishMs)))
        return;
    if (t.isArray)
        return;
    const QString name = t.part.mid(t.part.lastIndexOf(QLatin1Char('/')) + 1);
    const int number = toDecimal(QString::fromLatin1(
        HX2System::readSystemFile(QStringLiteral("/sys/class/block/") + name + QStringLiteral("/partition"))));
    if (number > 0) {
        if (t.owner == t.part)
            return;  // a partition whose disk is unknown: leave the disk alone
        if (!wipeSignatures(t.part))
            return;
        if (!HX2Process::check(HX2Process::run(QStringLiteral("parted"),
                                               {QStringLiteral("-s"), t.owner, QStringLiteral("rm"), QString::number(number)},
                                               HX2Process::StartMs, HX2Process::FinishMs)))
            return;
    }
    const QJsonObject tree = disk.alload();
    if (!tree.contains(t.owner) || !EkRaidParser::partitionsOf(tree, t.owner).isEmpty())
        return;
    wipeSignatures(t.owner);
}

// False, with mdadm's own words in `err`, when the array would not stop.
bool stopAndWipe(EkDisk &disk, const EkRaidStopPlan &plan, HX2Error &err)
{
    if (!HX2Process::check(HX2Process::run(QStringLiteral("mdadm"), {QStringLiteral("--stop"), plan.dev}, HX2Process::StartMs, HX2Process::FinishMs), err,
                           HX2Codes::ToolFailed, HX2Process::QuoteStderr))
        return false;
    for (const EkRaidWipeTarget &t : plan.targets)
        wipeMember(disk, t);
    return true;
}

} // namespace

namespace EkRaidWorker {

void create(HX2JobRun &run, const std::shared_ptr<EkRaidOwner> &owner, const EkRaidCreatePlan &plan)
{
    EkDisk disk;
    if (plan.level == 0)
        EkRaidConf::setDefaultLayout();
    bool ok = true;
    QStringList parts;
    for (const QString &member : plan.members)
        ok = partition(disk, member, true, parts) && ok;
    // Spares are not members yet: they only get their RAID partition.
    QStringList spareParts;
    if (ok) {
        for (const QString &spare : plan.spares)
            ok = partition(disk, spare, false, spareParts) && ok;
    }
    if (ok)
        mdadmCreate(plan.dev, plan.level, parts, spareParts, plan.chunk);
    finishCreation(run, owner, plan, disk);
}

void createNested(HX2JobRun &run, const std::shared_ptr<EkRaidOwner> &owner, const EkRaidCreatePlan &plan)
{
    EkDisk disk;
    bool ok = true;
    QStringList parts;
    for (int i = 0; ok && i < plan.members.size(); ++i)
        ok = partition(disk, plan.members.at(i), true, parts);
    const EkRaidLevel *rule = ekRaidLevel(plan.level);
    const int n = rule ? rule->membersPerHalf() : 0;
    QList<QStringList> halves;  // the partitions of each half tried, in order
    int made = 0;               // how many of them mdadm made
    for (int i = 0; ok && i < plan.subs.size(); ++i) {
        const QStringList slice = parts.mid(i * n, n);
        ok = n > 0 && slice.size() == n;
        if (!ok)
            break;
        halves.append(slice);
        ok = mdadmCreate(plan.subs.at(i), rule->subLevel, slice, QStringList(), plan.chunk);
        if (ok)
            ++made;
    }
    // Without the top array the halves would stay as arrays of their own.
    if (ok)
        ok = mdadmCreate(plan.dev, 0, plan.subs, QStringList(), plan.chunk);
    if (!ok)
        rollBack(plan.subs, halves, made);
    finishCreation(run, owner, plan, disk);
}

void remove(HX2JobRun &run, const std::shared_ptr<EkRaidOwner> &owner, const EkRaidRemovePlan &plan)
{
    EkDisk disk;
    HX2Error failure;
    if (stopAndWipe(disk, plan.top, failure)) {
        for (const EkRaidStopPlan &sub : plan.subs) {
            HX2Error one;
            if (!stopAndWipe(disk, sub, one) && !failure.errcode())
                failure = one;
        }
    }
    // The failure is kept as the run ends, so a poll never sees "no
    // removal" without it.
    run.finish(failure);
    Event event;
    event.dev = plan.top.dev;
    announce(owner, event);
    EkRaidConf::updateConf();
}

} // namespace EkRaidWorker
