/*
 * Turns the named iSCSI and Fibre-Channel target commands into calls on one EkTargetcli, held by
 * the private class with the helpers both fabrics share. A change command reads its parameters and
 * refuses an empty name. Switching on and mounting first check the claim registry. The store
 * operation then runs, and only if it stored does mapTo rebuild and apply LIO from both files,
 * whose result becomes the reply. Queries answer the file's content or its error without touching
 * LIO, and takeTurns keeps whole commands from overlapping.
 */
#include "ektargetclirouter.h"

#include "hx2params.h"
#include "hx2reply.h"
#include "hx2codes.h"
#include "eksancodes.h"
#include "ekdeviceclaims.h"
#include "ektargetcli.h"
#include "ektargetfile.h"
#include "hx2error.h"
#include "hx2utils.h"

#include <QJsonArray>
#include <QSet>

namespace {

// The fabric picks the target file a shared helper works on; the two fabrics' commands differ only
// in that path, in tracing and in whether targetcli's message reaches the reply.
enum class Fabric { Iscsi, Fcsan };

QString fileOf(Fabric fabric) { return fabric == Fabric::Iscsi ? EkTargetcli::iscsiPath() : EkTargetcli::fcsanPath(); }


} // namespace

// Holds the router's one EkTargetcli, so every command works through the same claim registry, and
// the helpers each handler delegates to.
class EkTargetcliRouterPrivate
{
public:
    // services.claims is dereferenced here, so it must point to the registry before the router is
    // built.
    explicit EkTargetcliRouterPrivate(const EkServices &services) : targetcli(*services.claims) {}

    EkTargetcli targetcli;

    // An active target does not take a device another operation holds.
    bool busy(QJsonObject *reply, Fabric fabric, const QString &name, const QStringList &devs)
    {
        // An empty devs asks about all of the target's backstores, the case of switching it on.
        const QStringList held = targetcli.busyDevices(fileOf(fabric), name, devs);
        if (held.isEmpty())
            return false;
        // The reply names every held device, space-separated, e.g. "/dev/sdb /dev/sdc", so one
        // refusal reports them all.
        HX2Reply::code(reply, HX2Codes::DeviceInUse, held.join(QLatin1Char(' ')));
        return true;
    }

    // After a successful change: LIO rebuilt from the files.  The
    // Fibre-Channel commands that report targetcli's message pass
    // withMessage.
    void apply(QJsonObject *reply, bool withMessage, const QJsonValue &results = QJsonValue(QJsonValue::Undefined))
    {
        HX2Error err;
        if (!targetcli.mapTo(err)) {
            // mapTo fails only with 9893; without withMessage the reply carries that code alone.
            HX2Reply::code(reply, err.errcode());
            // targetcli's words, passed on as they are (none included).
            if (withMessage)
                HX2Reply::message(reply, err.errmsg());
            return;
        }
        // Commands with no results leave results Undefined; mount's list form and umount pass the
        // backstores.
        HX2Reply::ok(reply, results);
    }

    // A store operation's outcome: its error, or the change applied.
    void applied(QJsonObject *reply, bool stored, const HX2Error &err, bool withMessage,
                 const QJsonValue &results = QJsonValue(QJsonValue::Undefined))
    {
        // A refused store replies with its own code and skips mapTo, so LIO keeps its last applied
        // state.
        if (!stored)
            return HX2Reply::error(reply, err);
        apply(reply, withMessage, results);
    }

    // A target file that exists but cannot be read answers 9990, never an
    // empty list.
    void alload(QJsonObject *reply, Fabric fabric)
    {
        QJsonObject targets;
        HX2Error err;
        // The return value is not needed: err alone tells result whether to answer the targets or
        // 9990, and a missing file gives empty targets with no error.
        targetcli.targetAlload(err, fileOf(fabric), targets);
        HX2Reply::result(reply, targets, err);
    }

    void active(QJsonObject *reply, const QJsonObject &params, Fabric fabric, bool withMessage)
    {
        const QString name = HX2Params::text(params, "name");
        if (name.isEmpty())
            return HX2Reply::badParameter(reply);
        const bool on = toBool(params.value(QLatin1String("active")));
        // Only switching on is checked, since an inactive target exports nothing and switching off
        // takes no device.
        if (on && busy(reply, fabric, name, QStringList()))
            return;
        HX2Error err;
        applied(reply, targetcli.targetActive(err, fileOf(fabric), name, on), err, withMessage);
    }

