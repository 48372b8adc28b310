/*
 * Conversion helpers for loosely typed input: JSON values and texts become integers, booleans,
 * date-times and string lists, with fixed fallbacks (0, false, an empty text, an invalid
 * QDateTime) in place of errors. Capacity texts with k/m/g/t suffixes and byte counts convert both
 * ways in powers of 1024, and adjustCapacity runs a text through both. It also makes short
 * identifiers from UUID text in base 36 or 62 and hashes bytes with a seed fixed once per process.
 * The print functions write values to stdout in a readable form chosen by their variant type.
 */
#include "hx2utils.h"

#include <QJsonDocument>
#include <QRandomGenerator>
#include <QtAlgorithms>
#include <QtEndian>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QUuid>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace {

// Double to integer without the undefined behaviour of an out-of-range cast:
// values beyond the target range saturate, NaN becomes 0.
template <typename T>
T saturate(double value)
{
    if (std::isnan(value))
        return 0;
    // Comparing with >= matters: the int64 maximum rounds up to 2^63 as a double, so a value equal
    // to it must saturate rather than reach the cast.
    const double t = std::trunc(value);
    if (t >= static_cast<double>(std::numeric_limits<T>::max()))
        return std::numeric_limits<T>::max();
    if (t <= static_cast<double>(std::numeric_limits<T>::min()))
        return std::numeric_limits<T>::min();
    return static_cast<T>(t);
}

// A JSON value as an integer: numbers saturate, booleans are 0 or 1, texts
// are read as decimal and then as hexadecimal; anything else is 0.
template <typename T>
T toInteger(const QJsonValue &value)
{
    if (value.isDouble())
        return saturate<T>(value.toDouble());
    if (value.isBool())
        return value.toBool() ? 1 : 0;
    if (!value.isString())
        return 0;
    // Decimal is tried first, so "10" gives 10, not 16, while "ff" fails as decimal and gives 255
    // as hexadecimal.
    const QString text = value.toString();
    bool ok = false;
    const qlonglong decimal = text.toLongLong(&ok, 10);
    if (ok && decimal >= std::numeric_limits<T>::min() && decimal <= std::numeric_limits<T>::max())
        return static_cast<T>(decimal);
    // A valid decimal outside T's range gives 0 rather than falling through to the hexadecimal
    // reading.
    if (ok)
        return 0;
    const qlonglong hex = text.toLongLong(&ok, 16);
    return ok && hex >= std::numeric_limits<T>::min() && hex <= std::numeric_limits<T>::max() ? static_cast<T>(hex) : 0;
}

} // namespace

QString toString(const QJsonValue &value)
{
    if (value.isDouble()) {
        const double v = value.toDouble();
        // Integral doubles within int range print bare (3.0 gives "3"); any other number gets six
        // decimals (2.5 gives "2.500000"). Booleans, null, arrays and objects give an empty text.
        if (std::trunc(v) == v && v >= std::numeric_limits<int>::min() && v <= std::numeric_limits<int>::max())
            return QString::number(static_cast<int>(v));
        return QString::number(v, 'f', 6);
    }
    if (value.isString())
        return value.toString();
    return QString();
}

int toInt(const QJsonValue &value) { return toInteger<int>(value); }

qint64 toInt64(const QJsonValue &value) { return toInteger<qint64>(value); }

bool toIntExact(const QJsonValue &value, int &out)
{
    if (value.isDouble()) {
        const double v = value.toDouble();
        // A double counts only when it is integral and within int range; on any failure `out` is
        // left untouched.
        if (std::trunc(v) != v || v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max())
            return false;
        out = static_cast<int>(v);
        return true;
    }
    if (!value.isString())
        return false;
    const QString text = value.toString();
    // Only an optional '-' followed by ASCII digits is accepted, so "+5", " 5", "" and "-" are
    // refused; toInt below still rejects values that overflow int.
    const int digitsFrom = text.startsWith(QLatin1Char('-')) ? 1 : 0;
    if (text.size() == digitsFrom)
        return false;
    for (int i = digitsFrom; i < text.size(); ++i) {
        if (text.at(i) < QLatin1Char('0') || text.at(i) > QLatin1Char('9'))
            return false;
    }
    bool ok = false;
    const int v = text.toInt(&ok, 10);
    if (!ok)
        return false;
    out = v;
    return true;
}

