/*
 * Keeps a registry of the block devices each owner holds. claim resolves every name to a canonical
 * path and a device number, with a partition counted as its whole disk, and then, under the
 * registry mutex, either refuses the request and logs the current holders or records a grant under
 * a fresh id. Every copy of an EkDeviceClaim, and every closure made by hold, shares one
 * EkDeviceClaimPrivate; release removes the grant's id from the registry at most once, and
 * destroying the last copy releases it too. Two names are the same device when their numbers
 * agree, or, when either number is unknown, by name under the partition-name rule.
 */
#include "ekdeviceclaims.h"

#include "hx2log.h"
#include "hx2system.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QList>

#include <mutex>

#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace {

// A name no system call reads whole: it names no one path.
bool isCut(const QString &name) { return name.contains(QChar(0)); }

// Two resolved names of devices that are not there to ask.
bool sameName(const QString &a, const QString &b)
{
    // Only "/dev/" names get the partition rule, in either direction: "/dev/sda" and "/dev/sda2"
    // match each other.
    if (a == b)
        return true;
    if (!a.startsWith(QLatin1String("/dev/")) || !b.startsWith(QLatin1String("/dev/")))
        return false;
    return EkDeviceClaims::isPartitionName(a, b) || EkDeviceClaims::isPartitionName(b, a);
}

// Two names with their device numbers (0: no block device behind it).
bool sameDevice(const QString &a, quint64 numberA, const QString &b, quint64 numberB)
{
    // When both numbers are known they decide alone, so two different names of one disk match;
    // only an unknown number falls back to the names.
    if (numberA != 0 && numberB != 0)
        return numberA == numberB;
    return sameName(a, b);
}

// "MAJ:MIN" as sysfs writes it.
quint64 parseNumber(const QByteArray &text)
{
    // "8:2\n" gives makedev(8, 2); "8", "8:x" or an empty text gives 0, the value for no device.
    const QList<QByteArray> parts = text.trimmed().split(':');
    if (parts.size() != 2)
        return 0;
    bool okMajor = false;
    bool okMinor = false;
    const uint maj = parts.at(0).toUInt(&okMajor, 10);
    const uint min = parts.at(1).toUInt(&okMinor, 10);
    return okMajor && okMinor ? quint64(makedev(maj, min)) : 0;
}

} // namespace

// One name a claim holds, with the device behind it when there is one.
struct EkHeldName
{
    QString name;
    quint64 number = 0;
};

class EkDeviceClaimsPrivate
{
public:
    std::mutex mutex;
    QHash<quint64, std::pair<QString, QList<EkHeldName>>> grants;  // id -> owner, names
    // Ids start at 1, so 0 marks a claim that was never registered.
    quint64 nextId = 1;

    // With the mutex held.  A name held before its device existed (a new
    // array, a volume about to be made) is asked for its device again.
    QString holderOf(const QString &name, quint64 number)
    {
        // Every held name of every grant is scanned and the first match's owner is returned. A
        // zero number is looked up again and stored, so once the device appears, later checks
        // compare by number.
        for (auto it = grants.begin(); it != grants.end(); ++it) {
            for (EkHeldName &held : it.value().second) {
                if (held.number == 0)
                    held.number = EkDeviceClaims::deviceNumber(held.name);
                if (sameDevice(held.name, held.number, name, number))
                    return it.value().first;
            }
        }
        return QString();
    }
};

class EkDeviceClaimPrivate
{
public:
    ~EkDeviceClaimPrivate() { release(); }
    void release()
    {
        // The registry pointer is taken out under the claim's own mutex, so a second release from
        // another copy, a hold closure or the destructor finds it null and returns; the registry's
        // lock is taken only after that, so the two mutexes are never held together.
        std::shared_ptr<EkDeviceClaimsPrivate> r;
        {
            std::lock_guard<std::mutex> lock(mutex);
            r.swap(registry);
        }
        if (!r)
            return;
        std::lock_guard<std::mutex> lock(r->mutex);
        r->grants.remove(id);
    }

