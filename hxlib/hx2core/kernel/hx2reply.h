#ifndef HX2REPLY_H
#define HX2REPLY_H

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

class HX2Error;

// The one way a command slot writes its reply: "err" (0 = success, or a
// code of the system's code space, hx2codes.h and the subsystems' own),
// "errmsg" when there is something to say, "results" when the command has
// any, "usages" with a refused parameter.  An operation's HX2Error reaches
// a reply only through error() (or result()).  Keys the reply holds already
// (the preset "err", say) are replaced only by what is written.  A null
// reply is left alone.
class HX2Reply
{
public:
    // Success: "err" 0, and the results when given.
    static void ok(QJsonObject *reply, const QJsonValue &results = QJsonValue(QJsonValue::Undefined));
    // "err" the code (a SAN operation's result, say, 0 included); "errmsg"
    // the message when it is not empty; the results when given.
    static void code(QJsonObject *reply, int code, const QString &message = QString(),
                     const QJsonValue &results = QJsonValue(QJsonValue::Undefined));
    // "errmsg" as it is given, an empty text too: the words of a tool that
    // a command passes on.
    static void message(QJsonObject *reply, const QString &text);
    // What an operation's error holder says: its code, and its message
    // unless the code means success (HX2Error::write).
    static void error(QJsonObject *reply, const HX2Error &error);
    // The results with "err" 0 when `error` holds no error; otherwise the
    // error alone.
    static void result(QJsonObject *reply, const QJsonValue &results, const HX2Error &error);
    // A missing or refused parameter: 9995, "errmsg" the reason and
    // "usages" the parameters the command expects, each when given.
    static void badParameter(QJsonObject *reply, const QString &message = QString(), const QString &usages = QString());
};

#endif
