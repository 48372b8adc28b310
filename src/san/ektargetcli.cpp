#include "ektargetcli.h"

#include "hx2codes.h"
#include "eksancodes.h"
#include "ekdeviceclaims.h"
#include "ekdisk.h"
#include "eklioconfig.h"
#include "eksan.h"
#include "ektargetfile.h"
#include "hx2error.h"
#include "hx2file.h"
#include "hx2log.h"
#include "hx2process.h"
#include "hx2utils.h"

#include <QDate>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMap>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

QString g_fileRoot;

const int kListStartMs = 2000;
const int kListFinishMs = 3000;
const int kTargetcliStartMs = 5000;
const int kTargetcliFinishMs = 60000;
// clearconfig takes the longer the more targets LIO holds; cut short, it
// would leave LIO half cleared.  The bound only keeps a hung tool from
// holding the agent for ever.
const int kClearconfigFinishMs = 300000;

const HX2Log kLog("SAN");

void warn(const QString &text) { kLog.warn("%s", HX2Log::cut(text).constData()); }

// A store operation's failure: its code alone, as the commands answer it
// (why it failed, where there is more to say, is in the log).
bool fail(HX2Error &err, int code)
{
    err.setCode(code);
    return false;
}

QString nameOf(const QJsonObject &target) { return toString(target.value(QLatin1String("name"))); }

QJsonObject backstoresOf(const QJsonObject &targets, const QString &name)
{
    return targets.value(name).toObject().value(QLatin1String("backstores")).toObject();
}

void setBackstores(QJsonObject &targets, const QString &name, const QJsonObject &backstores)
{
    QJsonObject target = targets.value(name).toObject();
    target.insert(QStringLiteral("backstores"), backstores);
    targets.insert(name, target);
}

// Logical volumes that carry a tag (the system tags what it made of a
// volume; an untagged one is nobody's to export).
QList<EkSanVolume> taggedLogicalVolumes()
{
    const HX2ProcessResult r = HX2Process::run(
        QStringLiteral("/bin/sudo"),
        {QStringLiteral("lvs"), QStringLiteral("--reportformat"), QStringLiteral("json"), QStringLiteral("--units"),
         QStringLiteral("b"), QStringLiteral("-o"), QStringLiteral("lv_path,lv_size,lv_uuid,lv_tags")},
        kListStartMs, kListFinishMs);
    QList<EkSanVolume> volumes;
    if (!HX2Process::check(r))
        return volumes;
    for (const EkSanVolume &v : EkSan::parseLvsJson(r.out)) {
        if (!v.tags.isEmpty())
            volumes.append(v);
    }
    return volumes;
}

QList<EkSanVolume> zfsVolumes()
{
    const HX2ProcessResult r = HX2Process::run(
        QStringLiteral("/bin/sudo"),
        {QStringLiteral("zfs"), QStringLiteral("list"), QStringLiteral("-o"), QStringLiteral("name,type,volsize,guid")},
        kListStartMs, kListFinishMs);
    // Most machines have no ZFS: its absence is no news for the log.
    return HX2Process::check(r, HX2Process::Quiet) ? EkSan::parseZfsList(r.out) : QList<EkSanVolume>();
}

} // namespace

// The target device inventory, and of its devices those no target may take.
struct EkSanDevices
{
    QJsonObject inventory;
    // What the running system stands on: its disks and everything on them
    // (arrays on their partitions, volumes of a group on them), and the
    // volumes of its groups.
    QSet<QString> system;
    // Never offered: the system disks, logical volumes not made for export
    // (without the "lun" tag: a file system or a LUKS container of the
    // machine's own) and devices another operation holds.
    QSet<QString> barred;
    // Why the disks or groups could not be told apart (lsblk's tree or
    // pvscan unread): then every disk (or volume) is barred, and nothing
    // may be applied from this view.
    QString unknown;
};

class EkTargetcliPrivate
{
public:
    explicit EkTargetcliPrivate(const EkDeviceClaims &claims) : claims(claims) {}

    mutable EkDisk disk;  // keeps no state between calls
    // The devices that active targets export hold a claim each in the
    // process's registry, so that no other operation takes a disk an
    // initiator may be using.
    EkDeviceClaims claims;
    QMap<QString, EkDeviceClaim> exported;

