#include "hx2logformatter.h"

#include "hx2logger.h"
#include "hx2utils.h"

#include <QMetaEnum>

#include <charconv>
#include <cstring>
#include <memory>
#include <mutex>
#include <time.h>

namespace {

// A line's bytes while they are put together: on the stack up to 256 bytes
// (nearly every line), on the heap beyond.
class LineBuffer
{
public:
    LineBuffer() = default;
    LineBuffer(const LineBuffer &) = delete;
    LineBuffer &operator=(const LineBuffer &) = delete;

    void append(const char *bytes, size_t n)
    {
        reserve(n);
        memcpy(m_data + m_size, bytes, n);
        m_size += n;
    }
    void append(char c)
    {
        reserve(1);
        m_data[m_size++] = c;
    }
    template <typename Int>
    void appendNumber(Int value, int base = 10, bool upper = false)
    {
        char digits[72];
        const std::to_chars_result r = std::to_chars(digits, digits + sizeof digits, value, base);
        if (upper) {
            for (char *c = digits; c < r.ptr; ++c) {
                if (*c >= 'a' && *c <= 'z')
                    *c = char(*c - 'a' + 'A');
            }
        }
        append(digits, size_t(r.ptr - digits));
    }
    // Room for n more bytes, counted as written: the caller fills them.
    char *grow(size_t n)
    {
        reserve(n);
        char *at = m_data + m_size;
        m_size += n;
        return at;
    }
    const char *data() const { return m_data; }
    size_t size() const { return m_size; }

private:
    void reserve(size_t more)
    {
        if (m_size + more <= m_capacity)
            return;
        size_t capacity = m_capacity * 2;
        while (capacity < m_size + more)
            capacity *= 2;
        std::unique_ptr<char[]> grown(new char[capacity]);
        memcpy(grown.get(), m_data, m_size);
        m_heap = std::move(grown);
        m_data = m_heap.get();
        m_capacity = capacity;
    }

    char m_inline[256];
    char *m_data = m_inline;
    size_t m_size = 0;
    size_t m_capacity = sizeof m_inline;
    std::unique_ptr<char[]> m_heap;
};

// True when the n bytes are all ASCII; eight at a time.
bool isAscii(const char *bytes, size_t n)
{
    quint64 seen = 0;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        quint64 word;
        memcpy(&word, bytes + i, 8);
        seen |= word;
    }
    for (; i < n; ++i)
        seen |= uchar(bytes[i]);
    return (seen & 0x8080808080808080ull) == 0;
}

bool appendAscii(LineBuffer &out, const QString &word)
{
    const QChar *u = word.constData();
    const size_t n = size_t(word.size());
    char *to = out.grow(n);
    ushort seen = 0;
    for (size_t i = 0; i < n; ++i) {
        seen |= u[i].unicode();
        to[i] = char(u[i].unicode());
    }
    return seen < 0x80;
}

// The text of `format` and its arguments as QString::vasprintf gives it,
// put straight into bytes, for the formats and arguments that log lines
// nearly always use: plain ASCII text, %% and the conversions d, i, u, x, X
// (with no length, l, ll or z) and s (an ASCII text or a null pointer, which
// adds nothing), without flags, field width or precision.  False as soon as
// anything else comes up; the caller then formats the line with
// QString::vasprintf itself, from its own copy of the arguments.
bool appendFormatted(LineBuffer &out, const char *format, va_list args)
{
    const char *c = format;
    while (*c) {
        if (*c != '%') {
            const char *run = c;
            c = strchrnul(c, '%');
            if (!isAscii(run, size_t(c - run)))
                return false;
            out.append(run, size_t(c - run));
            continue;
        }
        ++c;
        if (*c == '\0' || *c == '%') { // a lone % at the end stays a %
            out.append('%');
            if (*c)
                ++c;
            continue;
        }
        enum { None, Long, LongLong, Size } length = None;
        if (*c == 'l') {
            ++c;
            length = Long;
            if (*c == 'l') {
                ++c;
                length = LongLong;
            }
        } else if (*c == 'z') {
            ++c;
            length = Size;
        }
        switch (*c) {
        case 'd':
        case 'i': {
            qint64 v = 0;
            switch (length) {
            case None: v = va_arg(args, int); break;
            case Long: v = va_arg(args, long); break;
            case LongLong: v = va_arg(args, qint64); break;
            case Size: v = qint64(va_arg(args, size_t)); break;
            }
            out.appendNumber(v);
            break;
        }
        case 'u':
        case 'x':
        case 'X': {
            quint64 v = 0;
            switch (length) {
            case None: v = va_arg(args, uint); break;
            case Long: v = va_arg(args, ulong); break;
            case LongLong: v = va_arg(args, quint64); break;
            case Size: v = va_arg(args, size_t); break;
            }
            out.appendNumber(v, *c == 'u' ? 10 : 16, *c == 'X');
            break;
        }
        case 's': {
            if (length != None)
                return false;
            const char *text = va_arg(args, const char *);
            if (!text)
                break;
            const size_t n = strlen(text);
            if (!isAscii(text, n))
                return false;
            out.append(text, n);
            break;
        }
        default:
            return false;
        }
        ++c;
    }
    return true;
}

