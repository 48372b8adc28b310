#ifndef HX2JSONWRITER_H
#define HX2JSONWRITER_H

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

// The compact JSON text of an object, byte for byte what
// QJsonDocument::toJson(QJsonDocument::Compact) makes of it, written straight
// into one buffer: Qt's writer builds a byte array for every key and string
// and formats every number through its locale code, a cost on every reply
// the channel sends.  Defined here whole so that the frame writer
// (HX2RpcPacket) inlines it.
class HX2JsonWriter
{
public:
    HX2JsonWriter() = default;
    // Writes into `storage`, using the room it already has.
    explicit HX2JsonWriter(QByteArray &&storage) : m_out(std::move(storage))
    {
        if (m_out.capacity() > 0) {
            m_out.resize(m_out.capacity());
            m_at = m_out.data();
            m_end = m_at + m_out.size();
        }
    }

    QByteArray take()
    {
        m_out.resize(m_at ? int(m_at - m_out.constData()) : 0);
        return std::move(m_out);
    }

    // Leaves n bytes for the caller to fill.
    void skip(size_t n)
    {
        reserve(n);
        m_at += n;
    }

    // A reply: an object whose members are all among the few that replies
    // carry at the top ("err", "errmsg", "results") is written without
    // making a string of each name, which is all iteration offers.
    void reply(const QJsonObject &o)
    {
        // In Qt's order of an object's names, which is theirs.
        static const QLatin1String names[] = {QLatin1String("err"), QLatin1String("errmsg"),
                                              QLatin1String("results")};
        constexpr int Count = int(sizeof names / sizeof *names);
        const int size = o.size();
        if (size == 0 || size > Count) {
            object(o);
            return;
        }
        // (constEnd() asks the object its size each time.)
        const QJsonObject::const_iterator end = o.constEnd();
        QJsonObject::const_iterator found[Count];
        int present = 0;
        // Each lookup costs a search of the object: none once every member
        // is placed (an error reply is "err" alone).
        for (int k = 0; k < Count; ++k) {
            found[k] = present < size ? o.constFind(names[k]) : end;
            present += found[k] != end;
        }
        if (present != size) {
            object(o);
            return;
        }
        put('{');
        bool first = true;
        for (int k = 0; k < Count; ++k) {
            if (found[k] == end)
                continue;
            if (!first)
                put(',');
            first = false;
            put('"');
            put(names[k].data(), size_t(names[k].size()));
            put("\":", 2);
            value(found[k].value());
        }
        put('}');
    }

    void object(const QJsonObject &o)
    {
        put('{');
        bool first = true;
        for (auto it = o.constBegin(), end = o.constEnd(); it != end; ++it) {
            if (!first)
                put(',');
            first = false;
            string(it.key());
            put(':');
            value(it.value());
        }
        put('}');
    }

private:
    void value(const QJsonValue &v)
    {
        switch (v.type()) {
        case QJsonValue::Bool:
            v.toBool() ? put("true", 4) : put("false", 5);
            break;
        case QJsonValue::Double:
            number(v.toDouble());
            break;
        case QJsonValue::String:
            string(v.toString());
            break;
        case QJsonValue::Array: {
            put('[');
            const QJsonArray a = v.toArray();
            bool first = true;
            for (const QJsonValue &e : a) {
                if (!first)
                    put(',');
                first = false;
                value(e);
            }
            put(']');
            break;
        }
        case QJsonValue::Object:
            object(v.toObject());
            break;
        default:
            put("null", 4);
            break;
        }
    }

    // Qt writes every number through its double: integral values up to
    // 2^64 in 'f' form, the others in 'g' form, both with the fewest digits
    // that read back the same; not finite ones as null.  An integral value
    // below 2^53 has exactly its own digits, written here directly.
    void number(double d)
    {
        if (!std::isfinite(d)) {
            put("null", 4);
            return;
        }
        const double magnitude = std::fabs(d);
        if (magnitude < 9007199254740992.0 && std::trunc(d) == d) {
            char digits[24];
            const std::to_chars_result r = std::to_chars(digits, digits + sizeof digits, qint64(d));
            put(digits, size_t(r.ptr - digits));
            return;
        }
        const bool integral = magnitude < 18446744073709551616.0 && std::trunc(magnitude) == magnitude;
        const QByteArray text = QByteArray::number(d, integral ? 'f' : 'g', QLocale::FloatingPointShortest);
        put(text.constData(), size_t(text.size()));
    }

