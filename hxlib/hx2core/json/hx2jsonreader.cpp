#include "hx2jsonreader.h"

#include "hx2json.h"
#include "hx2utils.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QtAlgorithms>
#include <QtEndian>

#include <cstring>
#include <vector>

namespace {

// Deeper texts are left to parseJson().
constexpr int MaxDepth = 64;
// Objects with more members than this are left to parseJson() too: the
// check for repeated names keeps a table on the stack.
constexpr int MaxMembers = 1024;
// Integers with more digits might not be whole in a double.
constexpr int MaxDigits = 15;

struct Token
{
    int start;   // strings: after the opening quote; others: the first byte
    int end;     // strings: at the closing quote; others: after the last byte
    int next;    // the token after this value and everything in it
    quint8 kind; // HX2JsonReader::Kind
    bool escaped;
    bool last;   // the last element or member value of its container
};

constexpr quint64 ones = 0x0101010101010101ull;
constexpr quint64 highs = 0x8080808080808080ull;

inline quint64 zeroBytes(quint64 w) { return (w - ones) & ~w & highs; }

// The bytes of eight (read little-endian) that end or escape a string, are
// control bytes or are no ASCII, each marked by its high bit.  Marks above
// the first may be false; the first is not.
inline quint64 stringStops(quint64 w)
{
    return zeroBytes(w ^ (ones * '"')) | zeroBytes(w ^ (ones * '\\')) | ((w - ones * 0x20) & ~w & highs) | (w & highs);
}

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

int hex4(const char *p)
{
    int v = 0;
    for (int k = 0; k < 4; ++k) {
        const int h = hexDigit(p[k]);
        if (h < 0)
            return -1;
        v = v << 4 | h;
    }
    return v;
}

} // namespace

class HX2JsonReaderPrivate
{
public:
    QByteArray text;
    const char *p = nullptr;
    int n = 0;
    std::vector<Token> tokens;
    // The last object closed at each depth: an object whose names are those
    // of the one before it at its depth, byte for byte, repeats none.
    int previous[MaxDepth + 1];

    // A template for building objects: the object whose names it holds,
    // the names with null values, and where each member's name sits.
    mutable int shapeOf = -1;
    mutable QJsonObject shape;
    mutable std::vector<int> places;

    int space(int i) const
    {
        if (i < n && uchar(p[i]) > ' ')
            return i;
        for (;;) {
            // Indentation is runs of blanks: eight at a time, up to the
            // first byte that is not one.
            while (i + 8 <= n) {
                quint64 w;
                std::memcpy(&w, p + i, 8);
                const quint64 x = qFromLittleEndian(w) ^ (ones * ' ');
                const quint64 other = (((x & ~highs) + ~highs) | x) & highs;
                if (other) {
                    i += qCountTrailingZeroBits(other) / 8;
                    break;
                }
                i += 8;
            }
            if (i >= n || !(p[i] == ' ' || p[i] == '\n' || p[i] == '\t' || p[i] == '\r'))
                return i;
            ++i;
        }
    }

