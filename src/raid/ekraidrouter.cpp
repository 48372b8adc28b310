/*
 * Handles the software-RAID commands by turning each command's parameters into a call on the
 * single EkRaid kept in EkRaidRouterPrivate, and turning its outcome into a reply. Listing, detail
 * and status calls answer at once. raid_create and raid_remove check their input and start the
 * operation. raid_created and raid_removing are the polls that follow them. Inspection failures
 * are folded into one of two replies by failInspection: the tool's own error, or a plain code
 * chosen by the command.
 */
#include "ekraidrouter.h"

#include "hx2params.h"
#include "hx2reply.h"
#include "hx2codes.h"
#include "ekraidcodes.h"
#include "ekdeviceclaims.h"
#include "ekraid.h"
#include "hx2error.h"
#include "hx2utils.h"

#include <QSet>

namespace {

// A path given twice collapses into one entry, so a disk repeated in "devs" reaches EkRaid::create
// once.
QSet<QString> pathSet(const QJsonValue &value)
{
    QSet<QString> set;
    for (const QString &p : toStrings(value))
        set.insert(p);
    return set;
}

// "dev", or "md" when "dev" gives no path.
QString arrayPath(const QJsonObject &params)
{
    // When both keys are absent or empty, the empty path is passed on as it is, and the called
    // EkRaid method decides the reply.
    const QString dev = toString(params.value(QLatin1String("dev")));
    return dev.isEmpty() ? toString(params.value(QLatin1String("md"))) : dev;
}

// An array that cannot be inspected answers its command's own code alone;
// a machine without mdadm answers 9999 with the cause.
void failInspection(QJsonObject *retObject, const HX2Error &error, int code)
{
    if (error.errcode() == HX2Codes::ToolFailed)
        HX2Reply::error(retObject, error);
    else
        HX2Reply::code(retObject, code);
}

// One array's object, or `missing` when it cannot be inspected.
void answerDetail(QJsonObject *retObject, const EkRaid &raid, const QString &md, int missing)
{
    QJsonObject object;
    HX2Error error;
    // Every failure cause other than HX2Codes::ToolFailed is reported only as `missing`, whatever
    // error text it carried.
    if (raid.detail(error, md, object, nullptr))
        HX2Reply::ok(retObject, object);
    else
        failInspection(retObject, error, missing);
}

} // namespace

class EkRaidRouterPrivate
{
public:
    // Dereferences services.claims, so the registry must exist before the router is built, and
    // EkRaid works under the same claims as the rest of the process.
    explicit EkRaidRouterPrivate(const EkServices &services) : raid(*services.claims) {}
    EkRaid raid;
};

EkRaidRouter::EkRaidRouter(const EkServices &services, QObject *parent)
    : HX2TodoRouter(parent), d(new EkRaidRouterPrivate(services))
{
    setNameParameters({QStringLiteral("dev"), QStringLiteral("md"), QStringLiteral("devs"), QStringLiteral("spares")});
    // Each command name is bound to the handler of the same name below.
    command("raid_allist", &EkRaidRouter::raid_allist);
    command("raid_alload", &EkRaidRouter::raid_alload);
    command("raid_acquit", &EkRaidRouter::raid_acquit);
    command("raid_status", &EkRaidRouter::raid_status);
    command("raid_create", &EkRaidRouter::raid_create);
    command("raid_created", &EkRaidRouter::raid_created);
    command("raid_remove", &EkRaidRouter::raid_remove);
    command("raid_removing", &EkRaidRouter::raid_removing);
}

EkRaidRouter::~EkRaidRouter() = default;

void EkRaidRouter::timerEvent(QTimerEvent *) {}

void EkRaidRouter::onDiskHotplug(QString, QString) {}

void EkRaidRouter::raid_allist(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *)
{
    Q_UNUSED(cmdObject);
    HX2Error error;
    const QJsonObject arrays = d->raid.allist(error);
    HX2Reply::result(retObject, arrays, error);
}

void EkRaidRouter::raid_alload(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *)
{
    Q_UNUSED(cmdObject);
    HX2Error error;
    const QJsonObject arrays = d->raid.alload(error);
    HX2Reply::result(retObject, arrays, error);
}