    // Claims the devices not held yet, all or none; `busy` then names the
    // first refused device and who has it.
    bool claimExports(const QSet<QString> &devices, QString &busy)
    {
        QStringList wanted;
        for (const QString &dev : devices) {
            if (!exported.contains(dev))
                wanted.append(dev);
        }
        std::sort(wanted.begin(), wanted.end());
        QMap<QString, EkDeviceClaim> granted;
        for (const QString &dev : wanted) {
            EkDeviceClaim claim;
            if (!claims.claim({dev}, QStringLiteral("iSCSI/FC export ") + dev, claim)) {
                busy = QStringLiteral("device %1 is in use by %2").arg(dev, claims.holder(dev));
                return false;  // the claims granted so far go with `granted`
            }
            granted.insert(dev, claim);
        }
        for (auto it = granted.constBegin(); it != granted.constEnd(); ++it)
            exported.insert(it.key(), it.value());
        return true;
    }

    void releaseExportsBut(const QSet<QString> &keep)
    {
        for (auto it = exported.begin(); it != exported.end();) {
            if (keep.contains(it.key())) {
                ++it;
                continue;
            }
            it.value().release();
            it = exported.erase(it);
        }
    }

    EkSanDevices devices() const
    {
        EkSanDevices out;
        const QJsonObject disks = disk.alload(EkDisk::Disk | EkDisk::Raid | EkDisk::InUse);
        // The disks that hold a system mount or active swap are the
        // system's, as for the volume commands; when lsblk's tree cannot be
        // read, no disk can be told apart and none is offered.
        HX2Error treeErr;
        const QJsonObject tree = disk.alload(treeErr);
        if (treeErr.errcode())
            out.unknown = treeErr.errmsg().isEmpty() ? QStringLiteral("lsblk") : treeErr.errmsg();
        for (auto it = disks.constBegin(); it != disks.constEnd(); ++it) {
            const QJsonObject entry = it.value().toObject();
            out.inventory.insert(it.key(), EkSan::diskEntry(it.key(), entry));
            if (toInt(entry.value(QLatin1String("sysdisk"))) == 1 || treeErr.errcode() || EkDisk::onSystemDisk(tree, it.key()))
                out.system.insert(it.key());
        }
        // A volume on the system's disks is the system's too, and so is
        // every volume of the system's groups, wherever it lies; without
        // pvscan no group can be told apart, and nothing may be applied.
        const QList<EkSanVolume> volumes = taggedLogicalVolumes();
        QStringList systemGroups;
        if (!volumes.isEmpty() && !treeErr.errcode() && out.unknown.isEmpty()) {
            HX2Error groupErr;
            if (!EkDisk::systemGroups(groupErr, tree, systemGroups))
                out.unknown = groupErr.errmsg().isEmpty() ? QStringLiteral("pvscan") : groupErr.errmsg();
        }
        for (const EkSanVolume &v : volumes) {
            out.inventory.insert(v.path, EkSan::volumeEntry(v, EkSan::volumeName(v.path), QStringLiteral("lvm"), EkDisk::inUse(v.path)));
            if (!v.tags.contains(QLatin1String("lun")))
                out.barred.insert(v.path);
            // lvs names a volume /dev/<vg>/<lv>.
            const QString group = v.path.section(QLatin1Char('/'), 2, 2);
            if (treeErr.errcode() || !out.unknown.isEmpty() || systemGroups.contains(group) || EkDisk::onSystemDisk(tree, v.path))
                out.system.insert(v.path);
        }
        for (const EkSanVolume &v : zfsVolumes()) {
            out.inventory.insert(v.path, EkSan::volumeEntry(v, EkSan::zvolName(v.path.mid(10)), QStringLiteral("zfs"), EkDisk::inUse(v.path)));
            if (treeErr.errcode() || EkDisk::onSystemDisk(tree, v.path))
                out.system.insert(v.path);
        }
        out.barred += out.system;
        for (auto it = out.inventory.constBegin(); it != out.inventory.constEnd(); ++it) {
            if (!exported.contains(it.key()) && !claims.holder(it.key()).isEmpty())
                out.barred.insert(it.key());
        }
        return out;
    }

    QSet<QString> exportedSet() const { return QSet<QString>(exported.keyBegin(), exported.keyEnd()); }

    // The inventory's own path of the device a caller names, found once by
    // its kernel node (a link to a listed disk is that disk); the caller's
    // path when no listed device is that device, which then is not offered.
    static QString listedPath(const EkSanDevices &devices, const QString &dev)
    {
        if (devices.inventory.contains(dev))
            return dev;
        const QString node = EkDisk::kernelNode(dev);
        if (node.isEmpty())
            return dev;
        for (auto it = devices.inventory.constBegin(); it != devices.inventory.constEnd(); ++it) {
            if (EkDisk::kernelNode(it.key()) == node)
                return it.key();
        }
        return dev;
    }