// The same line as HX2LogFormatter::formatLine() with the text of
// QString::vasprintf, when it is plain ASCII and appendFormatted() can make
// it: then its bytes are its UTF-8 and its Latin-1 text alike.  `start` is
// where the line begins once leading blanks are trimmed.
bool formatAsciiLine(LineBuffer &out, size_t &start, int level, const QString &word1, const QString &word2, int line,
                     const char *format, va_list args)
{
    const QLatin1String stamp = HX2LogFormatter::timeStamp();
    out.append(stamp.data(), size_t(stamp.size()));
    const QLatin1String key = HX2LogFormatter::levelKey(level);
    out.append(key.data(), size_t(key.size()));
    if (!word1.isEmpty()) {
        out.append(' ');
        if (!appendAscii(out, word1))
            return false;
    }
    if (!word2.isEmpty()) {
        out.append(' ');
        if (!appendAscii(out, word2))
            return false;
    }
    if (line > 0) {
        out.append(" #", 2);
        out.appendNumber(line);
    }
    out.append(' ');
    if (!appendFormatted(out, format, args))
        return false;
    start = 0;
    while (start < out.size() && isAsciiSpace(out.data()[start]))
        ++start;
    return true;
}

// The line's length once trailing blanks are trimmed.
size_t trimmedEnd(const LineBuffer &out, size_t start)
{
    size_t end = out.size();
    while (end > start && isAsciiSpace(out.data()[end - 1]))
        --end;
    return end;
}

} // namespace

// Formatted once per second per thread.
QLatin1String HX2LogFormatter::timeStamp()
{
    thread_local time_t cachedSecond = -1;
    thread_local char text[32];
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    if (now.tv_sec != cachedSecond) {
        // glibc guards its time-zone state with a lock of its own that
        // ThreadSanitizer cannot see; one more lock, taken once a second per
        // thread, makes the ordering visible.
        static std::mutex zoneMutex;
        struct tm local;
        {
            std::lock_guard<std::mutex> lock(zoneMutex);
            tzset(); // follow a changed time zone, as QDateTime does
            localtime_r(&now.tv_sec, &local);
        }
        if (strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S ", &local) == 0)
            text[0] = '\0';
        cachedSecond = now.tv_sec;
    }
    return QLatin1String(text);
}

// Looked up in the enumeration once.
QLatin1String HX2LogFormatter::levelKey(int level)
{
    struct Keys
    {
        QLatin1String key[32];
        Keys()
        {
            const QMetaEnum levels = QMetaEnum::fromType<HX2Logger::LogLevel>();
            for (int v = 0; v < 32; ++v) {
                const char *k = levels.valueToKey(v);
                key[v] = k ? QLatin1String(k) : QLatin1String("");
            }
        }
    };
    static const Keys keys;
    if (level >= 0 && level < 32)
        return keys.key[level];
    const char *k = QMetaEnum::fromType<HX2Logger::LogLevel>().valueToKey(level);
    return k ? QLatin1String(k) : QLatin1String("");
}

QString HX2LogFormatter::formatLine(int level, const QString &word1, const QString &word2, int line, const QString &text)
{
    const QLatin1String stamp = timeStamp();
    const QLatin1String key = levelKey(level);
    QString out;
    out.reserve(stamp.size() + 16 + word1.size() + word2.size() + text.size());
    out.append(stamp);
    out.append(key);
    if (!word1.isEmpty()) {
        out.append(QLatin1Char(' '));
        out.append(word1);
    }
    if (!word2.isEmpty()) {
        out.append(QLatin1Char(' '));
        out.append(word2);
    }
    if (line > 0) {
        out.append(QLatin1String(" #"));
        out.append(QString::number(line));
    }
    out.append(QLatin1Char(' '));
    out.append(text);
    return out.trimmed();
}

void HX2LogFormatter::vformat(int level, const QString &word1, const QString &word2, int line, const char *format,
                              va_list args, QString *text, Sink sink, void *context)
{
    if (!format)
        format = "";
    // Nearly every line is plain ASCII made with the common conversions: it
    // is put together once, as bytes, and needs no conversion to UTF-8.
    // Its QString is made only for a caller that asks for it.
    LineBuffer bytes;
    size_t start = 0;
    va_list copy;
    va_copy(copy, args);
    const bool ascii = formatAsciiLine(bytes, start, level, word1, word2, line, format, copy);
    va_end(copy);
    if (ascii) {
        const size_t end = trimmedEnd(bytes, start);
        const char *first = bytes.data() + start;
        const int n = int(end - start);
        if (text)
            *text = QString::fromLatin1(first, n);
        if (sink)
            sink(context, first, n);
        return;
    }

    const QString formatted = formatLine(level, word1, word2, line, QString::vasprintf(format, args));
    if (text)
        *text = formatted;
    if (sink) {
        const QByteArray utf8 = formatted.toUtf8();
        sink(context, utf8.constData(), utf8.size());
    }
}