    static char hexDigit(uint u) { return char(u < 10 ? '0' + u : 'a' + u - 10); }

    // A string in quotes: ", \ and control characters escaped as Qt escapes
    // them, everything else as UTF-8, and a surrogate without its partner as
    // \uXXXX.
    void string(const QString &s)
    {
        const ushort *src = s.utf16();
        const ushort *const end = src + s.size();
        reserve(size_t(s.size()) * 3 + 2);
        *m_at++ = '"';
        while (src != end) {
            if (m_end - m_at < 8)
                reserve(size_t(end - src) * 3 + 8);
            const uint u = *src++;
            if (u >= 0x20 && u < 0x80 && u != '"' && u != '\\') {
                *m_at++ = char(u);
            } else if (u < 0x80) {
                *m_at++ = '\\';
                switch (u) {
                case '"': *m_at++ = '"'; break;
                case '\\': *m_at++ = '\\'; break;
                case '\b': *m_at++ = 'b'; break;
                case '\f': *m_at++ = 'f'; break;
                case '\n': *m_at++ = 'n'; break;
                case '\r': *m_at++ = 'r'; break;
                case '\t': *m_at++ = 't'; break;
                default:
                    *m_at++ = 'u';
                    *m_at++ = '0';
                    *m_at++ = '0';
                    *m_at++ = hexDigit(u >> 4);
                    *m_at++ = hexDigit(u & 0xf);
                }
            } else if (u < 0x800) {
                *m_at++ = char(0xc0 | (u >> 6));
                *m_at++ = char(0x80 | (u & 0x3f));
            } else if (!QChar::isSurrogate(u)) {
                *m_at++ = char(0xe0 | (u >> 12));
                *m_at++ = char(0x80 | ((u >> 6) & 0x3f));
                *m_at++ = char(0x80 | (u & 0x3f));
            } else if (QChar::isHighSurrogate(u) && src != end && QChar::isLowSurrogate(*src)) {
                const uint c = QChar::surrogateToUcs4(ushort(u), *src++);
                *m_at++ = char(0xf0 | (c >> 18));
                *m_at++ = char(0x80 | ((c >> 12) & 0x3f));
                *m_at++ = char(0x80 | ((c >> 6) & 0x3f));
                *m_at++ = char(0x80 | (c & 0x3f));
            } else {
                *m_at++ = '\\';
                *m_at++ = 'u';
                *m_at++ = hexDigit((u >> 12) & 0xf);
                *m_at++ = hexDigit((u >> 8) & 0xf);
                *m_at++ = hexDigit((u >> 4) & 0xf);
                *m_at++ = hexDigit(u & 0xf);
            }
        }
        *m_at++ = '"';
    }

    void put(char c)
    {
        if (m_at == m_end)
            reserve(1);
        *m_at++ = c;
    }
    void put(const char *bytes, size_t n)
    {
        if (size_t(m_end - m_at) < n)
            reserve(n);
        std::memcpy(m_at, bytes, n);
        m_at += n;
    }
    // Room for n more bytes at m_at.
    void reserve(size_t n)
    {
        if (size_t(m_end - m_at) >= n)
            return;
        const size_t used = m_at ? size_t(m_at - m_out.constData()) : 0;
        size_t size = std::max<size_t>(64, size_t(m_out.size()) * 2);
        while (size < used + n)
            size *= 2;
        m_out.resize(int(size));
        m_at = m_out.data() + used;
        m_end = m_out.data() + m_out.size();
    }

    QByteArray m_out;
    char *m_at = nullptr;
    char *m_end = nullptr;
};

#endif