    // A target description with its backstores keyed by listed paths.
    static QJsonObject withListedBackstores(const QJsonObject &target, const EkSanDevices &devices)
    {
        // Anything but an object is left for the description's check.
        if (!target.value(QLatin1String("backstores")).isObject())
            return target;
        const QJsonObject given = target.value(QLatin1String("backstores")).toObject();
        QJsonObject listed;
        for (auto it = given.constBegin(); it != given.constEnd(); ++it)
            listed.insert(listedPath(devices, it.key()), it.value());
        QJsonObject out = target;
        out.insert(QStringLiteral("backstores"), listed);
        return out;
    }

    QJsonObject offered(const QJsonObject &targets, const QString &name, const EkSanDevices &devices) const
    {
        return EkTargetFile::offered(devices.inventory, targets, name, devices.barred, exportedSet());
    }

    // The backstores a client sends with a target: devices offered to it,
    // or (change) those it holds already.
    bool backstoresAllowed(const QJsonObject &target, const QJsonObject &targets, const QString &name,
                           const EkSanDevices &devices) const
    {
        const QStringList wanted = target.value(QLatin1String("backstores")).toObject().keys();
        if (wanted.isEmpty())
            return true;
        const QJsonObject held = backstoresOf(targets, name);
        const QJsonObject free = offered(targets, name, devices);
        for (const QString &dev : wanted) {
            if (!held.contains(dev) && !free.contains(dev))
                return false;
        }
        return true;
    }

    // The target file refreshed against the inventory (taken here).
    bool load(const QString &path, QJsonObject &targets, EkSanDevices *devicesOut = nullptr) const
    {
        QString error;
        if (!EkTargetFile::read(path, targets, &error)) {
            warn(error);
            return false;
        }
        const EkSanDevices devices = this->devices();
        targets = EkTargetFile::refresh(targets, devices.inventory);
        if (devicesOut)
            *devicesOut = devices;
        return true;
    }

    // change (the client's description whole) and modify (keeping the
    // stored "active" and backstores).
    bool replace(HX2Error &err, const QString &path, const QJsonObject &given, bool keepState) const
    {
        const QString name = nameOf(given);
        QJsonObject targets;
        EkSanDevices devices;
        if (!load(path, targets, &devices))
            return fail(err, EkSanCodes::FileFailed);
        const QJsonObject target = withListedBackstores(given, devices);
        if (!targets.contains(name))
            return fail(err, HX2Codes::NotFound);
        // modify keeps what is stored of these, whatever is sent.
        QJsonObject sent = target;
        if (keepState) {
            sent.remove(QStringLiteral("active"));
            sent.remove(QStringLiteral("backstores"));
        }
        if (!EkTargetFile::descriptionValid(sent, path == EkTargetcli::fcsanPath())
            || !backstoresAllowed(sent, targets, name, devices))
            return fail(err, HX2Codes::BadParameter);
        const QJsonObject old = targets.value(name).toObject();
        QJsonObject stored = target;
        for (const char *key : {"active", "backstores"}) {
            const QJsonValue kept = old.value(QLatin1String(key));
            if (keepState && kept.isUndefined())
                stored.remove(QLatin1String(key));
            else if (keepState)
                stored.insert(QLatin1String(key), kept);
        }
        stored.insert(QStringLiteral("ver"), 2);
        targets.insert(name, stored);
        return save(err, path, targets);
    }

    static bool save(HX2Error &err, const QString &path, const QJsonObject &targets)
    {
        QString error;
        if (EkTargetFile::save(path, targets, &error))
            return true;
        warn(QStringLiteral("target file %1 not saved: %2").arg(path, error));
        return fail(err, EkSanCodes::FileFailed);
    }
};

EkTargetcli::EkTargetcli(const EkDeviceClaims &claims) : d(new EkTargetcliPrivate(claims))
{
    // What LIO may already export (restored at boot from the last
    // configuration) is claimed from the start.
    QJsonObject iscsi, fcsan;
    EkTargetFile::read(iscsiPath(), iscsi);
    EkTargetFile::read(fcsanPath(), fcsan);
    QString busy;
    if (!d->claimExports(EkLioConfig::activeDevices(iscsi) + EkLioConfig::activeDevices(fcsan), busy))
        warn(busy);
}

