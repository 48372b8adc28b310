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
    const QString text = value.toString();
    bool ok = false;
    const qlonglong decimal = text.toLongLong(&ok, 10);
    if (ok && decimal >= std::numeric_limits<T>::min() && decimal <= std::numeric_limits<T>::max())
        return static_cast<T>(decimal);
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
        if (std::trunc(v) != v || v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max())
            return false;
        out = static_cast<int>(v);
        return true;
    }
    if (!value.isString())
        return false;
    const QString text = value.toString();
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
    case 22: return parse(text.left(19), t11 ? "yyyy-MM-dd'T'HH:mm:ss" : "yyyy-MM-dd HH:mm:ss");
    case 23: return parse(text, t11 ? "yyyy-MM-dd'T'HH:mm:ss.zzz" : "yyyy-MM-dd HH:mm:ss.zzz");
    case 24: return parse(text, "yyyy-MM-dd'T'HH:mm:ss.zzz'Z'");
    case 26: return parse(text.left(23), "yyyy-MM-dd HH:mm:ss.zzz");
    default:
        if (len == 21 || len >= 25)
            return parse(text.left(19), "yyyy-MM-dd HH:mm:ss");
        return QDateTime();
    }
}

QDateTime toDateTime(const QJsonValue &value) { return toDateTime(toString(value)); }

namespace {

QByteArray stripUuidPunctuation(QByteArray bytes)
{
    bytes.replace('{', QByteArray()).replace('-', QByteArray()).replace('}', QByteArray());
    return bytes;
}

} // namespace

