/*
 * Registers one command, product_info, whose reply carries a fixed id, name and major number
 * whatever the command or its environment holds.
 */
#include "productrouter.h"

#include "hx2reply.h"

ProductRouter::ProductRouter(QObject *parent) : HX2TodoRouter(parent)
{
    command("product_info", &ProductRouter::product_info);
}

ProductRouter::~ProductRouter() = default;

void ProductRouter::product_info(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *envObject)
{
    Q_UNUSED(cmdObject);
    Q_UNUSED(envObject);
    HX2Reply::ok(retObject, QJsonObject{{QStringLiteral("id"), QStringLiteral("Tolvik")},
                                  {QStringLiteral("name"), QStringLiteral("Tolvik")},
                                  {QStringLiteral("major"), 7}});
}
