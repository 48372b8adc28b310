/*
 * Writes reply keys into a QJsonObject; each helper does nothing on a null reply, and ok(),
 * result() and badParameter() all end in code() or HX2Error::write().
 */
#include "hx2reply.h"

#include "hx2codes.h"
#include "hx2error.h"

void HX2Reply::ok(QJsonObject *reply, const QJsonValue &results) { code(reply, HX2Codes::Ok, QString(), results); }

void HX2Reply::code(QJsonObject *reply, int code, const QString &message, const QJsonValue &results)
{
    if (!reply)
        return;
    reply->insert(QStringLiteral("err"), code);
    if (!message.isEmpty())
        reply->insert(QStringLiteral("errmsg"), message);
    // Only the undefined default means "no results": a null QJsonValue counts as given and is
    // written as "results": null.
    if (!results.isUndefined())
        reply->insert(QStringLiteral("results"), results);
}

void HX2Reply::message(QJsonObject *reply, const QString &text)
{
    if (reply)
        reply->insert(QStringLiteral("errmsg"), text);
}

void HX2Reply::error(QJsonObject *reply, const HX2Error &error)
{
    if (reply)
        error.write(*reply);
}

void HX2Reply::result(QJsonObject *reply, const QJsonValue &results, const HX2Error &error)
{
    // Only code 0 counts as success; OkQuiet goes to error(), which writes "err" 10000 without a
    // message.
    if (error.errcode() == HX2Codes::Ok)
        ok(reply, results);
    else
        HX2Reply::error(reply, error);
}

void HX2Reply::badParameter(QJsonObject *reply, const QString &message, const QString &usages)
{
    code(reply, HX2Codes::BadParameter, message);
    if (reply && !usages.isEmpty())
        reply->insert(QStringLiteral("usages"), usages);
}
