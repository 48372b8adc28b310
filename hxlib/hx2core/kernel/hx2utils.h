#ifndef HX2UTILS_H
#define HX2UTILS_H

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QMutex>
#include <QString>
#include <QStringList>
#include <QVariant>

// Conversion helpers: every command parameter and every piece of tool output
// is read through these, so their corner cases are the system's behaviour.
QString toString(const QJsonValue &value);
int toInt(const QJsonValue &value);
qint64 toInt64(const QJsonValue &value);
// A parameter that must be a whole number: a JSON integer, or a text of
// decimal digits with an optional leading '-'.  False, with `out` untouched,
// for anything else (null, booleans, fractions, blanks, hexadecimal, words,
// numbers beyond int): a value the caller must refuse, never guess at.
bool toIntExact(const QJsonValue &value, int &out);
// A tool's number: the text (blanks around it allowed) as a decimal
// integer; 0 when it is not one.
int toDecimal(const QString &text);
qint64 toDecimal64(const QString &text);
bool toBool(const QString &text);
bool toBool(const QJsonValue &value);
bool isTrue(const QString &text);
bool isTrue(const QJsonValue &value);
QDateTime toDateTime(const QString &text);
QDateTime toDateTime(const QJsonValue &value);
QString HX2Uuid(const QString &text = QString());
QString HX2ToBase62(const QString &text);
// ASCII white space: what QString::trimmed() takes away of ASCII.
inline bool isAsciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
// A quick hash of bytes for the process's own tables, eight at a time, with
// a seed drawn once per process (names a peer sends cannot be chosen to
// collide).
quint64 hashBytes(const char *p, int size);
QString capacitySize(qint64 bytes);
QString takeFirstString(QString &text, const QString &separator);
qint64 asCapacity(const QString &text);
QString adjustCapacity(const QString &text);
QJsonArray toJsonArray(const QStringList &list);
// A tool's text up to its first NUL, split into lines; line ends ("\r\n"
// too) and empty lines dropped.
QStringList toLines(const QByteArray &text);
QStringList toStrings(const QJsonValue &value, bool skipBlank = false);

// Console trace.  Callers on several threads hold PRINTMUTEX() around one
// PRINTPOS/PRINTNAME/PRINTLN group so that groups do not interleave.
void PRINT(const char *text);
void PRINT(const QVariant &value);
void PRINTLN(const QVariant &value);
void PRINTLN(const QStringList &list);
void PRINTPOS(const char *file, int line, const char *function);
void PRINTNAME(const QVariant &name);
QMutex &PRINTMUTEX();

#define HX2TRACE(name, value)                                   \
    do {                                                        \
        QMutexLocker hx2TraceLocker(&PRINTMUTEX());             \
        PRINTPOS(__FILE__, __LINE__, __func__);                 \
        PRINTNAME(name);                                        \
        PRINTLN(value);                                         \
    } while (0)

#endif
