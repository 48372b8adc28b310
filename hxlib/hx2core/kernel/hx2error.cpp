/*
 * Keeps one error code and its message in a private object that a copy duplicates, so two holders
 * never share state; write() puts them into a reply as "err" and, for a real error, "errmsg".
 */
#include "hx2error.h"

#include "hx2codes.h"

#include <cstdarg>

class HX2ErrorPrivate
{
public:
    int code = 0;
    QString message;
};

HX2Error::HX2Error() : d(std::make_unique<HX2ErrorPrivate>()) {}

HX2Error::HX2Error(const HX2Error &other) : d(std::make_unique<HX2ErrorPrivate>(*other.d)) {}

HX2Error &HX2Error::operator=(const HX2Error &other)
{
    if (this != &other)
        *d = *other.d;
    return *this;
}

HX2Error::~HX2Error() = default;

QString HX2Error::setError(int code, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    const QString text = QString::vasprintf(format ? format : "", ap);
    va_end(ap);
    d->code = code;
    // The message is stored trimmed but returned as formatted: "%s failed\n" with "sdb" stores
    // "sdb failed" and returns "sdb failed\n".
    d->message = text.trimmed();
    return text;
}

void HX2Error::setCode(int code)
{
    d->code = code;
    d->message.clear();
}

int HX2Error::errcode() const { return d->code; }

QString HX2Error::errmsg() const { return d->message; }

void HX2Error::write(QJsonObject &reply) const
{
    reply["err"] = d->code;
    if (d->code != HX2Codes::Ok && d->code != HX2Codes::OkQuiet && !d->message.isEmpty())
        reply["errmsg"] = d->message;
}
