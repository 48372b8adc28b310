#include "hx2params.h"

#include "hx2utils.h"

QString HX2Params::text(const QJsonObject &params, const char *key)
{
    return toString(params.value(QLatin1String(key))).trimmed();
}

QString HX2Params::string(const QJsonObject &params, const char *key)
{
    return params.value(QLatin1String(key)).toString().trimmed();
}