QString HX2Uuid(const QString &text)
{
    QByteArray bytes = text.isEmpty() ? QUuid::createUuid().toString().toUtf8() : text.toUtf8();
    bytes = stripUuidPunctuation(bytes);
    quint64 value = 0;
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
        const char *pos = c ? std::strchr(alphabet, c) : nullptr;
        if (!pos)
            continue;
        acc = acc * 10 + static_cast<int>(pos - alphabet);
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

namespace {

// Qt's parser refuses a text nested deeper than this (objects and arrays
// together); the check below refuses it first, keeping nothing per level.
constexpr int JsonNestingLimit = 1024;

int hexDigit(char h)
{
    return (h >= '0' && h <= '9') ? h - '0' : (h >= 'a' && h <= 'f') ? h - 'a' + 10 : (h >= 'A' && h <= 'F') ? h - 'A' + 10 : -1;
}

constexpr quint64 ByteOnes = 0x0101010101010101ull;
constexpr quint64 ByteHighs = 0x8080808080808080ull;

// The high bit of each byte of `w` that equals `byte`; exact for the lowest
// such byte (a higher one may be flagged by the borrow), which is all that
// findFirst() reads.
constexpr quint64 equalBytes(quint64 w, uchar byte)
{
    const quint64 x = w ^ (ByteOnes * byte);
    return (x - ByteOnes) & ~x & ByteHighs;
}

// The first byte in p[i, end) that `stops` holds for, eight bytes at a time
// where `hits` flags such bytes in a word (as equalBytes() does); `end` when
// there is none.
template <typename Hits, typename Stops>
int findFirst(const char *p, int i, int end, Hits hits, Stops stops)
{
    while (i + 8 <= end) {
        quint64 w;
        std::memcpy(&w, p + i, 8);
        const quint64 hit = hits(qFromLittleEndian(w));
        if (hit)
            return i + (qCountTrailingZeroBits(hit) >> 3);
        i += 8;
    }
    while (i < end && !stops(p[i]))
        ++i;
    return i;
}

// The first quote or backslash in p[i, end); `end` when there is none.
int findQuoteOrEscape(const char *p, int i, int end)
{
    return findFirst(
        p, i, end, [](quint64 w) { return equalBytes(w, '"') | equalBytes(w, '\\'); },
        [](char c) { return c == '"' || c == '\\'; });
}

// The first byte at or after `i` that starts or ends a string, an object or
// an array ('"', '{', '[', '}' or ']'); `end` when there is none.  The text
// between (white space, numbers, literals, commas and colons) is passed over
// in whole words.
int findStructural(const char *p, int i, int end)
{
    return findFirst(
        p, i, end,
        [](quint64 w) {
            // '[' and ']' differ from '{' and '}' in the 0x20 bit only, and
            // no other byte becomes one of those two with it set.
            const quint64 folded = w | (ByteOnes * 0x20);
            return equalBytes(w, '"') | equalBytes(folded, '{') | equalBytes(folded, '}');
        },
        [](char c) { return c == '"' || c == '{' || c == '[' || c == '}' || c == ']'; });
}

// The end of the JSON string whose opening quote is at `pos` (the index
// past its closing quote); -1 when it is unterminated or has a broken \u
// escape, as Qt's parser judges it.  *escaped tells whether it holds
// an escape.
int skipJsonString(const char *p, int end, int pos, bool *escaped)
{
    int i = pos + 1;
    *escaped = false;
    for (;;) {
        i = findQuoteOrEscape(p, i, end);
        if (i >= end)
            return -1;
        if (p[i] == '"')
            return i + 1;
        *escaped = true;
        if (i + 1 >= end)
            return -1;
        if (p[i + 1] == 'u') {
            if (i + 6 > end)
                return -1;
            for (int k = 2; k < 6; ++k) {
                if (hexDigit(p[i + k]) < 0)
                    return -1;
            }
            i += 6;
        } else {
            i += 2;
        }
    }
}

// The UTF-8 form of a code point (surrogates as their three bytes); its
// length.
int utf8Encode(uint cp, char *out)
{
    if (cp < 0x80) {
        out[0] = char(cp);
        return 1;
    }
    if (cp < 0x800) {
        out[0] = char(0xc0 | (cp >> 6));
        out[1] = char(0x80 | (cp & 0x3f));
        return 2;
    }
    if (cp < 0x10000) {
        out[0] = char(0xe0 | (cp >> 12));
        out[1] = char(0x80 | ((cp >> 6) & 0x3f));
        out[2] = char(0x80 | (cp & 0x3f));
        return 3;
    }
    out[0] = char(0xf0 | (cp >> 18));
    out[1] = char(0x80 | ((cp >> 12) & 0x3f));
    out[2] = char(0x80 | ((cp >> 6) & 0x3f));
    out[3] = char(0x80 | (cp & 0x3f));
    return 4;
}

// A name between the quotes at `from` - 1 and `to`, whose escapes
// skipJsonString() has checked, as Qt decodes it: handed to `sink` as its
// UTF-8 form with the escapes resolved, in pieces (runs of the text's own
// bytes, and code points).  "\u0061" comes out as "a" does; a surrogate
// pair written as two escapes is the code point it stands for, and a lone
// surrogate takes the three bytes of its number.  (A name whose raw bytes
// are not UTF-8 is refused by Qt's parser anyway.)
template <typename Sink>
void decodeName(const char *p, int from, int to, bool escaped, Sink &sink)
{
    if (!escaped) {
        sink.bytes(p + from, to - from);
        return;
    }
    uint pendingHigh = 0;  // a high surrogate escape waiting for its low half
    const auto flushHigh = [&] {
        if (pendingHigh)
            sink.codePoint(pendingHigh);
        pendingHigh = 0;
    };
    int i = from;
    while (i < to) {
        const char *escape = static_cast<const char *>(std::memchr(p + i, '\\', size_t(to - i)));
        const int run = escape ? int(escape - p) : to;
        if (run > i) {
            flushHigh();
            sink.bytes(p + i, run - i);
        }
        if (!escape)
            break;
        const char e = p[run + 1];
        i = run + 2;
        uint cp;
        switch (e) {
        case 'b': cp = '\b'; break;
        case 'f': cp = '\f'; break;
        case 'n': cp = '\n'; break;
        case 'r': cp = '\r'; break;
        case 't': cp = '\t'; break;
        case 'u':
            cp = uint(hexDigit(p[i]) << 12 | hexDigit(p[i + 1]) << 8 | hexDigit(p[i + 2]) << 4 | hexDigit(p[i + 3]));
            i += 4;
            break;
        default: cp = uchar(e); break;  // '"', '\\', '/' and lax escapes alike
        }
        if (cp >= 0xdc00 && cp < 0xe000 && pendingHigh) {
            const uint pair = 0x10000 + ((pendingHigh - 0xd800) << 10) + (cp - 0xdc00);
            pendingHigh = 0;
            sink.codePoint(pair);
            continue;
        }
        flushHigh();
        if (cp >= 0xd800 && cp < 0xdc00)
            pendingHigh = cp;
        else
            sink.codePoint(cp);
    }
    flushHigh();
}

// A seeded 64-bit hash of a name's decoded form (decodeName()): a name
// written without escapes is hashed straight from the text, eight bytes at
// a time.  Equal names hash alike; the seed keeps a peer from choosing names
// whose hashes agree.
class NameHash
{
public:
    NameHash() : h(seed()) {}

    void bytes(const char *p, int n)
    {
        if (fill > 0) {
            while (n > 0 && fill < 8) {
                word |= quint64(uchar(*p++)) << (8 * fill++);
                --n;
            }
            if (fill < 8)
                return;
            mix(word);
            word = 0;
            fill = 0;
        }
        while (n >= 8) {
            quint64 w;
            std::memcpy(&w, p, 8);
            mix(qFromLittleEndian(w));
            p += 8;
            n -= 8;
        }
        while (n > 0) {
            word |= quint64(uchar(*p++)) << (8 * fill++);
            --n;
        }
    }

    void codePoint(uint cp)
    {
        char utf8[4];
        bytes(utf8, utf8Encode(cp, utf8));
    }

    quint64 value()
    {
        mix(word ^ (quint64(fill) << 59));
        quint64 x = h;
        x ^= x >> 33;
        x *= 0xff51afd7ed558ccdull;
        x ^= x >> 33;
        x *= 0xc4ceb9fe1a85ec53ull;
        x ^= x >> 33;
        return x;
    }

private:
    static quint64 seed()
    {
        static const quint64 value = QRandomGenerator::system()->generate64();
        return value;
    }
    void mix(quint64 w)
    {
        h = (h ^ w) * 0x9e3779b97f4a7c15ull;
        h ^= h >> 29;
    }

    quint64 h;
    quint64 word = 0;
    int fill = 0;
};

// The decoded form of a name as bytes, into a buffer the caller keeps.
class NameText
{
public:
    explicit NameText(std::string &out) : m_out(out) { m_out.clear(); }
    void bytes(const char *p, int n) { m_out.append(p, size_t(n)); }
    void codePoint(uint cp)
    {
        char utf8[4];
        m_out.append(utf8, size_t(utf8Encode(cp, utf8)));
    }

private:
    std::string &m_out;
};

// A member name of an object that is still open: where its text lies
// between the quotes, whether it holds an escape, and its hash once the
// object has needed it.  Sixteen bytes: a wide object's names are what the
// check keeps.
struct NameEntry
{
    quint64 hash;
    quint32 from;   // the name's first byte; its quote is the byte before
    quint32 shape;  // its length times two, plus one when it holds an escape

    int offset() const { return int(from) - 1; }
    int length() const { return int(shape >> 1); }
    int to() const { return int(from) + length(); }
    bool escaped() const { return shape & 1; }
};
static_assert(sizeof(NameEntry) == 16, "a name costs sixteen bytes");

quint64 hashName(const char *p, const NameEntry &name)
{
    NameHash hash;
    decodeName(p, int(name.from), name.to(), name.escaped(), hash);
    return hash.value();
}

// Whether two names are the same once decoded.
bool sameName(const char *p, const NameEntry &a, const NameEntry &b)
{
    if (!a.escaped() && !b.escaped())
        return a.length() == b.length() && std::memcmp(p + a.from, p + b.from, size_t(a.length())) == 0;
    // Kept by the thread: comparing allocates nothing once they have grown.
    thread_local std::string first;
    thread_local std::string second;
    NameText one(first);
    decodeName(p, int(a.from), a.to(), a.escaped(), one);
    NameText two(second);
    decodeName(p, int(b.from), b.to(), b.escaped(), two);
    return first == second;
}

// The names of the open objects: on the stack while they are few (a
// command's are), in one heap array beyond.
class NameList
{
public:
    int size() const { return m_size; }
    NameEntry *data() { return m_heap.empty() ? m_inline : m_heap.data(); }
    void push(const NameEntry &entry)
    {
        if (m_heap.empty() && m_size < Inline) {
            m_inline[m_size++] = entry;
            return;
        }
        if (m_heap.empty())
            m_heap.assign(m_inline, m_inline + m_size);
        m_heap.push_back(entry);
        ++m_size;
    }
    // Drops the names from `first` on.
    void cut(int first)
    {
        m_size = first;
        if (!m_heap.empty())
            m_heap.resize(size_t(first));
    }

private:
    static constexpr int Inline = 32;
    NameEntry m_inline[Inline];
    std::vector<NameEntry> m_heap;
    int m_size = 0;
};

// The commas in p[from, to), eight bytes at a time.
qint64 countCommas(const char *p, int from, int to)
{
    constexpr quint64 Lows = 0x7f7f7f7f7f7f7f7full;
    qint64 count = 0;
    int i = from;
    for (; i + 8 <= to; i += 8) {
        quint64 w;
        std::memcpy(&w, p + i, 8);
        const quint64 x = w ^ (ByteOnes * ',');
        // The high bit of each byte of x that is zero, exactly.
        count += qPopulationCount(~(((x & Lows) + Lows) | x | Lows));
    }
    for (; i < to; ++i)
        count += p[i] == ',';
    return count;
}

enum class JsonScan { Clean, Repeated, TooDeep, TooLarge };

// Objects with at most this many members are checked without sorting.
constexpr int SmallObject = 256;
// Objects with at most this many members, none of them escaped, have their
// names compared byte for byte, each with those before it, without hashing.
constexpr int PairwiseObject = 8;
// A name is compared with this many names before it in its object as soon
// as it is read: a run of one name, or of a few in turn, is refused at its
// first repeat, before the object has kept a record of every name.
constexpr int RecentNames = 4;

// What Qt 5.15's parser holds, at the most, for the pieces of a text (its
// document keeps 16 bytes per value and name, and more while it is built;
// measured on texts of each shape, with room to spare): a value after a
// comma (or the first of the text), an object or an array with its first
// value, a string with 2 bytes per byte of its text, and a name.
constexpr qint64 ParsedValue = 40;
constexpr qint64 ParsedContainer = 112;
constexpr qint64 ParsedString = 16;
constexpr qint64 ParsedName = 48;

// One pass over a JSON text: nesting deeper than Qt allows, member names
// repeated within an object, and, with a `budget`, a text whose parsed
// form Qt would keep in more than that many bytes (reported where the
// estimate passes it).  The names of the open objects are kept in one
// array, 16 bytes each, each object's names after those of the objects
// around it.  Each name is compared with the few before it in its object
// as it comes, so a run of a repeated name ends the scan at its second
// name; when an object closes, its names are hashed, sorted in place and
// neighbours compared.  Nothing else is kept per name, and one small
// record per level, up to the limit.  A small object whose names hold no
// escape (a command's) has them compared directly instead: no hashing at
// all.
//
// A repeat is reported where it is first in the text, as a scan that
// checked each name against its object's earlier names would find it.
JsonScan scanJson(const QByteArray &text, int *offset, qint64 budget = 0)
{
    struct Level
    {
        int firstName;
        bool object;
    };
    Level levels[JsonNestingLimit];
    int depth = 0;
    NameList names;
    int firstRepeat = INT_MAX;
    const char *p = text.constData();
    const int end = text.size();
    qint64 cost = ParsedValue;
    int gap = 0;  // where the bytes not yet looked at for commas begin

    // The names from `first` on, sorted by hash, are compared where their
    // hashes agree: in the order of the text within a run of one hash, each
    // with the distinct names of the run before it (one, but for the rare
    // names whose hashes collide), until one repeats.
    const auto findRepeats = [&](int first) {
        NameEntry *const from = names.data() + first;
        NameEntry *const last = names.data() + names.size();
        std::sort(from, last, [](const NameEntry &a, const NameEntry &b) {
            return a.hash != b.hash ? a.hash < b.hash : a.from < b.from;
        });
        for (NameEntry *run = from; run != last;) {
            NameEntry *next = run + 1;
            while (next != last && next->hash == run->hash)
                ++next;
            // The distinct names of the run are moved to its front.
            NameEntry *distinct = run + 1;
            for (NameEntry *it = run + 1; it != next; ++it) {
                bool repeated = false;
                for (NameEntry *seen = run; seen != distinct && !repeated; ++seen)
                    repeated = sameName(p, *seen, *it);
                if (repeated) {
                    firstRepeat = qMin(firstRepeat, it->offset());
                    break;  // any later repeat of the run stands later
                }
                std::swap(*distinct++, *it);
            }
            run = next;
        }
    };
    // The object whose names start at `first` has closed (or the text ends).
    const auto closeObject = [&](int first) {
        const int count = names.size() - first;
        NameEntry *const own = names.data() + first;
        bool plain = count <= PairwiseObject;
        for (int k = 0; plain && k < count; ++k)
            plain = !own[k].escaped();
        if (count >= 2 && plain) {
            for (int k = 1; k < count; ++k) {
                for (int j = 0; j < k; ++j) {
                    if (sameName(p, own[j], own[k])) {
                        firstRepeat = qMin(firstRepeat, own[k].offset());
                        break;
                    }
                }
            }
        } else if (count >= 2) {
            for (int k = 0; k < count; ++k)
                own[k].hash = hashName(p, own[k]);
            bool agree = false;
            if (count <= SmallObject) {
                // A small table on the stack: the usual object costs one
                // probe per name.
                quint64 table[2 * SmallObject];
                int mask = 15;
                while (mask + 1 < 2 * count)
                    mask = 2 * mask + 1;
                std::memset(table, 0, sizeof(quint64) * size_t(mask + 1));
                for (int k = 0; k < count && !agree; ++k) {
                    const quint64 h = own[k].hash | 1;  // 0 marks a free slot
                    int slot = int(h >> 40) & mask;
                    while (table[slot] && table[slot] != h)
                        slot = (slot + 1) & mask;
                    agree = table[slot] == h;
                    table[slot] = h;
                }
            }
            if (agree || count > SmallObject)
                findRepeats(first);
        }
        names.cut(first);
    };
    const auto finish = [&] {
        while (depth > 0) {
            const Level &level = levels[--depth];
            if (level.object)
                closeObject(level.firstName);
        }
        if (firstRepeat == INT_MAX)
            return JsonScan::Clean;
        if (offset)
            *offset = firstRepeat;
        return JsonScan::Repeated;
    };
    // The parsed form grows by `bytes` at `at`: false once past the budget.
    const auto charge = [&](qint64 bytes, int at) {
        if (budget <= 0)
            return true;
        cost += bytes + ParsedValue * countCommas(p, gap, at);
        gap = at;
        if (cost <= budget)
            return true;
        if (offset)
            *offset = at;
        return false;
    };

    for (int i = findStructural(p, 0, end); i < end; i = findStructural(p, i, end)) {
        const char c = p[i];
        if (c == '"') {
            const int start = i;
            bool escaped;
            i = skipJsonString(p, end, i, &escaped);
            if (i < 0)
                return finish();  // no JSON from here on
            const qint64 length = i - 1 - (start + 1);
            if (depth == 0 || !levels[depth - 1].object) {
                if (!charge(ParsedString + 2 * length, start))
                    return JsonScan::TooLarge;
                gap = i;
                continue;
            }
            int next = i;
            while (next < end && (p[next] == ' ' || p[next] == '\t' || p[next] == '\n' || p[next] == '\r'))
                ++next;
            const bool name = next < end && p[next] == ':';
            if (!charge((name ? ParsedName : ParsedString) + 2 * length, start))
                return JsonScan::TooLarge;
            gap = i;
            if (!name)
                continue;
            const NameEntry entry{0, quint32(start + 1), quint32(length) << 1 | quint32(escaped)};
            // The last few names of its object, as they are written: a
            // repeat among them is where the text first repeats a name
            // (earlier repeats of objects still open are found as they
            // close, now).
            const int own = levels[depth - 1].firstName;
            if (!escaped) {
                NameEntry *const all = names.data();
                for (int k = names.size() - 1; k >= qMax(own, names.size() - RecentNames); --k) {
                    if (!all[k].escaped() && sameName(p, all[k], entry)) {
                        firstRepeat = qMin(firstRepeat, entry.offset());
                        return finish();
                    }
                }
            }
            names.push(entry);
            continue;
        }
        if (c == '{' || c == '[') {
            if (depth == JsonNestingLimit) {
                // A repeat before this point is still the first fault.
                if (finish() == JsonScan::Repeated)
                    return JsonScan::Repeated;
                if (offset)
                    *offset = i + 1;  // where Qt's parser gives up
                return JsonScan::TooDeep;
            }
            if (!charge(ParsedContainer, i))
                return JsonScan::TooLarge;
            levels[depth++] = Level{names.size(), c == '{'};
        } else if (c == '}' || c == ']') {
            if (!charge(0, i))
                return JsonScan::TooLarge;
            if (depth == 0)
                return finish();
            const Level &level = levels[--depth];
            if (level.object)
                closeObject(level.firstName);
        }
        ++i;
    }
    return finish();
}

// The commas of a text whose only container is one object (one '{' and
// no '['); -1 for any other text.  Such a text may go to Qt's parser before
// the check for repeated names: its values are no arrays or objects, so a
// repeated name has nothing for the parser to leak.  And it has one comma
// between members and others only inside strings: once parsed, an object
// of one member more than the text's commas repeats no name.
int flatObjectCommas(const char *p, int end)
{
    // memchr() looks at whole words, more than a loop here would.
    const char *const last = p + end;
    if (std::memchr(p, '[', size_t(end)))
        return -1;
    const char *const brace = static_cast<const char *>(std::memchr(p, '{', size_t(end)));
    if (!brace || std::memchr(brace + 1, '{', size_t(last - brace - 1)))
        return -1;
    int commas = 0;
    for (const char *c = p; (c = static_cast<const char *>(std::memchr(c, ',', size_t(last - c)))); ++c)
        ++commas;
    return commas;
}

// Texts up to this size that are one flat object go to Qt's parser before
// the check (see parseJson()): whatever they hold, Qt's parse of them is
// small.
constexpr int FlatParseFirst = 64 * 1024;
// What a parse may hold beyond twice its text (see parsedJsonLimit()).
constexpr qint64 ParsedJsonAllowance = qint64(32) * 1024 * 1024;
// Below this size no text can pass that limit, whatever its shape (at most
// 48 bytes per byte, for "[[],[],..."): it is not estimated.
constexpr int EstimateFrom = 512 * 1024;

} // namespace

quint64 hashBytes(const char *p, int size)
{
    static const quint64 seed = QRandomGenerator::system()->generate64();
    constexpr quint64 Mix = 0x9e3779b97f4a7c15ull;
    quint64 h = seed ^ quint64(size);
    for (; size >= 8; p += 8, size -= 8) {
        quint64 w;
        std::memcpy(&w, p, 8);
        h = (h ^ w) * Mix;
        h ^= h >> 29;
    }
    quint64 w = 0;
    std::memcpy(&w, p, size_t(size));
    h = (h ^ w) * Mix;
    return h ^ (h >> 32);
}

bool repeatsMemberName(const QByteArray &text, int *offset)
{
    int at = -1;
    if (scanJson(text, &at) != JsonScan::Repeated)
        return false;
    if (offset)
        *offset = at;
    return true;
}

qint64 parsedJsonLimit(qint64 textSize) { return 2 * textSize + ParsedJsonAllowance; }

QJsonDocument parseJson(const QByteArray &text, QJsonParseError *error)
{
    // No JSON text holds a NUL byte (inside a string it must be escaped),
    // but Qt's parser takes one in a name and then compares names only up
    // to it: "a\0x" and "a\0y" count as one repeated name, with the same
    // leak.
    // (memchr: QByteArray::indexOf looks at one byte at a time.)
    const char *nul = static_cast<const char *>(std::memchr(text.constData(), 0, size_t(text.size())));
    int at = nul ? int(nul - text.constData()) : -1;
    QJsonParseError::ParseError refusal = QJsonParseError::IllegalValue;
    // Most commands are one short object of plain members: for those (and
    // only those, which Qt's parser cannot leak from) Qt parses first and
    // the count of members settles that no name is repeated, without the
    // walk over the names.  Any doubt (a parse that failed, or fewer members
    // than the commas allow) takes the walk, which decides.  A long text is
    // walked first, so that no parse of it is held while it is walked.
    QJsonParseError parsed;
    QJsonDocument doc;
    bool haveParsed = false;
    if (at < 0 && text.size() <= FlatParseFirst) {
        const int commas = flatObjectCommas(text.constData(), text.size());
        if (commas >= 0) {
            doc = QJsonDocument::fromJson(text, &parsed);
            haveParsed = true;
            if (parsed.error == QJsonParseError::NoError && doc.object().size() == commas + 1) {
                if (error)
                    *error = parsed;
                return doc;
            }
        }
    }
    if (at < 0) {
        const qint64 budget = text.size() >= EstimateFrom ? parsedJsonLimit(text.size()) : 0;
        switch (scanJson(text, &at, budget)) {
        case JsonScan::Clean:
            at = -1;
            break;
        case JsonScan::Repeated:
            break;
        case JsonScan::TooDeep:
            refusal = QJsonParseError::DeepNesting;
            break;
        case JsonScan::TooLarge:
            refusal = QJsonParseError::DocumentTooLarge;
            break;
        }
    }
    if (at >= 0) {
        if (error) {
            error->error = refusal;
            error->offset = at;
        }
        return QJsonDocument();
    }
    if (haveParsed) {
        if (error)
            *error = parsed;
        return doc;
    }
    return QJsonDocument::fromJson(text, error);
}

bool toJsonObject(QJsonObject &out, const QString &text)
{
    QJsonParseError error;
    const QJsonDocument doc = parseJson(text.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return false;
    out = doc.object();
    return true;
}

QString capacitySize(qint64 bytes)
{
    static const struct { qint64 limit; double unit; const char *name; } units[] = {
        {Q_INT64_C(1) << 20, 1024.0, " KB"},
        {Q_INT64_C(1) << 30, 1048576.0, " MB"},
        {Q_INT64_C(1) << 40, 1073741824.0, " GB"},
    };
    if (bytes < 1024)
        return QString::number(bytes) + QLatin1String(" B");
    double quotient = static_cast<double>(bytes) / 1099511627776.0;
    const char *name = " TB";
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
    for (const auto &u : units) {
        if (text.endsWith(QLatin1String(u.suffix))) {
            const QString number = text.left(text.length() - static_cast<int>(std::strlen(u.suffix)));
            return saturate<qint64>(number.toDouble() * u.factor);
        }
    }
    if (text.endsWith(QLatin1Char('b'))) {
        const quint64 v = text.left(text.length() - 1).toULongLong(nullptr, 10);
        return v > static_cast<quint64>(std::numeric_limits<qint64>::max()) ? std::numeric_limits<qint64>::max()
                                                                            : static_cast<qint64>(v);
    }
    return text.toLongLong(nullptr, 10);
}

QString adjustCapacity(const QString &text) { return capacitySize(asCapacity(text)); }

QStringList toLines(const QByteArray &text)
{
    const int nul = text.indexOf('\0');
    QStringList lines;
    for (QString line : QString::fromUtf8(nul < 0 ? text : text.left(nul)).split(QLatin1Char('\n'))) {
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
    writeOut(text.isEmpty() ? QStringLiteral("~~ ~~ ~~") : text + QStringLiteral(" = "));
}

QMutex &PRINTMUTEX()
{
    static QMutex PRINT_MUTEX;
    return PRINT_MUTEX;
}