int toDecimal(const QString &text)
{
    bool ok = false;
    // Surrounding whitespace is ignored; text that does not parse gives 0, indistinguishable from
    // "0".
    const int v = text.trimmed().toInt(&ok, 10);
    return ok ? v : 0;
}

qint64 toDecimal64(const QString &text)
{
    bool ok = false;
    const qint64 v = text.trimmed().toLongLong(&ok, 10);
    return ok ? v : 0;
}

bool toBool(const QString &text)
{
    // Any integer above zero is true ("2" yes, "-1" and "0" no); text such as "1.5" does not parse
    // as an int and falls through to the word list.
    if (text.toInt(nullptr, 10) > 0)
        return true;
    static const char *const yes[] = {"true", "yes", "ok", "y", "t"};
    for (const char *word : yes) {
        if (text.compare(QLatin1String(word), Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

bool isTrue(const QString &text) { return toBool(text); }

bool isTrue(const QJsonValue &value)
{
    if (value.isBool())
        return value.toBool();
    // Numbers are true when positive; texts go through the text rules, so "yes" is true and "0" is
    // false.
    if (value.isDouble())
        return value.toDouble() > 0;
    if (value.isString())
        return isTrue(value.toString());
    return false;
}

bool toBool(const QJsonValue &value) { return isTrue(value); }

QDateTime toDateTime(const QString &text)
{
    const int len = text.length();
    auto parse = [](const QString &t, const char *format) {
        return QDateTime::fromString(t, QLatin1String(format));
    };
    const QChar c3 = len > 2 ? text.at(2) : QChar();
    const bool t11 = len > 10 && text.at(10) == QLatin1Char('T');
    // The format is picked from the text's length, refined by the separator at index 2 for five
    // characters and by a 'T' at index 10 for the longer forms; a length that matches no form
    // gives an invalid QDateTime.
    switch (len) {
    case 1: return parse(text, "d");
    case 2: return parse(text, "dd");
    case 4: return parse(text, "yyyy");
    case 5:
        if (c3 == QLatin1Char('-'))
            return parse(text, "MM-dd");
        if (c3 == QLatin1Char('/'))
            return parse(text, "MM/dd");
        if (c3 == QLatin1Char(':'))
            return parse(text, "HH:mm");
        return QDateTime();
    case 6: return parse(text, "HHmmss");
    case 7: return parse(text, "yyyy-MM");
    case 8: return parse(text, "HH:mm:ss");
    case 10: return parse(text, "yyyy-MM-dd");
    case 12: return parse(text, "HH:mm:ss.zzz");
    case 14: return parse(text, "yyyyMMddHHmmss");
    case 16: return parse(text, "yyyy-MM-dd HH:mm");
    case 19: return parse(text, t11 ? "yyyy-MM-dd'T'HH:mm:ss" : "yyyy-MM-dd HH:mm:ss");
    case 20:
        if (t11 && text.at(19) == QLatin1Char('Z'))
            return parse(text, "yyyy-MM-dd'T'HH:mm:ss'Z'");
        return QDateTime();
    // Twenty-two characters keep only the first 19, dropping the trailing fraction to whole
    // seconds.
    case 22: return parse(text.left(19), t11 ? "yyyy-MM-dd'T'HH:mm:ss" : "yyyy-MM-dd HH:mm:ss");
    case 23: return parse(text, t11 ? "yyyy-MM-dd'T'HH:mm:ss.zzz" : "yyyy-MM-dd HH:mm:ss.zzz");
    case 24: return parse(text, "yyyy-MM-dd'T'HH:mm:ss.zzz'Z'");
    // Twenty-six characters keep the first 23, so microsecond text is read down to milliseconds.
    case 26: return parse(text.left(23), "yyyy-MM-dd HH:mm:ss.zzz");
    default:
        // The default arm reads only the space-separated seconds form from the first 19
        // characters.
        if (len == 21 || len >= 25)
            return parse(text.left(19), "yyyy-MM-dd HH:mm:ss");
        return QDateTime();
    }
}

// Numbers pass through toString first, so 20 becomes "20" and is read with the two-character day
// format.
QDateTime toDateTime(const QJsonValue &value) { return toDateTime(toString(value)); }

namespace {

QByteArray stripUuidPunctuation(QByteArray bytes)
{
    // Braces and hyphens are removed wherever they stand, not only at the ends.
    bytes.replace('{', QByteArray()).replace('-', QByteArray()).replace('}', QByteArray());
    return bytes;
}

} // namespace

QString HX2Uuid(const QString &text)
{
    // An empty input takes a fresh random UUID, so each such call gives a different result.
    QByteArray bytes = text.isEmpty() ? QUuid::createUuid().toString().toUtf8() : text.toUtf8();
    bytes = stripUuidPunctuation(bytes);
    quint64 value = 0;
    // The accumulator uses each byte's character code, not its digit value, and unsigned
    // arithmetic wraps past 2^64. For "12": 49, then 49*10+50 = 540, which prints in base 36 as
    // "f0". A value of 0 gives an empty text.
    for (char c : bytes)
        value = value * 10u + static_cast<quint64>(static_cast<qint64>(static_cast<signed char>(c)));
    static const char alphabet[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    QString out;
    while (value > 0) {
        out.prepend(QLatin1Char(alphabet[value % 36]));
        value /= 36;
    }
    return out;
}

QString HX2ToBase62(const QString &text)
{
    static const char alphabet[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    const QByteArray bytes = stripUuidPunctuation(text.trimmed().toUtf8());
    int acc = 0;
    QString out;
    for (char c : bytes) {
        // The NUL guard is needed because strchr finds the alphabet's terminator for '\0', which
        // would yield index 62. Characters outside the alphabet are skipped.
        const char *pos = c ? std::strchr(alphabet, c) : nullptr;
        if (!pos)
            continue;
        acc = acc * 10 + static_cast<int>(pos - alphabet);
        // Digits are emitted lowest first. For "9z": acc = 9, then 9*10+35 = 125, which emits
        // alphabet[1] = '1' and leaves 2; the final loop emits '2', giving "12".
        while (acc >= 62) {
            out.append(QLatin1Char(alphabet[acc % 62]));
            acc /= 62;
        }
    }
    while (acc > 0) {
        out.append(QLatin1Char(alphabet[acc % 62]));
        acc /= 62;
    }
    return out;
}

quint64 hashBytes(const char *p, int size)
{
    // The seed is drawn once per process, so hashes differ between runs and only make sense inside
    // one process.
    static const quint64 seed = QRandomGenerator::system()->generate64();
    constexpr quint64 Mix = 0x9e3779b97f4a7c15ull;
    quint64 h = seed ^ quint64(size);
    // Words are read in host byte order; size must be non-negative and p valid for size bytes.
    for (; size >= 8; p += 8, size -= 8) {
        quint64 w;
        std::memcpy(&w, p, 8);
        h = (h ^ w) * Mix;
        h ^= h >> 29;
    }
    // The 0 to 7 remaining bytes are zero-padded; mixing size into the start keeps "a" and "a\0"
    // apart.
    quint64 w = 0;
    std::memcpy(&w, p, size_t(size));
    h = (h ^ w) * Mix;
    return h ^ (h >> 32);
}

QString capacitySize(qint64 bytes)
{
    static const struct { qint64 limit; double unit; const char *name; } units[] = {
        {Q_INT64_C(1) << 20, 1024.0, " KB"},
        {Q_INT64_C(1) << 30, 1048576.0, " MB"},
        {Q_INT64_C(1) << 40, 1073741824.0, " GB"},
    };
    // Values below 1024, negative ones included, print as whole bytes, as in "-5 B".
    if (bytes < 1024)
        return QString::number(bytes) + QLatin1String(" B");
    double quotient = static_cast<double>(bytes) / 1099511627776.0;
    const char *name = " TB";
    // The first unit whose limit exceeds the value wins; anything of 2^40 or more stays in TB. For
    // 1536: 1536/1024 gives "1.50", trimmed to "1.5 KB"; 1048576 gives "1.00", trimmed to "1 MB".
    for (const auto &u : units) {
        if (bytes < u.limit) {
            quotient = static_cast<double>(bytes) / u.unit;
            name = u.name;
            break;
        }
    }
    QString number = QString::number(quotient, 'f', 2);
    while (number.endsWith(QLatin1Char('0')))
        number.chop(1);
    if (number.endsWith(QLatin1Char('.')))
        number.chop(1);
    return number + QLatin1String(name);
}

QString takeFirstString(QString &text, const QString &separator)
{
    if (separator.isEmpty()) {
        const QString all = text;
        text.clear();
        return all;
    }
    // With a one-character separator: for "a,,b," and ",", `at` is 1, "a" is returned, and the
    // text becomes "b,", with the separators around the cut removed.
    while (text.startsWith(separator))
        text.remove(0, 1);
    const int at = text.indexOf(separator);
    QString first;
    if (at < 0) {
        first = text;
        text.clear();
    } else {
        first = text.left(at);
        text.remove(0, at + 1);
    }
    while (text.startsWith(separator))
        text.remove(0, 1);
    return first;
}

qint64 asCapacity(const QString &input)
{
    const QString text = input.toLower();
    static const struct { const char *suffix; double factor; } units[] = {
        {"k", 1024.0}, {"kb", 1024.0},
        {"m", 1048576.0}, {"mb", 1048576.0},
        {"g", 1073741824.0}, {"gb", 1073741824.0},
        {"t", 1099511627776.0}, {"tb", 1099511627776.0},
    };
    // Suffixes allow fractions ("1.5g" gives 1.5 * 2^30), and the product saturates to the qint64
    // range.
    for (const auto &u : units) {
        if (text.endsWith(QLatin1String(u.suffix))) {
            const QString number = text.left(text.length() - static_cast<int>(std::strlen(u.suffix)));
            return saturate<qint64>(number.toDouble() * u.factor);
        }
    }
    // A bare "b" means whole bytes read as an unsigned decimal ("512b" gives 512); with no suffix,
    // text that does not parse, "1.5" included, gives 0.
    if (text.endsWith(QLatin1Char('b'))) {
        const quint64 v = text.left(text.length() - 1).toULongLong(nullptr, 10);
        return v > static_cast<quint64>(std::numeric_limits<qint64>::max()) ? std::numeric_limits<qint64>::max()
                                                                            : static_cast<qint64>(v);
    }
    return text.toLongLong(nullptr, 10);
}

// Normalises a capacity text: "1024k" becomes 1048576 bytes, then "1 MB".
QString adjustCapacity(const QString &text) { return capacitySize(asCapacity(text)); }

QStringList toLines(const QByteArray &text)
{
    // Everything from the first NUL on is ignored.
    const int nul = text.indexOf('\0');
    QStringList lines;
    for (QString line : QString::fromUtf8(nul < 0 ? text : text.left(nul)).split(QLatin1Char('\n'))) {
        // Dropping a trailing '\r' handles CRLF endings; lines left empty are dropped, while lines
        // of spaces are kept.
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
        if (!line.isEmpty())
            lines.append(line);
    }
    return lines;
}

QJsonArray toJsonArray(const QStringList &list)
{
    QJsonArray array;
    for (const QString &s : list)
        array.append(s);
    return array;
}

QStringList toStrings(const QJsonValue &value, bool skipBlank)
{
    QStringList list;
    // A non-array gives an empty list; booleans, null and objects in the array become empty texts,
    // which skipBlank then drops.
    if (!value.isArray())
        return list;
    for (const QJsonValue &v : value.toArray()) {
        const QString s = toString(v);
        if (skipBlank && s.trimmed().isEmpty())
            continue;
        list.append(s);
    }
    return list;
}

// ---- console trace -------------------------------------------------------

namespace {

void writeOut(const QString &text)
{
    // Text is written in the local 8-bit encoding without flushing; only PRINTLN flushes.
    const QByteArray bytes = text.toLocal8Bit();
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
}

QString jsonText(const QJsonDocument &doc) { return QString::fromUtf8(doc.toJson()); }

QString variantText(const QVariant &value)
{
    const QByteArray type = value.typeName() ? QByteArray(value.typeName()) : QByteArray();
    if (type == "bool")
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    if (type == "QJsonValue") {
        const QJsonValue v = value.toJsonValue();
        if (v.isObject())
            return jsonText(QJsonDocument(v.toObject()));
        if (v.isArray())
            return jsonText(QJsonDocument(v.toArray()));
        // For a string this gives the text itself; numbers, booleans and null give an empty text.
        return v.toString();
    }
    if (type == "QJsonObject")
        return jsonText(QJsonDocument(value.toJsonObject()));
    if (type == "QJsonArray")
        return jsonText(QJsonDocument(value.toJsonArray()));
    if (type == "QStringList")
        return QStringLiteral("QStringList(") + value.toStringList().join(QStringLiteral("; ")) + QLatin1Char(')');
    if (type == "QRect") {
        const QRect r = value.toRect();
        return QStringLiteral("QRect(%1, %2, %3, %4)").arg(r.left()).arg(r.top()).arg(r.width()).arg(r.height());
    }
    if (type == "QSize") {
        const QSize s = value.toSize();
        return QStringLiteral("QSize(%1, %2)").arg(s.width()).arg(s.height());
    }
    if (type == "QPoint") {
        const QPoint p = value.toPoint();
        return QStringLiteral("QPoint(%1, %2)").arg(p.x()).arg(p.y());
    }
    if (type == "QByteArray") {
        const QByteArray b = value.toByteArray();
        const int nul = b.indexOf('\0');
        // Bytes are shown as Latin-1 up to the first NUL.
        return QString::fromLatin1(nul < 0 ? b : b.left(nul));
    }
    return value.toString();
}

} // namespace

void PRINT(const char *text)
{
    if (text)
        writeOut(QString::fromUtf8(text));
}

void PRINT(const QVariant &value) { writeOut(variantText(value)); }

void PRINTLN(const QVariant &value)
{
    PRINT(value);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void PRINTLN(const QStringList &list) { PRINTLN(QVariant(list.join(QStringLiteral("; ")))); }

void PRINTPOS(const char *file, int line, const char *function)
{
    QString name = QString::fromUtf8(file ? file : "");
    // A path that holds no '/' is split at '\\', so either style keeps only the file name.
    const QChar sep = name.contains(QLatin1Char('/')) ? QLatin1Char('/') : QLatin1Char('\\');
    const int at = name.lastIndexOf(sep);
    if (at >= 0)
        name = name.mid(at + 1);
    writeOut(QStringLiteral(">>-->") + QTime::currentTime().toString(QStringLiteral("HH:mm:ss.zzz ")) + name
             + QLatin1Char('#') + QString::number(line) + QStringLiteral(" => ")
             + QString::fromUtf8(function ? function : "") + QStringLiteral(": "));
}

void PRINTNAME(const QVariant &name)
{
    const QString text = variantText(name);
    // An empty name prints a placeholder with no " = " after it.
    writeOut(text.isEmpty() ? QStringLiteral("~~ ~~ ~~") : text + QStringLiteral(" = "));
}

QMutex &PRINTMUTEX()
{
    // The function-local static is built on first use in a thread-safe way; none of the print
    // functions above lock it themselves.
    static QMutex PRINT_MUTEX;
    return PRINT_MUTEX;
}
