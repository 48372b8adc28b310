#include "ektargetclirouter.h"

#include "hx2params.h"
#include "hx2reply.h"
#include "hx2codes.h"
#include "eksancodes.h"
#include "ekdeviceclaims.h"
#include "ektargetcli.h"
#include "ektargetfile.h"
#include "hx2utils.h"

#include <QJsonArray>
#include <QSet>

namespace {

enum class Fabric { Iscsi, Fcsan };

QString fileOf(Fabric fabric) { return fabric == Fabric::Iscsi ? EkTargetcli::iscsiPath() : EkTargetcli::fcsanPath(); }


} // namespace

class EkTargetcliRouterPrivate
{
public:
    explicit EkTargetcliRouterPrivate(const EkDeviceClaims &claims) : targetcli(claims) {}

    EkTargetcli targetcli;

    // An active target does not take a device another operation holds.
    bool busy(QJsonObject *reply, Fabric fabric, const QString &name, const QStringList &devs)
    {
        const QStringList held = targetcli.busyDevices(fileOf(fabric), name, devs);
        if (held.isEmpty())
            return false;
        HX2Reply::code(reply, HX2Codes::DeviceInUse, held.join(QLatin1Char(' ')));
        return true;
    }

    // After a successful change: LIO rebuilt from the files.  The
    // Fibre-Channel commands that report targetcli's message pass
    // withMessage.
    void apply(QJsonObject *reply, bool withMessage, const QJsonValue &results = QJsonValue(QJsonValue::Undefined))
    {
        QString message;
        if (!targetcli.mapTo(withMessage ? &message : nullptr)) {
            HX2Reply::code(reply, EkSanCodes::NotApplied);
            if (withMessage)
                HX2Reply::message(reply, message);
            return;
        }
        HX2Reply::ok(reply, results);
    }

    // A target file that exists but cannot be read answers 9990, never an
    // empty list.
    void alload(QJsonObject *reply, Fabric fabric)
    {
        QJsonObject targets;
        if (const int result = targetcli.targetAlload(fileOf(fabric), targets))
            return HX2Reply::code(reply, result);
        HX2Reply::ok(reply, targets);
    }

    void active(QJsonObject *reply, const QJsonObject &params, Fabric fabric, bool withMessage)
    {
        const QString name = HX2Params::text(params, "name");
        if (name.isEmpty())
            return HX2Reply::code(reply, HX2Codes::BadParameter);
        const bool on = toBool(params.value(QLatin1String("active")));
        if (on && busy(reply, fabric, name, QStringList()))
            return;
        if (!targetcli.targetActive(fileOf(fabric), name, on))
            return HX2Reply::code(reply, HX2Codes::NotFound);
        apply(reply, withMessage);
    }

    // create, change and modify: the whole params object is the description.
    void store(QJsonObject *reply, int result, bool withMessage)
    {
        if (result != 0)
            return HX2Reply::code(reply, result);
        apply(reply, withMessage);
    }

    void remove(QJsonObject *reply, const QJsonObject &params, Fabric fabric, bool withMessage)
    {
        const QString name = HX2Params::text(params, "name");
        if (name.isEmpty())
            return HX2Reply::code(reply, HX2Codes::BadParameter);
        if (fabric == Fabric::Fcsan)
            HX2TRACE("fcsantarget_remove", name);
        store(reply, targetcli.targetRemove(fileOf(fabric), name), withMessage);
    }