    std::mutex mutex;  // guards registry
    std::shared_ptr<EkDeviceClaimsPrivate> registry;
    quint64 id = 0;
    QString owner;
    QStringList names;
};

EkDeviceClaim::EkDeviceClaim() = default;

bool EkDeviceClaim::isEmpty() const { return !d || d->names.isEmpty(); }

QStringList EkDeviceClaim::names() const { return d ? d->names : QStringList(); }

QString EkDeviceClaim::owner() const { return d ? d->owner : QString(); }

void EkDeviceClaim::release()
{
    if (d)
        d->release();
}

std::function<void()> EkDeviceClaim::hold() const
{
    // The copy shares the grant, so the closure keeps it alive, and calling the closure releases
    // it for every copy; later calls do nothing.
    EkDeviceClaim claim = *this;
    return [claim]() mutable { claim.release(); };
}

EkDeviceClaims::EkDeviceClaims() : d(std::make_shared<EkDeviceClaimsPrivate>()) {}

bool EkDeviceClaims::claim(const QStringList &names, const QString &owner, EkDeviceClaim &grant, QStringList *held) const
{
    // The devices are looked up before the lock is taken.
    QList<EkHeldName> asked;
    // asked keeps one entry per name, in order, for the checks; resolved drops repeated paths, so
    // "/dev/sda" given twice, or a link and its target, is recorded once.
    QList<EkHeldName> resolved;
    for (const QString &name : names) {
        const QString path = devicePath(name);
        const EkHeldName one{path, deviceNumber(path)};
        asked.append(one);
        bool known = false;
        for (const EkHeldName &r : resolved)
            known = known || r.name == path;
        if (!known)
            resolved.append(one);
    }
    QStringList refused;
    QStringList holders;
    // Built before the lock is taken; on refusal it never gets a registry and is dropped.
    auto g = std::make_shared<EkDeviceClaimPrivate>();
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        for (int i = 0; i < names.size(); ++i) {
            // Each name is checked only against existing grants, not against the other names of
            // this request, so repeats within one call do not refuse each other.
            const QString holder = isCut(names.at(i)) ? QStringLiteral("no one path")
                                                      : d->holderOf(asked.at(i).name, asked.at(i).number);
            if (holder.isEmpty())
                continue;
            refused.append(names.at(i));
            holders.append(names.at(i) + QStringLiteral(" (") + holder + QLatin1Char(')'));
        }
        // All or nothing: one held name refuses the whole request and nothing is recorded.
        if (refused.isEmpty()) {
            g->registry = d;
            g->id = d->nextId++;
            g->owner = owner;
            for (const EkHeldName &r : resolved)
                g->names.append(r.name);
            d->grants.insert(g->id, std::make_pair(owner, resolved));
        }
    }
    // Gets the refused names as the caller spelled them, or an empty list on success.
    if (held)
        *held = refused;
    if (!refused.isEmpty()) {
        HX2Log("claims").info("%s refused: held %s", HX2Log::cut(owner).constData(),
                              HX2Log::cut(holders.join(QStringLiteral(", "))).constData());
        return false;
    }
    grant.d = g;  // a claim it replaces goes here, outside the lock
    return true;
}

QStringList EkDeviceClaims::heldAmong(const QStringList &names) const
{
    // Paths and numbers are looked up before the lock, as in claim.
    QList<quint64> numbers;
    QStringList paths;
    for (const QString &name : names) {
        paths.append(devicePath(name));
        numbers.append(deviceNumber(paths.last()));
    }
    QStringList out;
    std::lock_guard<std::mutex> lock(d->mutex);
    for (int i = 0; i < names.size(); ++i) {
        if (isCut(names.at(i)) || !d->holderOf(paths.at(i), numbers.at(i)).isEmpty())
            out.append(names.at(i));
    }
    return out;
}

