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
bool toJsonObject(QJsonObject &out, const QString &text);
// JSON text from a peer (the command channel, the HTTP and WebSocket front
// end, tool output): QJsonDocument::fromJson, except that a text whose
// objects repeat a member name, or that holds a NUL byte, is refused
// (IllegalValue at the repeated name or the NUL), and so is one nested
// deeper than Qt's parser allows (DeepNesting, where Qt would give up), and
// one whose parsed form would hold more than parsedJsonLimit() of its size
// (DocumentTooLarge, where the estimate passes it).
// Qt 5.15's parser leaks the earlier value of a repeated name when it is an
// array or an object, so a peer repeating names could grow the agent
// without bound; and it takes names holding a raw NUL as equal when they
// agree up to it.  Its document keeps 16 bytes and more per value: a text
// of tiny values costs many times its size.  The check before Qt's parse is
// one pass that keeps 16 bytes per name of the objects still open (a run of
// one repeated name ends it at the second) and nothing per level past the
// limit: with the estimate, its memory stays below the parse's limit.  (A
// short object holding no array or object, the usual command, is parsed
// first and its members counted instead: there is nothing to leak.)
QJsonDocument parseJson(const QByteArray &text, QJsonParseError *error = nullptr);
// The most that parseJson() lets Qt's parse of a text of `textSize` bytes
// hold: twice the text, plus 32 MiB (so any text up to a few hundred KiB,
// whatever its shape, and any long one made mostly of strings).  A text is
// held to it from 512 KiB on, estimated from its shape.
qint64 parsedJsonLimit(qint64 textSize);
// Whether the JSON text's objects repeat a member name (names compared once
// their escapes are decoded); false for a text that is no JSON or nested
// too deep.  *offset gets where the first repeated name in the text begins.
bool repeatsMemberName(const QByteArray &text, int *offset = nullptr);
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
