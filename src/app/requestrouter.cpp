#include "requestrouter.h"

RequestRouter::RequestRouter(QObject *parent) : HX2TodoRouter(parent) {}

RequestRouter::~RequestRouter() = default;

QJsonObject RequestRouter::helpInterfacesDescription()
{
    return QJsonObject{
        {QStringLiteral("cmd"), QStringLiteral("help_interfaces")},
        {QStringLiteral("comment"), QStringLiteral("获取接口的使用说明")},
        {QStringLiteral("params"), QJsonObject{{QStringLiteral("cmd"), QStringLiteral("接口名(可选)")}}},
        {QStringLiteral("params-comment"),
         QJsonObject{{QStringLiteral("cmd"), QStringLiteral("可选的接口名, 不指定时显示所有接口的使用说明")}}},
    };
}

void RequestRouter::help_interfaces(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *envObject)
{
    Q_UNUSED(envObject);
    // A help request gets the same answer: this command only reads
    // descriptions and every other command answers them without acting.
    QJsonObject interfaces{{QStringLiteral("help_interfaces"), helpInterfacesDescription()}};
    allInterfaces(interfaces);

    retObject->insert(QStringLiteral("err"), 0);
    const QString name = params(cmdObject).value(QLatin1String("cmd")).toString().trimmed();
    if (name.isEmpty()) {
        retObject->insert(QStringLiteral("results"), interfaces);
    } else if (interfaces.contains(name)) {
        retObject->insert(QStringLiteral("results"), interfaces.value(name));
    } else {
        retObject->insert(QStringLiteral("err"), 9887);
        retObject->insert(QStringLiteral("errmsg"), QStringLiteral("经查无此接口"));
        retObject->insert(QStringLiteral("results"), interfaces);
    }
}
