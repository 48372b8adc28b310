/*
 * Drives an HX2TodoRouter directly: commands are built in the local client's shape and passed to
 * doSlot with a fresh cabinet on each call, and whether a slot took the command is reported back.
 */
#include "routercall.h"

#include "hx2cabinet.h"
#include "hx2todorouter.h"

QJsonObject request(const QString &name, const QJsonObject &params)
{
    return QJsonObject{{"cmd", name}, {"params", params}};
}

QJsonObject unservedReply()
{
    return QJsonObject{{"err", 9972}};
}

QJsonObject call(HX2TodoRouter &router, const QJsonObject &command, bool *served, const QJsonObject &preset)
{
    HX2Cabinet cabinet;
    QJsonObject reply = preset;
    const bool ok = router.doSlot(reply, command, &cabinet);
    // served is optional; a null pointer drops the flag.
    if (served)
        *served = ok;
    return reply;
}

QJsonObject callMarked(HX2TodoRouter &router, const QJsonObject &command)
{
    bool served = false;
    QJsonObject reply = call(router, command, &served);
    // Replies that a slot took are returned as the slot left them.
    if (!served)
        reply.insert("served", false);
    return reply;
}