QStringList EkTargetcli::busyDevices(const QString &path, const QString &name, const QStringList &devs) const
{
    QJsonObject targets;
    EkTargetFile::read(path, targets);
    const QJsonObject target = targets.value(name).toObject();
    if (!devs.isEmpty() && !toBool(target.value(QLatin1String("active"))))
        return QStringList();
    const QStringList wanted = devs.isEmpty() ? target.value(QLatin1String("backstores")).toObject().keys() : devs;
    QStringList busy;
    for (const QString &dev : wanted) {
        if (!d->exported.contains(dev) && !d->claims.holder(dev).isEmpty())
            busy.append(dev);
    }
    return busy;
}

QStringList EkTargetcli::exportedDevices() const { return d->exported.keys(); }

EkTargetcli::~EkTargetcli() = default;

QString EkTargetcli::iscsiPath() { return g_fileRoot + QStringLiteral("/tolvik/etc/targetcli/iscsi.json"); }
QString EkTargetcli::fcsanPath() { return g_fileRoot + QStringLiteral("/tolvik/etc/targetcli/fcsan.json"); }
QString EkTargetcli::legacyPath() { return g_fileRoot + QStringLiteral("/tolvik/etc/iscsi/iscsitarget.json"); }
QString EkTargetcli::lioConfigPath() { return g_fileRoot + QStringLiteral("/etc/rtslib-fb-target/saveconfig.json"); }
QString EkTargetcli::fcHostRoot() { return g_fileRoot + QStringLiteral("/sys/class/fc_host"); }
void EkTargetcli::setFileRoot(const QString &root) { g_fileRoot = root; }

// ---- store --------------------------------------------------------------------

QJsonObject EkTargetcli::targetAlload(const QString &path) const
{
    QJsonObject targets;
    return d->load(path, targets) ? targets : QJsonObject();
}

bool EkTargetcli::targetAcquit(const QString &path, const QString &name, QJsonObject *target) const
{
    QJsonObject targets;
    if (!d->load(path, targets) || !targets.contains(name))
        return false;
    if (target)
        *target = targets.value(name).toObject();
    return true;
}

bool EkTargetcli::targetActive(HX2Error &err, const QString &path, const QString &name, bool active)
{
    // The switch answers one code for every failure: no such target.
    QJsonObject targets;
    HX2Error unsaved;
    if (!d->load(path, targets) || !targets.contains(name))
        return fail(err, HX2Codes::NotFound);
    QJsonObject target = targets.value(name).toObject();
    target.insert(QStringLiteral("active"), active ? 1 : 0);
    targets.insert(name, target);
    return d->save(unsaved, path, targets) || fail(err, HX2Codes::NotFound);
}

bool EkTargetcli::targetCreate(HX2Error &err, const QString &path, const QJsonObject &given)
{
    const QString name = nameOf(given);
    QJsonObject targets;
    EkSanDevices devices;
    if (!d->load(path, targets, &devices))
        return fail(err, EkSanCodes::FileFailed);
    const QJsonObject target = EkTargetcliPrivate::withListedBackstores(given, devices);
    if (targets.contains(name))
        return fail(err, HX2Codes::Exists);
    // Commands name a target trimmed, so a name with blanks around it could
    // never be reached again; iSCSI names also become IQNs and LIO's
    // configfs directories.  Fibre-Channel names follow the same rule.
    if (name.isEmpty() || name != name.trimmed() || !EkTargetFile::nameAcceptable(name, targets))
        return fail(err, HX2Codes::BadParameter);

    QStringList wwns;
    for (const QJsonValue &t : targets)
        wwns.append(toString(t.toObject().value(QLatin1String("wwn"))));
    const QString wwn = toString(target.value(QLatin1String("wwn"))).trimmed();
    if (wwn.isEmpty() || wwns.contains(wwn))
        return fail(err, EkSanCodes::NotOffered);
    if (!EkTargetFile::descriptionValid(target, path == fcsanPath()) || !d->backstoresAllowed(target, targets, name, devices))
        return fail(err, HX2Codes::BadParameter);

    QJsonObject stored = target;
    stored.insert(QStringLiteral("ver"), 2);
    targets.insert(name, stored);
    return d->save(err, path, targets);
}

bool EkTargetcli::targetChange(HX2Error &err, const QString &path, const QJsonObject &target)
{
    return d->replace(err, path, target, false);
}

bool EkTargetcli::targetModify(HX2Error &err, const QString &path, const QJsonObject &target)
{
    return d->replace(err, path, target, true);
}