    void mount(QJsonObject *reply, const QJsonObject &params, Fabric fabric, bool withMessage)
    {
        const QString name = HX2Params::text(params, "name");
        if (name.isEmpty())
            return HX2Reply::code(reply, HX2Codes::BadParameter);
        const QStringList devs = toStrings(params.value(QLatin1String("devs")), true);
        if (fabric == Fabric::Fcsan)
            HX2TRACE("fcsantarget_mount", QStringList{name} + devs);
        if (devs.isEmpty()) {
            const QString dev = HX2Params::text(params, "dev");
            if (dev.isEmpty())
                return HX2Reply::code(reply, HX2Codes::BadParameter);
            if (busy(reply, fabric, name, {dev}))
                return;
            return store(reply, targetcli.targetMount(fileOf(fabric), name, dev), withMessage);
        }
        if (busy(reply, fabric, name, devs))
            return;
        QJsonObject backstores;
        const int result = targetcli.targetMount(fileOf(fabric), name, QSet<QString>(devs.begin(), devs.end()), backstores);
        if (fabric == Fabric::Fcsan)
            HX2TRACE("fcsantarget_mount result", result);
        if (result != 0)
            return HX2Reply::code(reply, result);
        apply(reply, withMessage, backstores);
    }

    void umount(QJsonObject *reply, const QJsonObject &params, Fabric fabric)
    {
        const QString name = HX2Params::text(params, "name");
        const QString dev = HX2Params::text(params, "dev");
        if (name.isEmpty() || dev.isEmpty())
            return HX2Reply::code(reply, HX2Codes::BadParameter);
        QJsonObject backstores;
        const int result = targetcli.targetUmount(fileOf(fabric), name, dev, backstores);
        if (result != 0)
            return HX2Reply::code(reply, result);
        apply(reply, false, backstores);
    }

    void availDevices(QJsonObject *reply, const QJsonObject &params, Fabric fabric)
    {
        const QString name = HX2Params::text(params, "name");
        if (name.isEmpty())
            return HX2Reply::code(reply, HX2Codes::BadParameter);
        QJsonObject devices;
        if (const int result = targetcli.targetAvailDevices(fileOf(fabric), name, devices))
            return HX2Reply::code(reply, result);
        HX2Reply::ok(reply, devices);
    }
};

EkTargetcliRouter::EkTargetcliRouter(const EkDeviceClaims &claims, QObject *parent)
    : HX2TodoRouter(parent), d(new EkTargetcliRouterPrivate(claims))
{
    setNameParameters({QStringLiteral("name"), QStringLiteral("dev"), QStringLiteral("devs"), QStringLiteral("backstores")});
}

EkTargetcliRouter::~EkTargetcliRouter() = default;

EkTargetcli *EkTargetcliRouter::targetcli() const { return &d->targetcli; }

// ---- Fibre Channel --------------------------------------------------------------

void EkTargetcliRouter::fcsantarget_alload(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *)
{
    if (isHelpRequest(cmdObject))
        return;
    d->alload(retObject, Fabric::Fcsan);
}

void EkTargetcliRouter::fcsantarget_active(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *)
{
    if (isHelpRequest(cmdObject))
        return;
    d->active(retObject, params(cmdObject), Fabric::Fcsan, true);
}

void EkTargetcliRouter::fcsantarget_create(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *)
{
    if (isHelpRequest(cmdObject))
        return;
    const QJsonObject p = params(cmdObject);
    HX2TRACE("fcsantarget_create", toString(p.value(QLatin1String("name"))));
    const int result = d->targetcli.fcsanTargetCreate(p);
    HX2TRACE("fcsantarget_create result", result);
    d->store(retObject, result, false);
}

void EkTargetcliRouter::fcsantarget_modify(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *)
{
    if (isHelpRequest(cmdObject))
        return;
    d->store(retObject, d->targetcli.fcsanTargetModify(params(cmdObject)), true);
}

void EkTargetcliRouter::fcsantarget_remove(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *)
{
    if (isHelpRequest(cmdObject))
        return;
    d->remove(retObject, params(cmdObject), Fabric::Fcsan, true);
}

void EkTargetcliRouter::fcsantarget_mount(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *)
{
    if (isHelpRequest(cmdObject))
        return;
    d->mount(retObject, params(cmdObject), Fabric::Fcsan, true);
}

void EkTargetcliRouter::fcsantarget_umount(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *)
{
    if (isHelpRequest(cmdObject))
        return;
    d->umount(retObject, params(cmdObject), Fabric::Fcsan);
}

