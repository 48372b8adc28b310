#ifndef HX2ERROR_H
#define HX2ERROR_H

#include <QJsonObject>
#include <QString>

#include <memory>

class HX2ErrorPrivate;

// The error holder that a domain operation fills when it fails and that a
// command slot writes into its reply (HX2Reply::error).  The format of
// setError is always the program's own text; outside text (device names,
// tool output) only ever travels as an argument of "%s", given as
// qUtf8Printable(text).
class HX2Error
{
public:
    HX2Error();
    HX2Error(const HX2Error &other);
    HX2Error &operator=(const HX2Error &other);
    ~HX2Error();

    // Formats printf-style (QString::vasprintf rules: "%s" takes UTF-8),
    // stores the code and the trimmed text, returns the untrimmed text.
    QString setError(int code, const char *format, ...) __attribute__((format(printf, 3, 4)));
    // A code alone, without a message: for an answer that carries only
    // its code.
    void setCode(int code);
    int errcode() const;
    QString errmsg() const;
    // Sets reply["err"] always; "errmsg" only for a real error with a text.
    void write(QJsonObject &reply) const;

private:
    std::unique_ptr<HX2ErrorPrivate> d;
};

#endif
