#include "hx2json.h"

#include "hx2jsonbytes.h"
#include "hx2jsonnamelist.h"

#include <QtAlgorithms>
#include <QtEndian>

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

namespace {

using namespace hx2json;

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