void EkTargetcliRouter::fcsantarget_availdevices(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *)
{
    if (isHelpRequest(cmdObject))
        return;
    d->availDevices(retObject, params(cmdObject), Fabric::Fcsan);
}

void EkTargetcliRouter::fcsan_qlogic(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *)
{
    if (isHelpRequest(cmdObject))
        return;
    // The wwn of every Fibre-Channel target, active or not (the file as
    // stored: refreshing backstores does not change a wwn).
    QJsonObject targets;
    if (!EkTargetFile::read(EkTargetcli::fcsanPath(), targets))
        return HX2Reply::code(retObject, EkSanCodes::FileFailed);
    QSet<QString> configured;
    for (const QJsonValue &t : targets)
        configured.insert(toString(t.toObject().value(QLatin1String("wwn"))));
    QJsonObject ports = d->targetcli.fcsanQlogic();
    for (auto it = ports.begin(); it != ports.end(); ++it) {
        QJsonObject port = it.value().toObject();
        port.insert(QStringLiteral("configured"), configured.contains(it.key()) ? 1 : 0);
        it.value() = port;
    }
    HX2TRACE("fcsan_qlogic", ports.keys());
    HX2Reply::ok(retObject, ports);
}

// ---- iSCSI ------------------------------------------------------------------------

void EkTargetcliRouter::iscsitarget_acquit(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *)
{
    if (isHelpRequest(cmdObject))
        return;
    const QString name = HX2Params::text(params(cmdObject), "name");
    if (name.isEmpty())
        return HX2Reply::code(retObject, HX2Codes::BadParameter);
    QJsonObject targets;
    if (const int result = d->targetcli.targetAlload(EkTargetcli::iscsiPath(), targets))
        return HX2Reply::code(retObject, result);
    if (!targets.contains(name))
        return HX2Reply::code(retObject, HX2Codes::NotFound);
    HX2Reply::ok(retObject, targets.value(name).toObject());
}

void EkTargetcliRouter::iscsitarget_active(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *)
{
    if (isHelpRequest(cmdObject))
        return;
    d->active(retObject, params(cmdObject), Fabric::Iscsi, false);
}

void EkTargetcliRouter::iscsitarget_alload(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *)
{
    if (isHelpRequest(cmdObject))
        return;
    d->targetcli.iscsiTargetUpgrade();
    d->alload(retObject, Fabric::Iscsi);
}

void EkTargetcliRouter::iscsitarget_availdevices(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *)
{
    if (isHelpRequest(cmdObject))
        return;
    d->availDevices(retObject, params(cmdObject), Fabric::Iscsi);
}

void EkTargetcliRouter::iscsitarget_change(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *)
{
    if (isHelpRequest(cmdObject))
        return;
    d->store(retObject, d->targetcli.iscsiTargetChange(params(cmdObject)), false);
}

void EkTargetcliRouter::iscsitarget_create(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *)
{
    if (isHelpRequest(cmdObject))
        return;
    d->store(retObject, d->targetcli.iscsiTargetCreate(params(cmdObject)), false);
}

void EkTargetcliRouter::iscsitarget_modify(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *)
{
    if (isHelpRequest(cmdObject))
        return;
    d->store(retObject, d->targetcli.iscsiTargetModify(params(cmdObject)), false);
}

void EkTargetcliRouter::iscsitarget_mount(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *)
{
    if (isHelpRequest(cmdObject))
        return;
    d->mount(retObject, params(cmdObject), Fabric::Iscsi, false);
}

void EkTargetcliRouter::iscsitarget_remove(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *)
{
    if (isHelpRequest(cmdObject))
        return;
    d->remove(retObject, params(cmdObject), Fabric::Iscsi, false);
}

void EkTargetcliRouter::iscsitarget_umount(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *)
{
    if (isHelpRequest(cmdObject))
        return;
    d->umount(retObject, params(cmdObject), Fabric::Iscsi);
}