    void remove(QJsonObject *reply, const QJsonObject &params, Fabric fabric, bool withMessage)
    {
        const QString name = HX2Params::text(params, "name");
        if (name.isEmpty())
            return HX2Reply::badParameter(reply);
        // Only the Fibre-Channel commands write these traces.
        if (fabric == Fabric::Fcsan)
            HX2TRACE("fcsantarget_remove", name);
        HX2Error err;
        applied(reply, targetcli.targetRemove(err, fileOf(fabric), name), err, withMessage);
    }

    void mount(QJsonObject *reply, const QJsonObject &params, Fabric fabric, bool withMessage)
    {
        const QString name = HX2Params::text(params, "name");
        if (name.isEmpty())
            return HX2Reply::badParameter(reply);
        QStringList devs = toStrings(params.value(QLatin1String("devs")), true);
        if (fabric == Fabric::Fcsan)
            HX2TRACE("fcsantarget_mount", QStringList{name} + devs);
        // The "dev" form answers no backstores.
        const bool one = devs.isEmpty();
        // With no "devs" list the single "dev" form is used: {"name":"t1","dev":"/dev/sdb"}
        // becomes devs ["/dev/sdb"] and answers no backstores, while
        // {"name":"t1","devs":["/dev/sdb","/dev/sdc"]} answers them.
        if (one) {
            const QString dev = HX2Params::text(params, "dev");
            if (dev.isEmpty())
                return HX2Reply::badParameter(reply);
            devs = QStringList{dev};
        }
        // Checked before anything is stored, so a held device refuses the whole request and the
        // file stays unchanged.
        if (busy(reply, fabric, name, devs))
            return;
        QJsonObject backstores;
        HX2Error err;
        const bool stored = targetcli.targetMount(err, fileOf(fabric), name, devs, backstores);
        // Traces 0 on success or the store's error code, and only for the list form.
        if (fabric == Fabric::Fcsan && !one)
            HX2TRACE("fcsantarget_mount result", stored ? 0 : err.errcode());
        applied(reply, stored, err, withMessage, one ? QJsonValue(QJsonValue::Undefined) : QJsonValue(backstores));
    }

    void umount(QJsonObject *reply, const QJsonObject &params, Fabric fabric)
    {
        const QString name = HX2Params::text(params, "name");
        const QString dev = HX2Params::text(params, "dev");
        // Both name and dev are required, since one device is detached per call.
        if (name.isEmpty() || dev.isEmpty())
            return HX2Reply::badParameter(reply);
        QJsonObject backstores;
        HX2Error err;
        // Stored first: the reply names the backstores left after the change.
        const bool stored = targetcli.targetUmount(err, fileOf(fabric), name, dev, backstores);
        // Never passes withMessage, so a failed apply answers the code alone on either fabric.
        applied(reply, stored, err, false, backstores);
    }

    void availDevices(QJsonObject *reply, const QJsonObject &params, Fabric fabric)
    {
        const QString name = HX2Params::text(params, "name");
        if (name.isEmpty())
            return HX2Reply::badParameter(reply);
        QJsonObject devices;
        HX2Error err;
        // Like alload, the error decides between the devices and 9990.
        targetcli.targetAvailDevices(err, fileOf(fabric), name, devices);
        HX2Reply::result(reply, devices, err);
    }
};

