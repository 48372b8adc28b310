#include "ekdeviceclaims.h"

#include "hx2logger.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>

#include <mutex>

class EkDeviceClaimsPrivate
{
public:
    std::mutex mutex;
    QHash<quint64, std::pair<QString, QStringList>> grants;  // id -> owner, names
    quint64 nextId = 1;

    // With the mutex held.
    QString holderOf(const QString &name) const
    {
        for (auto it = grants.constBegin(); it != grants.constEnd(); ++it) {
            for (const QString &held : it.value().second) {
                if (EkDeviceClaims::sameDevice(held, name))
                    return it.value().first;
            }
        }
        return QString();
    }
    bool isHeld(const QString &name) const
    {
        for (auto it = grants.constBegin(); it != grants.constEnd(); ++it) {
            for (const QString &held : it.value().second) {
                if (EkDeviceClaims::sameDevice(held, name))
                    return true;
            }
        }
        return false;
    }
};

class EkDeviceClaimPrivate
{
public:
    ~EkDeviceClaimPrivate() { release(); }
    void release()
    {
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

EkDeviceClaims::EkDeviceClaims() : d(std::make_shared<EkDeviceClaimsPrivate>()) {}

bool EkDeviceClaims::claim(const QStringList &names, const QString &owner, EkDeviceClaim &grant, QStringList *held) const
{
    QStringList resolved;
    for (const QString &name : names) {
        const QString path = devicePath(name);
        if (!resolved.contains(path))
            resolved.append(path);
    }
    QStringList refused;
    QStringList holders;
    auto g = std::make_shared<EkDeviceClaimPrivate>();
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        for (const QString &name : names) {
            const QString holder = d->holderOf(devicePath(name));
            if (holder.isEmpty())
                continue;
            refused.append(name);
            holders.append(name + QStringLiteral(" (") + holder + QLatin1Char(')'));
        }
        if (refused.isEmpty()) {
            g->registry = d;
            g->id = d->nextId++;
            g->owner = owner;
            g->names = resolved;
            d->grants.insert(g->id, std::make_pair(owner, resolved));
        }
    }
    if (held)
        *held = refused;
    if (!refused.isEmpty()) {
        HX2Logger::report(HX2Logger::Info, QStringLiteral("claims"), QString(), "%s refused: held %s",
                          owner.toUtf8().constData(), holders.join(QStringLiteral(", ")).toUtf8().constData());
        return false;
    }
    grant.d = g;  // a claim it replaces goes here, outside the lock
    return true;
}

QStringList EkDeviceClaims::heldAmong(const QStringList &names) const
{
    QStringList out;
    std::lock_guard<std::mutex> lock(d->mutex);
    for (const QString &name : names) {
        if (d->isHeld(devicePath(name)))
            out.append(name);
    }
    return out;
}

QString EkDeviceClaims::holder(const QString &name) const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->holderOf(devicePath(name));
}

QStringList EkDeviceClaims::held() const
{
    QStringList out;
    std::lock_guard<std::mutex> lock(d->mutex);
    for (auto it = d->grants.constBegin(); it != d->grants.constEnd(); ++it)
        out += it.value().second;
    out.sort();
    return out;
}

QString EkDeviceClaims::devicePath(const QString &name)
{
    if (!name.startsWith(QLatin1Char('/')))
        return name;
    const QString canonical = QFileInfo(name).canonicalFilePath();
    if (!canonical.isEmpty())
        return canonical;
    // A link to a device that is not there (yet): follow it by hand.
    QString current = QDir::cleanPath(name);
    for (int hops = 0; hops < 40; ++hops) {
        const QFileInfo info(current);
        if (!info.isSymLink())
            break;
        current = QDir::cleanPath(info.symLinkTarget());
    }
    return current;
}

namespace {

// Whether `part` names a partition of the whole device `disk`: sdb1 of
// sdb, nvme0n1p2 of nvme0n1, md0p1 of md0 (a name that ends in a digit
// takes "p" before the partition number).
bool isPartitionOf(const QString &part, const QString &disk)
{
    if (disk.isEmpty() || !part.startsWith(disk) || part.size() == disk.size())
        return false;
    int i = disk.size();
    if (disk.at(disk.size() - 1).isDigit()) {
        if (part.at(i) != QLatin1Char('p'))
            return false;
        ++i;
    }
    if (i >= part.size())
        return false;
    for (; i < part.size(); ++i) {
        if (!part.at(i).isDigit())
            return false;
    }
    return true;
}

} // namespace

bool EkDeviceClaims::sameDevice(const QString &a, const QString &b)
{
    if (a == b)
        return true;
    if (!a.startsWith(QLatin1String("/dev/")) || !b.startsWith(QLatin1String("/dev/")))
        return false;
    return isPartitionOf(a, b) || isPartitionOf(b, a);
}