QString EkDeviceClaims::holder(const QString &name) const
{
    if (isCut(name))
        return QStringLiteral("no one path");
    const QString path = devicePath(name);
    const quint64 number = deviceNumber(path);
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->holderOf(path, number);
}

// Every held path of every grant, sorted; a path held by two grants appears twice.
QStringList EkDeviceClaims::held() const
{
    QStringList out;
    std::lock_guard<std::mutex> lock(d->mutex);
    for (auto it = d->grants.constBegin(); it != d->grants.constEnd(); ++it) {
        for (const EkHeldName &held : it.value().second)
            out.append(held.name);
    }
    out.sort();
    return out;
}

QString EkDeviceClaims::devicePath(const QString &name)
{
    // Relative names and names containing NUL are returned unchanged and so compare only by exact
    // name.
    if (!name.startsWith(QLatin1Char('/')) || isCut(name))
        return name;
    // Empty when the target does not exist, which leaves the links to be followed by hand.
    const QString canonical = QFileInfo(name).canonicalFilePath();
    if (!canonical.isEmpty())
        return canonical;
    // A link to a device that is not there (yet): follow it by hand.
    QString current = QDir::cleanPath(name);
    // At most 40 hops, so a loop of links still ends.
    for (int hops = 0; hops < 40; ++hops) {
        const QFileInfo info(current);
        if (!info.isSymLink())
            break;
        current = QDir::cleanPath(info.symLinkTarget());
    }
    return current;
}

quint64 EkDeviceClaims::deviceNumber(const QString &path)
{
    if (!path.startsWith(QLatin1Char('/')) || isCut(path))
        return 0;
    const HX2DeviceState st = HX2System::statDevice(path);
    // Anything that is not a block device with a nonzero number gives 0.
    if (!st.isBlock || st.number == 0)
        return 0;
    // A partition's directory in sysfs lies in its disk's, which holds the
    // disk's "dev".
    const dev_t rdev = dev_t(st.number);
    const QString sys = QStringLiteral("/sys/dev/block/%1:%2").arg(major(rdev)).arg(minor(rdev));
    // Only a partition has a non-empty "partition" file: for /dev/sda2 at 8:2,
    // "/sys/dev/block/8:2/../dev" reads "8:0", so the partition and its disk share one number.
    // When that file cannot be parsed, the partition's own number is kept.
    if (!HX2System::readSystemFile(sys + QStringLiteral("/partition")).trimmed().isEmpty()) {
        const quint64 disk = parseNumber(HX2System::readSystemFile(sys + QStringLiteral("/../dev")));
        if (disk != 0)
            return disk;
    }
    return st.number;
}

bool EkDeviceClaims::isPartitionName(const QString &part, const QString &disk)
{
    // "/dev/sda2" is a partition of "/dev/sda"; a disk ending in a digit needs a "p":
    // "/dev/nvme0n1p1" is one of "/dev/nvme0n1" and "/dev/nvme0n12" is not; "/dev/sdab" is not one
    // of "/dev/sda".
    if (disk.isEmpty() || !part.startsWith(disk) || part.size() == disk.size())
        return false;
    int i = disk.size();
    if (disk.at(disk.size() - 1).isDigit()) {
        if (part.at(i) != QLatin1Char('p'))
            return false;
        ++i;
    }
    // A bare "p" with no digits after it, as in "/dev/nvme0n1p", is no partition.
    if (i >= part.size())
        return false;
    for (; i < part.size(); ++i) {
        if (!part.at(i).isDigit())
            return false;
    }
    return true;
}

bool EkDeviceClaims::sameDevice(const QString &a, const QString &b)
{
    // A name containing NUL is never the same device as anything, itself included.
    if (isCut(a) || isCut(b))
        return false;
    const QString pathA = devicePath(a);
    const QString pathB = devicePath(b);
    return ::sameDevice(pathA, deviceNumber(pathA), pathB, deviceNumber(pathB));
}
