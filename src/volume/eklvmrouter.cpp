#include "eklvmrouter.h"

#include "hx2params.h"
#include "hx2reply.h"
#include "hx2codes.h"
#include "eklvmcodes.h"
#include "ekdeviceclaims.h"
#include "ekdisk.h"
#include "ekfilesystem.h"
#include "eklvm.h"
#include "hx2error.h"
#include "hx2utils.h"
#include "ekvolumetables.h"

class EkLvmRouterPrivate
{
public:
    // Dereferences services.claims, so the services must carry their claims when the router is
    // built.
    explicit EkLvmRouterPrivate(const EkServices &services) : lvm(*services.claims) {}
    EkLvm lvm;
    EkDisk disk;
    EkFileSystem fileSystem;
};

namespace {

// The short object of a group just created or extended; 9999 without a
// message when it cannot be read.
void answerDetail(EkLvm &lvm, QJsonObject *reply, const QString &name)
{
    // Filled only when vgDetail succeeds; a failure answers ToolFailed without a message.
    QJsonObject detail;
    if (lvm.vgDetail(name, &detail))
        HX2Reply::ok(reply, detail);
    else
        HX2Reply::code(reply, HX2Codes::ToolFailed);
}

// 9995 for a group or volume name outside LVM's rule.
bool nameOk(QJsonObject *reply, const QString &name)
{
    HX2Error err;
    if (EkLvm::checkName(err, name))
        return true;
    // checkName leaves the reason in err, and that error becomes the reply as is.
    HX2Reply::error(reply, err);
    return false;
}

// "vg" and "lv" of a command that names one volume: both given (else the
// usage) and valid names (else 9995).
bool volumeNamed(QJsonObject *reply, const QJsonObject &cmdObject, QString &vg, QString &lv)
{
    const QJsonObject p = HX2TodoRouter::params(cmdObject);
    vg = HX2Params::text(p, "vg");
    lv = HX2Params::text(p, "lv");
    // An empty vg or lv answers the usage before any name rule is tried.
    if (vg.isEmpty() || lv.isEmpty()) {
        HX2Reply::badParameter(reply, QStringLiteral("请指定卷组名(vg)、卷名(lv)"));
        return false;
    }
    // The && stops at the first bad name, so when vg fails lv is not checked and the reply holds
    // vg's error.
    return nameOk(reply, vg) && nameOk(reply, lv);
}

} // namespace

EkLvmRouter::EkLvmRouter(const EkServices &services, QObject *parent)
    : HX2TodoRouter(parent), d(new EkLvmRouterPrivate(services))
{
    // The parameters that carry device, group or volume names, handed to the base router.
    setNameParameters({QStringLiteral("name"), QStringLiteral("devs"), QStringLiteral("dev"), QStringLiteral("vg"), QStringLiteral("lv")});
    // A group's name is checked free before it is made, a recovery finds
    // the missing device before it stands in for it: steps that no claim
    // covers, so one command at a time (the claims still meet the other
    // subsystems' operations and the workers).
    takeTurns();
    // Each command name is registered with the member function of the same name.
    command("lvm_alload", &EkLvmRouter::lvm_alload);
    command("vg_allist", &EkLvmRouter::vg_allist);
    command("vg_create", &EkLvmRouter::vg_create);
    command("vg_creating", &EkLvmRouter::vg_creating);
    command("vg_remove", &EkLvmRouter::vg_remove);
    command("vg_extend", &EkLvmRouter::vg_extend);
    command("vg_member", &EkLvmRouter::vg_member);
    command("vgcache_remove", &EkLvmRouter::vgcache_remove);
    command("vgcache_faulty", &EkLvmRouter::vgcache_faulty);
    command("vgcache_secede", &EkLvmRouter::vgcache_secede);
    command("lv_inspect", &EkLvmRouter::lv_inspect);
    command("lv_create", &EkLvmRouter::lv_create);
    command("lv_creating", &EkLvmRouter::lv_creating);
    command("lv_created", &EkLvmRouter::lv_created);
    command("lvcache_detail", &EkLvmRouter::lvcache_detail);
}

EkLvmRouter::~EkLvmRouter() = default;

