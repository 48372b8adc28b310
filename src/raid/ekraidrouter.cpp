#include "ekraidrouter.h"

#include "ekraid.h"
#include "hx2error.h"
#include "hx2utils.h"

#include <QSet>

namespace {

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
    const QString dev = toString(params.value(QLatin1String("dev")));
    return dev.isEmpty() ? toString(params.value(QLatin1String("md"))) : dev;
}

} // namespace

EkRaidRouter::EkRaidRouter(QObject *parent) : HX2TodoRouter(parent), m_raid(new EkRaid) {}

EkRaidRouter::~EkRaidRouter() { delete m_raid; }

void EkRaidRouter::timerEvent(QTimerEvent *) {}

void EkRaidRouter::onDiskHotplug(QString, QString) {}

void EkRaidRouter::raid_allist(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *)
{
    if (isHelpRequest(cmdObject))
        return;
    answer(retObject, m_raid->allist());
}

void EkRaidRouter::raid_alload(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *)
{
    if (isHelpRequest(cmdObject))
        return;
    answer(retObject, m_raid->alload());
}

void EkRaidRouter::raid_acquit(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *)
{
    if (isHelpRequest(cmdObject))
        return;
    const QString md = toString(params(cmdObject).value(QLatin1String("md")));
    QJsonObject object;
    if (!m_raid->detail(md, object, nullptr)) {
        retObject->insert(QStringLiteral("err"), 9994);
        return;
    }
    answer(retObject, object);
}

void EkRaidRouter::raid_status(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *)
{
    if (isHelpRequest(cmdObject))
        return;
    QJsonObject object;
    if (!m_raid->status(arrayPath(params(cmdObject)), object)) {
        retObject->insert(QStringLiteral("err"), 9994);
        return;
    }
    answer(retObject, object);
}

void EkRaidRouter::raid_create(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *)
{
    if (isHelpRequest(cmdObject))
        return;
    const QJsonObject p = params(cmdObject);
    const QSet<QString> members = pathSet(p.value(QLatin1String("devs")));
    if (members.isEmpty()) {
        inject(retObject, 9995, QStringLiteral("RAID: 创建RAID时必须指定成员盘(devs)"));
        return;
    }
    const QSet<QString> spares = pathSet(p.value(QLatin1String("spares")));
    const int level = toInt(p.value(QLatin1String("level")));
    int chunk = toInt(p.value(QLatin1String("chunk")));
    if (chunk < 1)
        chunk = 512;

    HX2Error error;
    QString dev;
    if (!m_raid->create(error, dev, level, members, spares, chunk)) {
        inject(retObject, error.errcode(), error.errmsg());
        return;
    }
    answer(retObject, QJsonObject{{QStringLiteral("dev"), dev}, {QStringLiteral("md"), dev}, {QStringLiteral("level"), level}});
}

void EkRaidRouter::raid_created(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *)
{
    if (isHelpRequest(cmdObject))
        return;
    const QString dev = toString(params(cmdObject).value(QLatin1String("dev"))).trimmed();
    if (dev.isEmpty()) {
        inject(retObject, 9995, QStringLiteral("RAID: 缺少参数或参数内容错误:dev(新建的RAID设备名)"));
        return;
    }
    if (m_raid->creating()) {
        inject(retObject, 9992, QStringLiteral("创建中"));
        return;
    }
    QJsonObject object;
    if (!m_raid->detail(dev, object, nullptr)) {
        retObject->insert(QStringLiteral("err"), 9969);
        return;
    }
    answer(retObject, object);
}

void EkRaidRouter::raid_remove(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *)
{
    if (isHelpRequest(cmdObject))
        return;
    HX2Error error;
    if (!m_raid->remove(error, arrayPath(params(cmdObject)))) {
        inject(retObject, error.errcode(), error.errmsg());
        return;
    }
    retObject->insert(QStringLiteral("err"), 0);
}

void EkRaidRouter::raid_removing(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *)
{
    if (isHelpRequest(cmdObject))
        return;
    retObject->insert(QStringLiteral("err"), m_raid->removing() ? 0 : 9881);
}
