/*
 * Implements EkLvm's read-only queries over the LVM command-line tools, and the two run helpers of
 * its private side. Each query runs one tool (lvm, vgs, lvs or pvscan) through the private query
 * helper and hands the tool's standard output to EkLvmReport for parsing. Query gives that output,
 * or false when the run failed. A failed run gives an empty or false result and sets no error. A
 * caller's group or volume name goes through isValidName before it reaches any argument list.
 * vgAllist and vgMember also use the private side's system-group lookup and disk inventory.
 */
#include "eklvm.h"
#include "hx2codes.h"
#include "eklvm_p.h"

#include "hx2process.h"
#include "hx2utils.h"
#include "eklvmreport.h"

#include <QFileInfo>

namespace {

// Root under which toMountPath places each volume's directory, as /mnt/<vg>/<lv>.
const QString G_MOUNTPOINT = QStringLiteral("/mnt");

} // namespace

// Keeps a back-pointer to the owning EkLvm and initialises the claims member, which is held by
// value, from the registry.
EkLvmPrivate::EkLvmPrivate(EkLvm *owner, const EkDeviceClaims &registry)
    : q(owner), claims(registry)
{
}

bool EkLvmPrivate::tool(HX2Error &err, const QString &program, const QStringList &args, int finishMs, const QByteArray &input,
                        int code)
{
    // Runs with the standard start timeout, the caller's finish timeout and `input` on standard
    // input. check turns a failed result into `code` on err, quoting the tool's standard error.
    return HX2Process::check(HX2Process::run(program, args, HX2Process::StartMs, finishMs, input), err, code, HX2Process::QuoteStderr);
}

// Queries answer with an empty value when their tool fails: the failure
// is logged, nothing else.
bool EkLvmPrivate::query(QByteArray &out, const QString &program, const QStringList &args, int finishMs)
{
    const HX2ProcessResult r = HX2Process::run(program, args, HX2Process::StartMs, finishMs);
    // With no error object, check only judges the result. On failure `out` is left exactly as the
    // caller passed it.
    if (!HX2Process::check(r))
        return false;
    out = r.out;
    return true;
}

EkLvm::EkLvm(const EkDeviceClaims &claims, QObject *parent) : QObject(parent), d(new EkLvmPrivate(this, claims)) {}

EkLvm::~EkLvm() = default;

bool EkLvm::isValidName(const QString &name)
{
    // Example: "-vg" fails on the leading dash, ".." fails as a reserved name, a 128-character
    // name fails on length, and "vg.01" passes on to the character check.
    if (name.isEmpty() || name.size() > 127 || name.startsWith(QLatin1Char('-')) || name == QLatin1String(".")
        || name == QLatin1String(".."))
        return false;
    for (const QChar c : name) {
        const ushort u = c.unicode();
        // Each UTF-16 unit is checked, so any non-ASCII letter, space or slash is refused. Names
        // can then be joined into paths and argument lists as they are.
        const bool ok = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '+' || u == '_'
                        || u == '.' || u == '-';
        if (!ok)
            return false;
    }
    return true;
}

bool EkLvm::checkName(HX2Error &err, const QString &name)
{
    if (isValidName(name))
        return true;
    // The user-facing message restates the rule and names the refused value.
    err.setError(HX2Codes::BadParameter, "卷组名或卷名不合法(只能由字母、数字和+_.-组成，不能以-开头，最长127个字符): %s",
                 qUtf8Printable(name));
    return false;
}

QJsonObject EkLvm::lvmAlload() const
{
    QByteArray out;
    // lvm fullreport as JSON with sizes in MiB (--units m) and -a. EkLvmReport::groups turns the
    // text into one object.
    if (!d->query(out, QStringLiteral("lvm"),
               QStringList{QStringLiteral("fullreport"), QStringLiteral("--reportformat"), QStringLiteral("json"),
                           QStringLiteral("--units"), QStringLiteral("m"), QStringLiteral("-a")}))
        return QJsonObject();
    return EkLvmReport::groups(out);
}

QStringList EkLvm::vgNames() const
{
    QByteArray out;
    if (!d->query(out, QStringLiteral("vgs"), QStringList{QStringLiteral("--noheading"), QStringLiteral("-o"), QStringLiteral("vg_name")}))
        return QStringList();
    return EkLvmReport::names(out);
}

QJsonObject EkLvm::vgAllist() const
{
    QByteArray out;
    if (!d->query(out, QStringLiteral("lvm"),
               QStringList{QStringLiteral("vgs"), QStringLiteral("--reportformat"), QStringLiteral("json"), QStringLiteral("--units"),
                           QStringLiteral("m"), QStringLiteral("-a")}))
        return QJsonObject();
    // The groups a client may use: the system's are left out, and none is
    // listed while they cannot be told.
    QJsonObject groups = EkLvmReport::groupList(out);
    // The cause is discarded. When the system groups cannot be determined, an empty object is
    // returned rather than a list that might include them.
    HX2Error unknown;
    QStringList system;
    if (!d->systemGroups(unknown, system))
        return QJsonObject();
    for (const QString &name : system)
        groups.remove(name);
    return groups;
}