void EkLvmRouter::lvm_alload(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *envObject)
{
    Q_UNUSED(cmdObject);
    Q_UNUSED(envObject);
    // Mounts are read once, then looked up per volume by device path.
    const QJsonObject mounts = d->disk.mounts();
    QJsonObject groups = d->lvm.lvmAlload();
    // QJsonObject values are copies, so each edited volume is stored back into lvs, lvs into its
    // group and the group into groups; dropping any of these write-backs loses the added fields.
    for (auto g = groups.begin(); g != groups.end(); ++g) {
        QJsonObject group = g.value().toObject();
        QJsonObject lvs = group.value(QLatin1String("lvs")).toObject();
        for (auto l = lvs.begin(); l != lvs.end(); ++l) {
            QJsonObject lv = l.value().toObject();
            // An open LUKS container is mounted from its mapping.
            const QString device = toInt(lv.value(QLatin1String("crypt"))) != 0
                                       ? EkVolumeTables::mappingPath(g.key(), l.key())
                                       : toString(lv.value(QLatin1String("dmpath")));
            // A volume whose device has no mount entry keeps only its LVM fields; a mounted one
            // also gains the type, size, used, free, rate and mount point of that mount.
            if (mounts.contains(device)) {
                const QJsonObject m = mounts.value(device).toObject();
                lv.insert(QStringLiteral("fstype"), m.value(QLatin1String("fstype")));
                lv.insert(QStringLiteral("fssize"), m.value(QLatin1String("size")));
                lv.insert(QStringLiteral("fsused"), m.value(QLatin1String("used")));
                lv.insert(QStringLiteral("fsfree"), m.value(QLatin1String("free")));
                lv.insert(QStringLiteral("fsrate"), m.value(QLatin1String("rate")));
                lv.insert(QStringLiteral("mountpoint"), m.value(QLatin1String("mountpoint")));
            }
            l.value() = lv;
        }
        group.insert(QStringLiteral("lvs"), lvs);
        g.value() = group;
    }
    HX2Reply::ok(retObject, groups);
}

void EkLvmRouter::vg_allist(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *envObject)
{
    Q_UNUSED(cmdObject);
    Q_UNUSED(envObject);
    HX2Reply::ok(retObject, d->lvm.vgAllist());
}

void EkLvmRouter::vg_create(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *envObject)
{
    Q_UNUSED(envObject);
    const QJsonObject p = params(cmdObject);
    QString name = HX2Params::text(p, "name");
    const QStringList devs = toStrings(p.value(QLatin1String("devs")), false);
    // An empty or missing devs list answers the usage before EkLvm is called.
    if (devs.isEmpty())
        return HX2Reply::badParameter(retObject, QStringLiteral("请指定磁盘设备(devs[])"));
    HX2Error err;
    if (!d->lvm.vgCreate(err, name, devs))
        return HX2Reply::error(retObject, err);
    // The reply is the group's short detail read back after the create, so a create that succeeded
    // still answers ToolFailed when that read fails.
    answerDetail(d->lvm, retObject, name);
}

void EkLvmRouter::vg_creating(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *envObject)
{
    Q_UNUSED(retObject);
    Q_UNUSED(cmdObject);
    Q_UNUSED(envObject);
}

void EkLvmRouter::vg_remove(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *envObject)
{
    Q_UNUSED(envObject);
    const QString name = HX2Params::text(params(cmdObject), "name");
    if (name.isEmpty())
        return HX2Reply::badParameter(retObject, QStringLiteral("请指定卷组名(name)"));
    HX2Error err;
    if (!d->lvm.vgRemove(err, name))
        return HX2Reply::error(retObject, err);
    HX2Reply::ok(retObject);
}

void EkLvmRouter::vg_extend(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *envObject)
{
    Q_UNUSED(envObject);
    const QJsonObject p = params(cmdObject);
    const QString name = HX2Params::text(p, "name");
    const QStringList devs = toStrings(p.value(QLatin1String("devs")), false);
    if (name.isEmpty() || devs.isEmpty())
        return HX2Reply::badParameter(retObject, QStringLiteral("请指定卷组名(name)并指定磁盘设备(devs[])"));
    HX2Error err;
    if (!d->lvm.vgExtend(err, name, devs))
        return HX2Reply::error(retObject, err);
    // As in vg_create, the answer is the group read again after it was extended.
    answerDetail(d->lvm, retObject, name);
}

void EkLvmRouter::vg_member(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *envObject)
{
    Q_UNUSED(envObject);
    const QString name = HX2Params::text(params(cmdObject), "name");
    if (name.isEmpty())
        return HX2Reply::badParameter(retObject, QStringLiteral("请指定卷组名(name)"));
    // The name rule is checked here by nameOk, so an invalid name leaves 9995 in the reply and
    // vgMember is not called.
    if (nameOk(retObject, name))
        HX2Reply::ok(retObject, d->lvm.vgMember(name));
}

void EkLvmRouter::vgcache_remove(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *envObject)
{
    Q_UNUSED(envObject);
    const QString dev = HX2Params::text(params(cmdObject), "dev");
    if (dev.isEmpty())
        return HX2Reply::badParameter(retObject, QStringLiteral("请指定卷组名(name)"));
    HX2Error err;
    // The result of vgchcheRemove is not used; the reply is built from err alone.
    d->lvm.vgchcheRemove(err, dev);
    HX2Reply::error(retObject, err);
}