    // A string from the quote at i; the index after its closing quote, or
    // -1 when it is not plain.
    int string(int i, bool name)
    {
        Token t{i + 1, 0, 0, HX2JsonReader::String, false, false};
        ++i;
        for (;;) {
            while (i + 8 <= n) {
                quint64 w;
                std::memcpy(&w, p + i, 8);
                const quint64 stops = stringStops(qFromLittleEndian(w));
                if (stops) {
                    i += qCountTrailingZeroBits(stops) / 8;
                    break;
                }
                i += 8;
            }
            if (i >= n)
                return -1;
            const uchar c = uchar(p[i]);
            if (c == '"')
                break;
            if (c < 0x20 || c >= 0x80)
                return -1;
            if (c != '\\') {
                ++i;
                continue;
            }
            if (name || i + 1 >= n)
                return -1;
            t.escaped = true;
            const char e = p[i + 1];
            if (e == 'u') {
                if (i + 6 > n)
                    return -1;
                const int u = hex4(p + i + 2);
                if (u < 0 || (u >= 0xdc00 && u < 0xe000))
                    return -1;
                i += 6;
                if (u >= 0xd800 && u < 0xdc00) {
                    // Only a whole pair.
                    if (i + 6 > n || p[i] != '\\' || p[i + 1] != 'u')
                        return -1;
                    const int low = hex4(p + i + 2);
                    if (low < 0xdc00 || low >= 0xe000)
                        return -1;
                    i += 6;
                }
            } else if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
                i += 2;
            } else {
                return -1;
            }
        }
        t.end = i;
        t.next = int(tokens.size()) + 1;
        tokens.push_back(t);
        return i + 1;
    }

    int number(int i)
    {
        const int start = i;
        if (i < n && p[i] == '-')
            ++i;
        const int digits = i;
        if (i < n && p[i] == '0') {
            ++i;
        } else {
            while (i < n && p[i] >= '0' && p[i] <= '9')
                ++i;
        }
        if (i == digits || i - digits > MaxDigits || i >= n)
            return -1;
        // Fractions, exponents, "-0" and leading zeros are left to Qt.
        if (p[i] == '.' || p[i] == 'e' || p[i] == 'E' || (p[i] >= '0' && p[i] <= '9') || (p[digits] == '0' && digits > start))
            return -1;
        tokens.push_back(Token{start, i, int(tokens.size()) + 1, HX2JsonReader::Number, false, false});
        return i;
    }

    int literal(int i, const char *word, int length, HX2JsonReader::Kind kind)
    {
        if (n - i < length || std::memcmp(p + i, word, size_t(length)) != 0)
            return -1;
        tokens.push_back(Token{i, i + length, int(tokens.size()) + 1, quint8(kind), false, false});
        return i + length;
    }

    // The value at i (no space before it); the index after it, or -1.
    int value(int i, int depth)
    {
        if (i >= n)
            return -1;
        switch (p[i]) {
        case '{':
        case '[':
            return container(i, depth + 1);
        case '"':
            return string(i, false);
        case 't':
            return literal(i, "true", 4, HX2JsonReader::True);
        case 'f':
            return literal(i, "false", 5, HX2JsonReader::False);
        case 'n':
            return literal(i, "null", 4, HX2JsonReader::Null);
        default:
            return number(i);
        }
    }

    int container(int i, int depth)
    {
        if (depth > MaxDepth)
            return -1;
        const bool object = p[i] == '{';
        const char close = object ? '}' : ']';
        const int self = int(tokens.size());
        tokens.push_back(Token{i, 0, 0, quint8(object ? HX2JsonReader::Object : HX2JsonReader::Array), false, false});
        int lastValue = -1;
        int count = 0;
        i = space(i + 1);
        if (i < n && p[i] == close) {
            ++i;
        } else {
            for (;;) {
                if (object) {
                    if (i >= n || p[i] != '"')
                        return -1;
                    i = string(i, true);
                    if (i < 0)
                        return -1;
                    i = space(i);
                    if (i >= n || p[i] != ':')
                        return -1;
                    i = space(i + 1);
                }
                lastValue = int(tokens.size());
                i = value(i, depth);
                if (i < 0)
                    return -1;
                ++count;
                i = space(i);
                if (i >= n)
                    return -1;
                if (p[i] == close) {
                    ++i;
                    break;
                }
                if (p[i] != ',')
                    return -1;
                i = space(i + 1);
            }
        }
        if (lastValue >= 0)
            tokens[size_t(lastValue)].last = true;
        Token &t = tokens[size_t(self)];
        t.end = i;
        t.next = int(tokens.size());
        if (object) {
            if (count > MaxMembers || (count > 1 && !namesDiffer(self, count, depth)))
                return -1;
            previous[depth] = self;
        }
        return i;
    }

    bool sameName(int a, int b) const
    {
        const Token &x = tokens[size_t(a)];
        const Token &y = tokens[size_t(b)];
        return x.end - x.start == y.end - y.start && std::memcmp(p + x.start, p + y.start, size_t(x.end - x.start)) == 0;
    }

    // Whether the object's names are the same, in the same order, as those
    // of another.
    bool sameNames(int object, int other) const
    {
        int a = object + 1;
        int b = other + 1;
        const int aEnd = tokens[size_t(object)].next;
        const int bEnd = tokens[size_t(other)].next;
        while (a < aEnd && b < bEnd) {
            if (!sameName(a, b))
                return false;
            a = tokens[size_t(a + 1)].next;
            b = tokens[size_t(b + 1)].next;
        }
        return a == aEnd && b == bEnd;
    }

    // Whether no name of the object is repeated (names hold no escapes, so
    // equal names are equal bytes).
    bool namesDiffer(int object, int count, int depth) const
    {
        const int other = previous[depth];
        if (other >= 0 && sameNames(object, other))
            return true;
        int names[MaxMembers];
        int m = 0;
        for (int k = object + 1; k < tokens[size_t(object)].next; k = tokens[size_t(k + 1)].next)
            names[m++] = k;
        Q_ASSERT(m == count);
        if (m <= 16) {
            for (int a = 1; a < m; ++a) {
                for (int b = 0; b < a; ++b) {
                    if (sameName(names[a], names[b]))
                        return false;
                }
            }
            return true;
        }
        struct Slot
        {
            quint64 hash;
            int name;
        };
        Slot table[2 * MaxMembers];
        int mask = 31;
        while (mask + 1 < 2 * m)
            mask = 2 * mask + 1;
        for (int s = 0; s <= mask; ++s)
            table[s].name = -1;
        for (int k = 0; k < m; ++k) {
            const Token &t = tokens[size_t(names[k])];
            const quint64 h = hashBytes(p + t.start, t.end - t.start);
            int s = int(h) & mask;
            while (table[s].name >= 0) {
                if (table[s].hash == h && sameName(table[s].name, names[k]))
                    return false;
                s = (s + 1) & mask;
            }
            table[s] = Slot{h, names[k]};
        }
        return true;
    }

    QString decoded(const Token &t) const
    {
        if (!t.escaped)
            return QString::fromLatin1(p + t.start, t.end - t.start);
        QString s;
        s.reserve(t.end - t.start);
        for (int i = t.start; i < t.end;) {
            const char c = p[i];
            if (c != '\\') {
                s.append(QLatin1Char(c));
                ++i;
                continue;
            }
            const char e = p[i + 1];
            i += 2;
            switch (e) {
            case 'b': s.append(QLatin1Char('\b')); break;
            case 'f': s.append(QLatin1Char('\f')); break;
            case 'n': s.append(QLatin1Char('\n')); break;
            case 'r': s.append(QLatin1Char('\r')); break;
            case 't': s.append(QLatin1Char('\t')); break;
            case 'u':
                s.append(QChar(ushort(hex4(p + i))));
                i += 4;
                break;
            default: s.append(QLatin1Char(e)); break;
            }
        }
        return s;
    }

    QJsonValue make(int ref) const
    {
        const Token &t = tokens[size_t(ref)];
        switch (t.kind) {
        case HX2JsonReader::Null:
            return QJsonValue();
        case HX2JsonReader::False:
            return QJsonValue(false);
        case HX2JsonReader::True:
            return QJsonValue(true);
        case HX2JsonReader::Number: {
            qint64 v = 0;
            const bool negative = p[t.start] == '-';
            for (int i = t.start + (negative ? 1 : 0); i < t.end; ++i)
                v = v * 10 + (p[i] - '0');
            return QJsonValue(negative ? -v : v);
        }
        case HX2JsonReader::String:
            return QJsonValue(decoded(t));
        case HX2JsonReader::Array: {
            QJsonArray a;
            for (int k = ref + 1; k < t.next; k = tokens[size_t(k)].next)
                a.append(make(k));
            return a;
        }
        default:
            return makeObject(ref);
        }
    }

    // Objects of one shape follow each other in tool output: the names are
    // placed once per shape and each object is a copy filled in place.
    QJsonObject makeObject(int ref) const
    {
        const Token &t = tokens[size_t(ref)];
        if (shapeOf < 0 || !sameNames(ref, shapeOf)) {
            shapeOf = -1;
            shape = QJsonObject();
            places.clear();
            for (int k = ref + 1; k < t.next; k = tokens[size_t(k + 1)].next)
                shape.insert(decoded(tokens[size_t(k)]), QJsonValue());
            for (int k = ref + 1; k < t.next; k = tokens[size_t(k + 1)].next) {
                const Token &name = tokens[size_t(k)];
                const QLatin1String key(p + name.start, name.end - name.start);
                places.push_back(int(std::distance(shape.constBegin(), shape.constFind(key))));
            }
            shapeOf = ref;
        }
        QJsonObject o = shape;
        // A member that is an object itself may take the template over for
        // its own shape: the places are then kept aside.
        bool nested = false;
        for (int k = ref + 1; k < t.next && !nested; k = tokens[size_t(k + 1)].next)
            nested = tokens[size_t(k + 1)].kind == HX2JsonReader::Object || tokens[size_t(k + 1)].kind == HX2JsonReader::Array;
        std::vector<int> kept;
        if (nested)
            kept = places;
        const std::vector<int> &place = nested ? kept : places;
        const QJsonObject::iterator first = o.begin();
        size_t m = 0;
        for (int k = ref + 1; k < t.next; k = tokens[size_t(k + 1)].next, ++m) {
            if (tokens[size_t(k + 1)].kind != HX2JsonReader::Null)
                (first + place[m]).value() = make(k + 1);
        }
        return o;
    }
};