EkTargetcliRouter::EkTargetcliRouter(const EkServices &services, QObject *parent)
    : HX2TodoRouter(parent), d(new EkTargetcliRouterPrivate(services))
{
    setNameParameters({QStringLiteral("name"), QStringLiteral("dev"), QStringLiteral("devs"), QStringLiteral("backstores")});
    // A change reads a target file, changes it and writes it back, then
    // rebuilds LIO from both files and moves the export claims: one command
    // at a time, as a whole.
    takeTurns();
    // Fibre Channel has no change or acquit command, and iSCSI has no host-port listing.
    command("fcsantarget_alload", &EkTargetcliRouter::fcsantarget_alload);
    command("fcsantarget_active", &EkTargetcliRouter::fcsantarget_active);
    command("fcsantarget_create", &EkTargetcliRouter::fcsantarget_create);
    command("fcsantarget_modify", &EkTargetcliRouter::fcsantarget_modify);
    command("fcsantarget_remove", &EkTargetcliRouter::fcsantarget_remove);
    command("fcsantarget_mount", &EkTargetcliRouter::fcsantarget_mount);
    command("fcsantarget_umount", &EkTargetcliRouter::fcsantarget_umount);
    command("fcsantarget_availdevices", &EkTargetcliRouter::fcsantarget_availdevices);
    command("fcsan_qlogic", &EkTargetcliRouter::fcsan_qlogic);
    command("iscsitarget_acquit", &EkTargetcliRouter::iscsitarget_acquit);
    command("iscsitarget_active", &EkTargetcliRouter::iscsitarget_active);
    command("iscsitarget_alload", &EkTargetcliRouter::iscsitarget_alload);
    command("iscsitarget_availdevices", &EkTargetcliRouter::iscsitarget_availdevices);
    command("iscsitarget_change", &EkTargetcliRouter::iscsitarget_change);
    command("iscsitarget_create", &EkTargetcliRouter::iscsitarget_create);
    command("iscsitarget_modify", &EkTargetcliRouter::iscsitarget_modify);
    command("iscsitarget_mount", &EkTargetcliRouter::iscsitarget_mount);
    command("iscsitarget_remove", &EkTargetcliRouter::iscsitarget_remove);
    command("iscsitarget_umount", &EkTargetcliRouter::iscsitarget_umount);
}

EkTargetcliRouter::~EkTargetcliRouter() = default;

// Points into the private object, so the pointer stays valid only while the router lives.
EkTargetcli *EkTargetcliRouter::targetcli() const { return &d->targetcli; }

// ---- Fibre Channel --------------------------------------------------------------

void EkTargetcliRouter::fcsantarget_alload(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *)
{
    Q_UNUSED(cmdObject);
    d->alload(retObject, Fabric::Fcsan);
}

void EkTargetcliRouter::fcsantarget_active(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *)
{
    // Fibre-Channel switching passes withMessage, so a failed apply carries targetcli's standard
    // error.
    d->active(retObject, params(cmdObject), Fabric::Fcsan, true);
}

void EkTargetcliRouter::fcsantarget_create(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *)
{
    const QJsonObject p = params(cmdObject);
    // The name is traced before the store runs, so the trace shows a create even when it is
    // refused.
    HX2TRACE("fcsantarget_create", toString(p.value(QLatin1String("name"))));
    HX2Error err;
    // The description is checked before anything is written; a refused one leaves the file
    // unchanged and answers its code.
    const bool stored = d->targetcli.fcsanTargetCreate(err, p);
    HX2TRACE("fcsantarget_create result", stored ? 0 : err.errcode());
    // Unlike the other Fibre-Channel changes, create does not pass targetcli's message.
    d->applied(retObject, stored, err, false);
}

void EkTargetcliRouter::fcsantarget_modify(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *)
{
    HX2Error err;
    // Passes withMessage, as switching, removing and mounting do on this fabric.
    d->applied(retObject, d->targetcli.fcsanTargetModify(err, params(cmdObject)), err, true);
}

void EkTargetcliRouter::fcsantarget_remove(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *)
{
    d->remove(retObject, params(cmdObject), Fabric::Fcsan, true);
}

void EkTargetcliRouter::fcsantarget_mount(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *)
{
    d->mount(retObject, params(cmdObject), Fabric::Fcsan, true);
}

void EkTargetcliRouter::fcsantarget_umount(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *)
{
    d->umount(retObject, params(cmdObject), Fabric::Fcsan);
}

void EkTargetcliRouter::fcsantarget_availdevices(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *)
{
    d->availDevices(retObject, params(cmdObject), Fabric::Fcsan);
}