void EkLvmRouter::vgcache_faulty(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *envObject)
{
    Q_UNUSED(cmdObject);
    Q_UNUSED(envObject);
    QJsonObject fault;
    // True means a fault was found: the reply carries the Faulty code, no message and the fault
    // object as data, while false answers plain ok.
    if (d->lvm.vgcacheFaulty(fault)) {
        HX2Reply::code(retObject, EkLvmCodes::Faulty, QString(), fault);
    } else {
        HX2Reply::ok(retObject);
    }
}

void EkLvmRouter::vgcache_secede(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *envObject)
{
    Q_UNUSED(cmdObject);
    Q_UNUSED(envObject);
    const QJsonObject recovered = d->lvm.vgchcheSecede();
    // An empty result answers NothingRecovered rather than an empty ok.
    if (recovered.isEmpty())
        HX2Reply::code(retObject, EkLvmCodes::NothingRecovered);
    else
        HX2Reply::ok(retObject, recovered);
}

void EkLvmRouter::lv_inspect(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *envObject)
{
    Q_UNUSED(cmdObject);
    Q_UNUSED(envObject);
    QJsonObject missing;
    // The opposite sense to vgcache_faulty: true from lvInspect answers ok, and false answers
    // Faulty with the missing volumes as data.
    if (d->lvm.lvInspect(missing)) {
        HX2Reply::ok(retObject);
    } else {
        HX2Reply::code(retObject, EkLvmCodes::Faulty, QString(), missing);
    }
}

void EkLvmRouter::createVolume(QJsonObject *retObject, const QJsonObject &cmdObject, bool async)
{
    const QJsonObject p = params(cmdObject);
    const QString vg = HX2Params::text(p, "vg");
    const QString lv = HX2Params::text(p, "lv");
    const QString type = HX2Params::text(p, "type");
    // The checks run vg, lv and type, then size, then block, and the first failure answers its
    // usage, so EkLvm is never called with a partly read request.
    if (vg.isEmpty() || lv.isEmpty() || type.isEmpty())
        return HX2Reply::badParameter(retObject, QStringLiteral("请指定卷组名(vg)、卷名(lv)、类型(type)、可选尺寸(size)"));
    // The passphrase is taken as sent: blanks are part of it.
    const QString pwd = toString(p.value(QLatin1String("pwd")));
    const QString fstype = HX2Params::text(p, "fstype");
    // Sizes are whole numbers (a JSON number or a text of decimal digits),
    // never read leniently: "abc" would be hexadecimal 2748 MiB.  Missing
    // means none (all free space, the default block size).
    int size = 0;
    const QJsonValue sizeValue = p.value(QLatin1String("size"));
    // An absent size keeps 0; a present value that toIntExact rejects, such as "abc", stops with
    // the size usage.
    if (!sizeValue.isUndefined() && !toIntExact(sizeValue, size))
        return HX2Reply::badParameter(retObject, QStringLiteral("缺少参数或参数内容错误:size(卷大小MiB)"));
    int block = 0;
    const QJsonValue blockValue = p.value(QLatin1String("block"));
    // Same rule as size: absent leaves 0, unreadable stops with the block usage.
    if (!blockValue.isUndefined() && !toIntExact(blockValue, block))
        return HX2Reply::badParameter(retObject, QStringLiteral("缺少参数或参数内容错误:block(块大小)"));
    HX2Error err;
    // Both calls take the same arguments; either way the reply is plain ok or err, with no volume
    // data.
    const bool ok = async ? d->lvm.lvCreating(err, vg, lv, type, fstype, size, block, pwd)
                          : d->lvm.lvBuild(err, vg, lv, type, fstype, size, block, pwd);
    if (ok)
        HX2Reply::ok(retObject);
    else
        HX2Reply::error(retObject, err);
}

void EkLvmRouter::lv_create(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *envObject)
{
    Q_UNUSED(envObject);
    createVolume(retObject, cmdObject, false);
}

void EkLvmRouter::lv_creating(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *envObject)
{
    Q_UNUSED(envObject);
    createVolume(retObject, cmdObject, true);
}

void EkLvmRouter::lv_created(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *envObject)
{
    Q_UNUSED(envObject);
    QString vg;
    QString lv;
    if (volumeNamed(retObject, cmdObject, vg, lv))
        HX2Reply::code(retObject, d->lvm.lvCreated(vg, lv) ? 0 : HX2Codes::Busy);
}

void EkLvmRouter::lvcache_detail(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *envObject)
{
    Q_UNUSED(envObject);
    QString vg;
    QString lv;
    if (!volumeNamed(retObject, cmdObject, vg, lv))
        return;
    QJsonObject detail;
    // A false lvCacheDetail answers Busy, not an error with a message.
    if (d->lvm.lvCacheDetail(detail, vg, lv))
        HX2Reply::ok(retObject, detail);
    else
        HX2Reply::code(retObject, HX2Codes::Busy);
}
