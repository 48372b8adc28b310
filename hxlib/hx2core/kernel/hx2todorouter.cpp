#include "hx2todorouter.h"

#include "hx2error.h"

#include <QList>
#include <QMetaMethod>
#include <QMutex>
#include <QMutexLocker>

namespace {

const char kSlotArgs[] = "(QJsonObject*,QJsonObject,HX2Cabinet*)";
const char kLocalPrefix[] = "__LS__";

} // namespace

class HX2TodoRouterPrivate
{
public:
    QMutex mutex;
    QList<HX2TodoRouter *> children;
};

HX2TodoRouter::HX2TodoRouter(QObject *parent) : QObject(parent), d(new HX2TodoRouterPrivate) {}

HX2TodoRouter::~HX2TodoRouter() { delete d; }

void HX2TodoRouter::add(HX2TodoRouter *child)
{
    if (!child)
        return;
    QMutexLocker locker(&d->mutex);
    if (!d->children.contains(child))
        d->children.append(child);
}

void HX2TodoRouter::inject(QJsonObject *reply, int code, const QString &message) const
{
    if (!reply)
        return;
    reply->insert(QStringLiteral("err"), code);
    if (!message.isEmpty())
        reply->insert(QStringLiteral("errmsg"), message);
}

void HX2TodoRouter::answer(QJsonObject *reply, const QJsonValue &results)
{
    if (!reply)
        return;
    reply->insert(QStringLiteral("results"), results);
    reply->insert(QStringLiteral("err"), 0);
}

void HX2TodoRouter::answer(QJsonObject *reply, const QJsonValue &results, const HX2Error &error)
{
    if (!reply)
        return;
    if (error.errcode() == 0)
        answer(reply, results);
    else
        error.write(*reply);
}

bool HX2TodoRouter::doSlot(QJsonObject &reply, const QJsonObject &command, HX2Cabinet *cabinet)
{
    return dispatch(reply, command, cabinet, false);
}

bool HX2TodoRouter::doCall(QJsonObject &reply, const QJsonObject &command, HX2Cabinet *cabinet)
{
    return dispatch(reply, command, cabinet, true);
}

bool HX2TodoRouter::dispatch(QJsonObject &reply, const QJsonObject &command, HX2Cabinet *cabinet, bool localOnly)
{
    QString name = command.value(QLatin1String("cmd")).toString().trimmed();
    if (name.isEmpty())
        return false;
    if (localOnly)
        name.prepend(QLatin1String(kLocalPrefix));

    const QByteArray method = name.toUtf8();
    const QByteArray signature = method + kSlotArgs;
    if (metaObject()->indexOfMethod(signature.constData()) >= 0) {
        QMetaObject::invokeMethod(this, method.constData(), Qt::DirectConnection,
                                  Q_ARG(QJsonObject *, &reply), Q_ARG(QJsonObject, command),
                                  Q_ARG(HX2Cabinet *, cabinet));
        return true;
    }

    QMutexLocker locker(&d->mutex);
    const QList<HX2TodoRouter *> children = d->children;
    for (HX2TodoRouter *child : children) {
        const bool served = localOnly ? child->doCall(reply, command, cabinet) : child->doSlot(reply, command, cabinet);
        if (served)
            return true;
    }
    locker.unlock();
    reply.insert(QStringLiteral("err"), 9972);
    return false;
}

void HX2TodoRouter::allInterfaces(QJsonObject &output)
{
    const QJsonObject defaultEntry{{QStringLiteral("comment"), QStringLiteral("<<此接口没有提供使用说明>>")}};
    const QJsonObject helpRequest{{QStringLiteral("help"), 1}};
    HX2Cabinet cabinet;

    const QMetaObject *meta = metaObject();
    for (int i = 0; i < meta->methodCount(); ++i) {
        const QMetaMethod m = meta->method(i);
        const QString name = QString::fromLatin1(m.name());
        if (output.contains(name) || name.startsWith(QLatin1Char('_')) || !m.methodSignature().endsWith(kSlotArgs))
            continue;
        QJsonObject reply;
        QMetaObject::invokeMethod(this, m.name().constData(), Qt::DirectConnection,
                                  Q_ARG(QJsonObject *, &reply), Q_ARG(QJsonObject, helpRequest),
                                  Q_ARG(HX2Cabinet *, &cabinet));
        QJsonObject entry = defaultEntry;
        if (reply.contains(QLatin1String("comment"))) {
            entry = reply;
            if (!entry.contains(QLatin1String("params")))
                entry.insert(QStringLiteral("params-comment"), QStringLiteral("本接口没有参数"));
            if (entry.contains(QLatin1String("token"))) {
                entry.insert(QStringLiteral("token"), QStringLiteral("登录成功时返回的token"));
                entry.insert(QStringLiteral("token-comment"), QStringLiteral("登录成功时返回的token"));
            } else {
                entry.insert(QStringLiteral("token-comment"), QStringLiteral("允许不传token，但已登录时建议传入"));
            }
        }
        entry.insert(QStringLiteral("cmd"), name);
        output.insert(name, entry);
    }

    QMutexLocker locker(&d->mutex);
    const QList<HX2TodoRouter *> children = d->children;
    locker.unlock();
    for (HX2TodoRouter *child : children)
        child->allInterfaces(output);
}