bool EkLvm::vgDetail(const QString &name, QJsonObject *out)
{
    QByteArray text;
    // The name is checked before it becomes vgs's last argument. An invalid name answers false,
    // just like a failed run.
    if (!isValidName(name)
        || !d->query(text, QStringLiteral("vgs"),
                  QStringList{QStringLiteral("--noheading"), QStringLiteral("-o"), QStringLiteral("vg_name,vg_size,vg_free,vg_attr"), name}))
        return false;
    return EkLvmReport::groupDetail(text, name, out);
}

qint64 EkLvm::vgFree(const QString &name) const
{
    QByteArray text;
    if (!isValidName(name)
        || !d->query(text, QStringLiteral("vgs"),
                  QStringList{QStringLiteral("--noheading"), QStringLiteral("-o"), QStringLiteral("vg_free"), QStringLiteral("--units"),
                              QStringLiteral("b"), name}))
        return 0;
    // --units b makes vg_free a byte count, and firstSize reads the first size in the text. 0 is
    // also the answer for an invalid name or a failed run.
    return EkLvmReport::firstSize(text);
}

bool EkLvm::vgExists(const QString &name) const
{
    QByteArray text;
    if (!isValidName(name)
        || !d->query(text, QStringLiteral("vgs"), QStringList{QStringLiteral("--noheading"), QStringLiteral("-o"), QStringLiteral("vg_name"), name}))
        return false;
    // Only non-blank output counts as existing. A failed run, an invalid name or blank output all
    // answer false.
    return !QString::fromUtf8(text).trimmed().isEmpty();
}

QJsonObject EkLvm::vgMember(const QString &name)
{
    QJsonObject result;
    QByteArray pvscan;
    QByteArray lvs;
    // pvscan lists the physical volumes, and EkLvmReport::members keeps those belonging to this
    // group.
    if (!isValidName(name) || !d->query(pvscan, QStringLiteral("pvscan"), QStringList()))
        return result;
    const QStringList members = EkLvmReport::members(pvscan, name);
    if (!d->query(lvs, QStringLiteral("lvs"),
               QStringList{QStringLiteral("-a"), QStringLiteral("-o"), QStringLiteral("lv_name,devices"), QStringLiteral("--noheading"), name}))
        return result;
    QStringList cache;
    QStringList spare;
    // cacheRoles reads lvs's lv_name,devices rows for this group into the cache and spare lists.
    EkLvmReport::cacheRoles(lvs, cache, spare);
    const QJsonObject inventory = d->disk.allist(true);
    for (const QString &dev : members) {
        QJsonObject device = inventory.value(dev).toObject();
        // Role per member: 2 when listed in cache, 1 when listed only in spare, 0 otherwise, so
        // cache wins when a device is in both. The entry starts from the member's disk-inventory
        // object, or an empty one when the inventory lacks it.
        device.insert(QStringLiteral("cache"), cache.contains(dev) ? 2 : (spare.contains(dev) ? 1 : 0));
        result.insert(dev, device);
    }
    return result;
}

bool EkLvm::toVolume(const QString &vg, const QString &lv, QString *path, QString *dmpath, QString *fstype, bool *crypt) const
{
    QByteArray text;
    // lvs reports every volume as colon-separated fields, and findVolume picks the row matching vg
    // and lv. Each output pointer is optional and is written only when it is non-null and the row
    // was found.
    if (!isValidName(vg) || !isValidName(lv)
        || !d->query(text, QStringLiteral("lvs"),
                  QStringList{QStringLiteral("--noheading"), QStringLiteral("--separator"), QStringLiteral(":"), QStringLiteral("-o"),
                              QStringLiteral("vg_name,lv_name,lv_path,lv_dm_path,lv_tags")}))
        return false;
    EkLvmReport::Volume volume;
    if (!EkLvmReport::findVolume(text, vg, lv, volume))
        return false;
    if (path)
        *path = volume.path;
    if (dmpath)
        *dmpath = volume.dmpath;
    if (fstype)
        *fstype = EkLvmReport::fsTag(volume.tags);
    // Encryption is read from the volume's LVM tag "crypt", and the file system type from the tag
    // that fsTag picks out of the same list.
    if (crypt)
        *crypt = volume.tags.contains(QStringLiteral("crypt"));
    return true;
}

// Plain string join with no name check: vg "vg0" and lv "data" give "/mnt/vg0/data".
QString EkLvm::toMountPath(const QString &vg, const QString &lv) { return G_MOUNTPOINT + QLatin1Char('/') + vg + QLatin1Char('/') + lv; }

bool EkLvm::lvInspect(QJsonObject &out) const
{
    QByteArray text;
    if (!d->query(text, QStringLiteral("lvs"),
               QStringList{QStringLiteral("-a"), QStringLiteral("--reportformat"), QStringLiteral("json"), QStringLiteral("--units"),
                           QStringLiteral("m"), QStringLiteral("-o"), QStringLiteral("vg_name,lv_name,lv_attr,lv_size,dmpath")}))
        return false;
    // The path test is passed in as a lambda, so inspect itself does no file-system access. Here
    // the test is QFileInfo::exists.
    return EkLvmReport::inspect(EkLvmReport::lvRows(text), out, [](const QString &path) { return QFileInfo::exists(path); });
}
