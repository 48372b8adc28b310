#ifndef HX2JSONBYTES_H
#define HX2JSONBYTES_H

#include <QtGlobal>
#include <QtAlgorithms>
#include <QtEndian>

#include <cstring>

// The byte-level steps of the check of a JSON text before Qt's parse
// (hx2json.cpp): finding quotes, escapes and structural bytes eight at a
// time, skipping a string, and decoding a member name as Qt does.
namespace hx2json {

// Qt's parser refuses a text nested deeper than this (objects and arrays
// together); the check below refuses it first, keeping nothing per level.
constexpr int JsonNestingLimit = 1024;

inline int hexDigit(char h)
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
inline int findQuoteOrEscape(const char *p, int i, int end)
{
    return findFirst(
        p, i, end, [](quint64 w) { return equalBytes(w, '"') | equalBytes(w, '\\'); },
        [](char c) { return c == '"' || c == '\\'; });
}

// The first byte at or after `i` that starts or ends a string, an object or
// an array ('"', '{', '[', '}' or ']'); `end` when there is none.  The text
// between (white space, numbers, literals, commas and colons) is passed over
// in whole words.
inline int findStructural(const char *p, int i, int end)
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
inline int skipJsonString(const char *p, int end, int pos, bool *escaped)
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
inline int utf8Encode(uint cp, char *out)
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

} // namespace hx2json

#endif