void EkTargetcliRouter::fcsan_qlogic(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *)
{
    Q_UNUSED(cmdObject);
    // The wwn of every Fibre-Channel target, active or not (the file as
    // stored: refreshing backstores does not change a wwn).
    QJsonObject targets;
    // Read directly rather than through targetAlload, so no device inventory is taken.
    if (!EkTargetFile::read(EkTargetcli::fcsanPath(), targets))
        return HX2Reply::code(retObject, EkSanCodes::FileFailed);
    QSet<QString> configured;
    for (const QJsonValue &t : targets)
        configured.insert(toString(t.toObject().value(QLatin1String("wwn"))));
    QJsonObject ports = d->targetcli.fcsanQlogic();
    for (auto it = ports.begin(); it != ports.end(); ++it) {
        QJsonObject port = it.value().toObject();
        // A port is marked configured only when its key matches a stored wwn exactly, separators
        // and case included.
        port.insert(QStringLiteral("configured"), configured.contains(it.key()) ? 1 : 0);
        // Written back through the iterator so the reply's port object carries the new field.
        it.value() = port;
    }
    HX2TRACE("fcsan_qlogic", ports.keys());
    HX2Reply::ok(retObject, ports);
}

// ---- iSCSI ------------------------------------------------------------------------

void EkTargetcliRouter::iscsitarget_acquit(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *)
{
    // Uses the full listing rather than targetAcquit, so an unreadable file answers its error and
    // not NotFound.
    const QString name = HX2Params::text(params(cmdObject), "name");
    if (name.isEmpty())
        return HX2Reply::badParameter(retObject);
    QJsonObject targets;
    HX2Error err;
    if (!d->targetcli.targetAlload(err, EkTargetcli::iscsiPath(), targets))
        return HX2Reply::error(retObject, err);
    // An absent name answers NotFound even when the file itself is empty or missing.
    if (!targets.contains(name))
        return HX2Reply::code(retObject, HX2Codes::NotFound);
    HX2Reply::ok(retObject, targets.value(name).toObject());
}

void EkTargetcliRouter::iscsitarget_active(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *)
{
    d->active(retObject, params(cmdObject), Fabric::Iscsi, false);
}

void EkTargetcliRouter::iscsitarget_alload(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *)
{
    Q_UNUSED(cmdObject);
    // The conversion runs before each listing, but it converts the older list only once; its
    // result is ignored, so the listing is answered either way.
    d->targetcli.iscsiTargetUpgrade();
    d->alload(retObject, Fabric::Iscsi);
}

void EkTargetcliRouter::iscsitarget_availdevices(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *)
{
    d->availDevices(retObject, params(cmdObject), Fabric::Iscsi);
}

void EkTargetcliRouter::iscsitarget_change(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *)
{
    HX2Error err;
    // Change exists only for iSCSI; like create and modify here it passes no targetcli message.
    d->applied(retObject, d->targetcli.iscsiTargetChange(err, params(cmdObject)), err, false);
}

void EkTargetcliRouter::iscsitarget_create(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *)
{
    HX2Error err;
    // A refused create replies with its code (9993 exists already, 9951 wwn taken) and leaves LIO
    // unchanged.
    d->applied(retObject, d->targetcli.iscsiTargetCreate(err, params(cmdObject)), err, false);
}

void EkTargetcliRouter::iscsitarget_modify(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *)
{
    HX2Error err;
    // Modify follows the same path as change: store, then rebuild LIO only when the store
    // succeeded.
    d->applied(retObject, d->targetcli.iscsiTargetModify(err, params(cmdObject)), err, false);
}

void EkTargetcliRouter::iscsitarget_mount(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *)
{
    // Same as the Fibre-Channel mount, but a failed apply answers only the code.
    d->mount(retObject, params(cmdObject), Fabric::Iscsi, false);
}

void EkTargetcliRouter::iscsitarget_remove(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *)
{
    // Removal is not checked against the claim registry, since dropping a target frees its devices
    // rather than taking one.
    d->remove(retObject, params(cmdObject), Fabric::Iscsi, false);
}

void EkTargetcliRouter::iscsitarget_umount(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *)
{
    // The reply lists the target's backstores left after the device is detached, or only an error
    // code when either step fails.
    d->umount(retObject, params(cmdObject), Fabric::Iscsi);
}