bool EkTargetcli::targetRemove(HX2Error &err, const QString &path, const QString &name)
{
    QJsonObject targets;
    if (!d->load(path, targets))
        return fail(err, EkSanCodes::FileFailed);
    if (!targets.contains(name))
        return fail(err, HX2Codes::NotFound);
    targets.remove(name);
    return d->save(err, path, targets);
}

bool EkTargetcli::targetUmount(HX2Error &err, const QString &path, const QString &name, const QString &dev, QJsonObject &backstores)
{
    QJsonObject targets;
    if (!d->load(path, targets))
        return fail(err, EkSanCodes::FileFailed);
    if (!targets.contains(name))
        return fail(err, HX2Codes::NotFound);
    backstores = backstoresOf(targets, name);
    if (!backstores.contains(dev))
        return fail(err, HX2Codes::NotFound);
    backstores.remove(dev);
    setBackstores(targets, name, backstores);
    return d->save(err, path, targets);
}

bool EkTargetcli::targetMount(HX2Error &err, const QString &path, const QString &name, const QStringList &devs,
                              QJsonObject &backstores)
{
    QJsonObject targets;
    EkSanDevices devices;
    if (!d->load(path, targets, &devices))
        return fail(err, EkSanCodes::FileFailed);
    if (!targets.contains(name))
        return fail(err, HX2Codes::NotFound);
    backstores = backstoresOf(targets, name);
    const QJsonObject &inventory = devices.inventory;
    const QJsonObject offered = d->offered(targets, name, devices);

    // Each device by its listed path, once, in path order, so that the
    // same request always answers the same code.
    QStringList ordered;
    for (const QString &dev : devs) {
        const QString listed = EkTargetcliPrivate::listedPath(devices, dev);
        if (!ordered.contains(listed))
            ordered.append(listed);
    }
    std::sort(ordered.begin(), ordered.end());
    int result = EkSanCodes::NoDevice;
    QMap<QString, QJsonObject> attached;
    for (const QString &dev : ordered) {
        if (backstores.contains(dev)) {
            result = HX2Codes::Exists;
            continue;
        }
        HX2TRACE(dev, QString::fromUtf8(QJsonDocument(inventory).toJson(QJsonDocument::Compact)));
        if (!inventory.contains(dev)) {
            result = EkSanCodes::NotOffered;
            continue;
        }
        // One device the target may not take refuses the whole request.
        if (!offered.contains(dev))
            return fail(err, HX2Codes::BadParameter);
        const qint64 size = toInt64(inventory.value(dev).toObject().value(QLatin1String("size")));
        attached.insert(dev, EkTargetFile::backstoreEntry(dev, size));
    }
    if (attached.isEmpty())
        return fail(err, result);
    EkTargetFile::attach(backstores, attached);
    setBackstores(targets, name, backstores);
    return d->save(err, path, targets);
}

QJsonObject EkTargetcli::targetAvailDevices(const QString &path, const QString &name) const
{
    QJsonObject devices;
    HX2Error ignored;
    targetAvailDevices(ignored, path, name, devices);
    return devices;
}

bool EkTargetcli::targetAvailDevices(HX2Error &err, const QString &path, const QString &name, QJsonObject &devices) const
{
    devices = QJsonObject();
    QJsonObject targets;
    QString error;
    if (!EkTargetFile::read(path, targets, &error)) {
        warn(error);
        return fail(err, EkSanCodes::FileFailed);
    }
    devices = d->offered(targets, name, d->devices());
    return true;
}

bool EkTargetcli::targetAlload(HX2Error &err, const QString &path, QJsonObject &targets) const
{
    if (d->load(path, targets))
        return true;
    targets = QJsonObject();
    return fail(err, EkSanCodes::FileFailed);
}

