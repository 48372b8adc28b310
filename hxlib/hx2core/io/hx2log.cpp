#include "hx2log.h"

#include "hx2logger.h"

#include <QString>
#include <QtGlobal>

// A line break or another control character of outside text would start a
// line of its own, or move a terminal's cursor, where an administrator reads
// the log: such a byte is written as \xNN, and the line stays one line.
static QByteArray escaped(QByteArray bytes)
{
    int i = 0;
    while (i < bytes.size() && uchar(bytes.at(i)) >= 0x20 && uchar(bytes.at(i)) != 0x7f)
        ++i;
    if (i == bytes.size())
        return bytes;
    QByteArray out = bytes.left(i);
    static const char hex[] = "0123456789abcdef";
    for (; i < bytes.size(); ++i) {
        const uchar b = uchar(bytes.at(i));
        if (b >= 0x20 && b != 0x7f) {
            out += char(b);
        } else {
            out += "\\x";
            out += hex[b >> 4];
            out += hex[b & 0xf];
        }
    }
    return out;
}

QByteArray HX2Log::cut(const QString &text)
{
    // No more than three bytes of UTF-8 per UTF-16 unit: a short text fits
    // as it is.
    if (text.size() <= CutBytes / 3)
        return escaped(text.toUtf8());
    qint64 bytes = 0;
    for (const QChar c : text) {
        const ushort u = c.unicode();
        bytes += u < 0x80 ? 1 : u < 0x800 || c.isSurrogate() ? 2 : 3;  // a surrogate pair makes four
    }
    if (bytes <= CutBytes)
        return escaped(text.toUtf8());
    // CutBytes units make CutBytes bytes at least (a pair of surrogates is
    // not parted); the cut goes back to the start of the character it falls
    // into.
    int units = qMin(int(text.size()), CutBytes);
    if (units < text.size() && text.at(units - 1).isHighSurrogate())
        --units;
    QByteArray kept = text.left(units).toUtf8();
    int end = CutBytes;
    while (end > 0 && end < kept.size() && (uchar(kept.at(end)) & 0xc0) == 0x80)
        --end;
    kept.truncate(end);
    return escaped(kept) + "... (" + QByteArray::number(bytes) + " bytes)";
}

void HX2Log::vwrite(int level, const char *format, va_list args) const
{
    HX2Logger::vreport(level, QString::fromUtf8(m_word1), QString::fromUtf8(m_word2), format, args);
}

void HX2Log::write(int level, const char *format, ...) const
{
    va_list args;
    va_start(args, format);
    vwrite(level, format, args);
    va_end(args);
}

void HX2Log::info(const char *format, ...) const
{
    va_list args;
    va_start(args, format);
    vwrite(HX2Logger::Info, format, args);
    va_end(args);
}

void HX2Log::warn(const char *format, ...) const
{
    va_list args;
    va_start(args, format);
    vwrite(HX2Logger::Warn, format, args);
    va_end(args);
}

void HX2Log::error(const char *format, ...) const
{
    va_list args;
    va_start(args, format);
    vwrite(HX2Logger::Error, format, args);
    va_end(args);
}