HX2JsonReader::HX2JsonReader() : d(std::make_unique<HX2JsonReaderPrivate>()) {}

HX2JsonReader::~HX2JsonReader() = default;

bool HX2JsonReader::read(const QByteArray &text)
{
    d->text = text;
    d->p = d->text.constData();
    d->n = d->text.size();
    d->tokens.clear();
    d->tokens.reserve(size_t(d->n / 16 + 16));
    d->shapeOf = -1;
    for (int &o : d->previous)
        o = -1;
    int i = d->space(0);
    bool ok = i < d->n && d->p[i] == '{';
    if (ok) {
        i = d->container(i, 1);
        ok = i >= 0 && d->space(i) == d->n;
    }
    if (!ok) {
        d->tokens.clear();
        d->text.clear();
    }
    return ok;
}

HX2JsonReader::Ref HX2JsonReader::root() const { return d->tokens.empty() ? -1 : 0; }

HX2JsonReader::Kind HX2JsonReader::kind(Ref value) const
{
    return value < 0 ? Missing : Kind(d->tokens[size_t(value)].kind);
}

HX2JsonReader::Ref HX2JsonReader::member(Ref object, QLatin1String name) const
{
    Ref out = -1;
    members(object, &name, 1, &out);
    return out;
}

void HX2JsonReader::members(Ref object, const QLatin1String *names, int count, Ref *out) const
{
    for (int k = 0; k < count; ++k)
        out[k] = -1;
    if (kind(object) != Object)
        return;
    const char *p = d->p;
    const int end = d->tokens[size_t(object)].next;
    for (int k = object + 1; k < end; k = d->tokens[size_t(k + 1)].next) {
        const Token &t = d->tokens[size_t(k)];
        const int length = t.end - t.start;
        for (int w = 0; w < count; ++w) {
            if (names[w].size() == length && std::memcmp(names[w].data(), p + t.start, size_t(length)) == 0) {
                out[w] = k + 1;
                break;
            }
        }
    }
}

HX2JsonReader::Ref HX2JsonReader::first(Ref array) const
{
    if (kind(array) != Array)
        return -1;
    return d->tokens[size_t(array)].next > array + 1 ? array + 1 : -1;
}

HX2JsonReader::Ref HX2JsonReader::next(Ref element) const
{
    const Token &t = d->tokens[size_t(element)];
    return t.last ? -1 : t.next;
}

QJsonValue HX2JsonReader::value(Ref value) const
{
    return value < 0 ? QJsonValue(QJsonValue::Undefined) : d->make(value);
}

QString HX2JsonReader::string(Ref value) const
{
    return kind(value) == String ? d->decoded(d->tokens[size_t(value)]) : QString();
}