bool EkTargetcli::iscsiTargetUpgrade()
{
    const QString legacy = legacyPath();
    if (!QFileInfo::exists(legacy))
        return false;
    // Moved aside first, and converted only from where it now lies: a list
    // that cannot be moved is never converted again and again over the
    // iSCSI targets made since.
    const QString dated = legacy + QLatin1Char('.') + QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd"));
    if (::rename(QFile::encodeName(legacy).constData(), QFile::encodeName(dated).constData()) != 0) {
        warn(QStringLiteral("older iSCSI list %1 not moved aside (%2); not converted").arg(legacy, QString::fromLocal8Bit(std::strerror(errno))));
        return false;
    }
    const QJsonArray elements = HX2File::readJsonArray(dated);
    if (elements.isEmpty())
        return false;
    // An element that no command could have made stays out: one name LIO
    // refuses would keep every target of both fabrics from being applied.
    QJsonObject targets;
    int index = 0;
    for (const QJsonValue &element : elements) {
        ++index;
        QString name, why;
        const QJsonObject target = EkTargetFile::legacyTarget(element.toObject(), &name);
        if (name.isEmpty())
            why = QStringLiteral("it has no \"target\" text");
        else if (!EkTargetFile::nameAcceptable(name, targets))
            why = QStringLiteral("the name is not [a-z0-9.-], or another target differs from it only in case");
        else
            EkTargetFile::descriptionValid(target, false, &why);
        if (!why.isEmpty()) {
            const QString which = name.isEmpty() ? QStringLiteral("#%1").arg(index) : QLatin1Char('"') + name + QLatin1Char('"');
            warn(QStringLiteral("older iSCSI target %1 left out: %2").arg(which, why));
            continue;
        }
        targets.insert(name, target);
    }
    if (targets.isEmpty())
        return false;
    HX2Error unsaved;
    if (d->save(unsaved, iscsiPath(), targets))
        return true;
    // Put back, so that the next listing tries again.
    ::rename(QFile::encodeName(dated).constData(), QFile::encodeName(legacy).constData());
    return false;
}

// ---- inventory ----------------------------------------------------------------

QJsonObject EkTargetcli::availDevObjects() const { return d->devices().inventory; }

QJsonObject EkTargetcli::fcsanQlogic() const { return EkSan::readFcHosts(fcHostRoot()); }

// ---- LIO ----------------------------------------------------------------------

QString EkTargetcli::randomValue() const { return EkLioConfig::randomValue(); }

bool EkTargetcli::mapTo(HX2Error &err) const
{
    auto refuse = [&err](const QString &why) {
        warn(QStringLiteral("LIO configuration not applied: ") + why);
        err.setError(EkSanCodes::NotApplied, "%s", qUtf8Printable(why));
        return false;
    };

    // Both files must be readable: a file that cannot be read would
    // otherwise take its fabric's targets out of LIO.
    QJsonObject iscsi, fcsan;
    QString error;
    if (!EkTargetFile::read(iscsiPath(), iscsi, &error) || !EkTargetFile::read(fcsanPath(), fcsan, &error))
        return refuse(error);
    // A system disk is left out as if it were not there: no LUN of any
    // target is built on it.
    const EkSanDevices devices = d->devices();
    // Without a view of the disks, applying would take every disk's LUN out
    // of the running targets: LIO stays as it is.
    if (!devices.unknown.isEmpty())
        return refuse(devices.unknown);
    QJsonObject inventory = devices.inventory;
    for (const QString &dev : devices.system)
        inventory.remove(dev);
    EkLioConfig::Result built;
    if (!EkLioConfig::build(EkTargetFile::refresh(iscsi, inventory), EkTargetFile::refresh(fcsan, inventory), inventory, built))
        return refuse(built.error);
    // Devices another operation is changing are not exported; LIO stays
    // as it is until they are free.
    const QSet<QString> before = QSet<QString>(d->exported.keyBegin(), d->exported.keyEnd());
    if (!d->claimExports(built.devices, error))
        return refuse(error);

    const QString file = lioConfigPath();
    const QString dir = QFileInfo(file).absolutePath();
    HX2Process::runWaited(QStringLiteral("chmod"), {QStringLiteral("755"), dir});
    QDir().mkpath(dir);
    // It holds the CHAP secrets.
    if (!HX2File::saveAtomic(QJsonDocument(built.config).toJson(QJsonDocument::Indented), file, 0600, &error)) {
        d->releaseExportsBut(before);
        return refuse(error);
    }

    // clearconfig's result does not matter (restoreconfig reports what
    // LIO took).
    HX2Process::check(HX2Process::run(QStringLiteral("targetcli"), {QStringLiteral("clearconfig"), QStringLiteral("confirm=True")},
                                      kTargetcliStartMs, kClearconfigFinishMs));
    const HX2ProcessResult r = HX2Process::run(QStringLiteral("targetcli"),
                                               {QStringLiteral("restoreconfig"), file, QStringLiteral("true")},
                                               kTargetcliStartMs, kTargetcliFinishMs);
    if (HX2Process::check(r, err, EkSanCodes::NotApplied, HX2Process::QuoteStderr)) {
        d->releaseExportsBut(built.devices);
        return true;
    }
    // LIO holds some of the old and of the new devices now: both stay claimed.
    return false;
}