void EkRaidRouter::raid_acquit(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *)
{
    // Only "md" is read here, not arrayPath(), so a request that gives just "dev" asks about an
    // empty path.
    answerDetail(retObject, d->raid, toString(params(cmdObject).value(QLatin1String("md"))), HX2Codes::NotFound);
}

void EkRaidRouter::raid_status(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *)
{
    QJsonObject object;
    HX2Error error;
    if (!d->raid.status(error, arrayPath(params(cmdObject)), object)) {
        failInspection(retObject, error, HX2Codes::NotFound);
        return;
    }
    HX2Reply::ok(retObject, object);
}

void EkRaidRouter::raid_create(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *)
{
    const QJsonObject p = params(cmdObject);
    const QSet<QString> members = pathSet(p.value(QLatin1String("devs")));
    // An empty or absent "devs" is refused before level or chunk are looked at.
    if (members.isEmpty()) {
        HX2Reply::badParameter(retObject, QStringLiteral("RAID: 创建RAID时必须指定成员盘(devs)"));
        return;
    }
    const QSet<QString> spares = pathSet(p.value(QLatin1String("spares")));
    // The level and the chunk decide what is written over the disks: a
    // value that is not plainly a whole number is refused, never read as
    // some level ("raid1" as 0, "A" as hexadecimal 10, true as 1).
    int level = 0;
    if (!toIntExact(p.value(QLatin1String("level")), level)) {
        HX2Reply::badParameter(retObject, QStringLiteral("RAID: 缺少参数或参数内容错误:level(RAID级别)"));
        return;
    }
    // A missing "chunk" keeps 512, and an explicit value below 1 falls back to it too; for
    // example, chunk 0 or -64 both become 512.
    int chunk = 512;
    const QJsonValue chunkValue = p.value(QLatin1String("chunk"));
    if (!chunkValue.isUndefined() && !toIntExact(chunkValue, chunk)) {
        HX2Reply::badParameter(retObject, QStringLiteral("RAID: 缺少参数或参数内容错误:chunk(条带大小KiB)"));
        return;
    }
    if (chunk < 1)
        chunk = 512;

    HX2Error error;
    QString dev;
    // On success `dev` holds the array path chosen by EkRaid, which the caller needs for
    // raid_created.
    if (!d->raid.create(error, dev, level, members, spares, chunk)) {
        HX2Reply::error(retObject, error);
        return;
    }
    // The path is echoed under both "dev" and "md", so a client can pass this object straight on
    // to raid_created ("dev") or raid_remove (either key).
    HX2Reply::ok(retObject, QJsonObject{{QStringLiteral("dev"), dev}, {QStringLiteral("md"), dev}, {QStringLiteral("level"), level}});
}

void EkRaidRouter::raid_created(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *)
{
    const QString dev = HX2Params::text(params(cmdObject), "dev");
    if (dev.isEmpty()) {
        HX2Reply::badParameter(retObject, QStringLiteral("RAID: 缺少参数或参数内容错误:dev(新建的RAID设备名)"));
        return;
    }
    // While any creation is still running the answer is Busy, so a half-made array is never read;
    // once it has ended, an array that does not exist answers EkRaidCodes::NotCreated.
    if (d->raid.creating()) {
        HX2Reply::code(retObject, HX2Codes::Busy, QStringLiteral("创建中"));
        return;
    }
    answerDetail(retObject, d->raid, dev, EkRaidCodes::NotCreated);
}

void EkRaidRouter::raid_remove(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *)
{
    HX2Error error;
    // Errors from remove go out whole, unlike inspection failures, which are narrowed to a code.
    if (!d->raid.remove(error, arrayPath(params(cmdObject)))) {
        HX2Reply::error(retObject, error);
        return;
    }
    HX2Reply::ok(retObject);
}

void EkRaidRouter::raid_removing(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *)
{
    Q_UNUSED(cmdObject);
    // A removal that failed is told once, before "still running" or "none
    // running", so that its poller does not take it for done.
    HX2Error failure;
    if (d->raid.takeRemovalFailure(failure)) {
        HX2Reply::error(retObject, failure);
        return;
    }
    // Code 0 means a removal is still running; EkRaidCodes::NoRemoval means none is, and with no
    // failure pending it is the poller's sign that the removal finished.
    HX2Reply::code(retObject, d->raid.removing() ? 0 : EkRaidCodes::NoRemoval);
}
