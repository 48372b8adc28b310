// JSON text from peers: the parse refuses repeated member names, NUL bytes
// and nesting deeper than Qt's parser allows, and what it takes is exactly
// what Qt's parser makes of the text.  The check for repeated names is held
// against a plain one that keeps a set of decoded names per open object.
// LeakSanitizer fails the run if any text still reaches the parser's leak of
// repeated names.
#include "fuzzsupport.h"

#include "hx2json.h"
#include "hx2jsonreader.h"
#include "hx2utils.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QSet>
#include <QVector>

#include <cctype>
#include <cstring>

namespace {

enum class Reference { Clean, Repeated, TooDeep };

Reference reference(const QByteArray &text, int &offset)
{
    struct Open
    {
        bool object;
        QSet<QString> names;
    };
    QVector<Open> open;
    const int end = text.size();
    for (int i = 0; i < end;) {
        const char c = text.at(i);
        if (c == '{' || c == '[') {
            if (open.size() == 1024) {
                offset = i + 1;
                return Reference::TooDeep;
            }
            open.append(Open{c == '{', {}});
            ++i;
        } else if (c == '}' || c == ']') {
            if (open.isEmpty())
                return Reference::Clean;
            open.removeLast();
            ++i;
        } else if (c == '"') {
            const int start = i;
            // Decoded as Qt does: raw runs as UTF-8, escapes resolved.
            QString name;
            QByteArray run;
            int j = i + 1;
            bool closed = false;
            while (j < end) {
                const char d = text.at(j);
                if (d == '"') {
                    closed = true;
                    ++j;
                    break;
                }
                if (d != '\\') {
                    run.append(d);
                    ++j;
                    continue;
                }
                name += QString::fromUtf8(run);
                run.clear();
                if (j + 1 >= end)
                    return Reference::Clean;
                const char e = text.at(j + 1);
                j += 2;
                static const char plain[] = "\"\\/bfnrt";
                static const char meant[] = "\"\\/\b\f\n\r\t";
                if (e == 'u') {
                    bool ok = j + 4 <= end;
                    const ushort unit = ok ? text.mid(j, 4).toUShort(&ok, 16) : 0;
                    for (int k = 0; ok && k < 4; ++k)
                        ok = isxdigit(uchar(text.at(j + k)));
                    if (!ok)
                        return Reference::Clean;
                    name += QChar(unit);
                    j += 4;
                } else if (const char *at = e ? std::strchr(plain, e) : nullptr) {
                    name += QLatin1Char(meant[at - plain]);
                } else {
                    name += QChar(uchar(e));
                }
            }
            if (!closed)
                return Reference::Clean;
            name += QString::fromUtf8(run);
            i = j;
            if (open.isEmpty() || !open.last().object)
                continue;
            int next = i;
            while (next < end && (text.at(next) == ' ' || text.at(next) == '\t' || text.at(next) == '\n'
                                  || text.at(next) == '\r'))
                ++next;
            if (next >= end || text.at(next) != ':')
                continue;
            if (open.last().names.contains(name)) {
                offset = start;
                return Reference::Repeated;
            }
            open.last().names.insert(name);
        } else {
            ++i;
        }
    }
    return Reference::Clean;
}

// Texts on which the plain check and Qt may part ways without harm: bytes
// that are not UTF-8 (Qt refuses the text where they stand) and an escaped
// byte beyond ASCII (likewise).
bool plainUtf8(const QByteArray &text)
{
    for (int i = 0; i + 1 < text.size(); ++i) {
        if (text.at(i) == '\\' && uchar(text.at(i + 1)) >= 0x80)
            return false;
    }
    return QString::fromUtf8(text).toUtf8() == text;
}

} // namespace

EK_FUZZ_SETUP()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray text = EkFuzz::bytes(data, size);
    QJsonParseError error;
    const QJsonDocument doc = parseJson(text, &error);
    int at = -1;
    const bool repeated = repeatsMemberName(text, &at);
    if (plainUtf8(text)) {
        int expected = -1;
        const Reference plain = reference(text, expected);
        EK_FUZZ_ASSERT(repeated == (plain == Reference::Repeated));
        if (repeated)
            EK_FUZZ_ASSERT(at == expected);
        if (plain == Reference::TooDeep && !text.contains('\0'))
            EK_FUZZ_ASSERT(error.error == QJsonParseError::DeepNesting && error.offset == expected);
    }
    if (error.error == QJsonParseError::DeepNesting) {
        // Nested beyond the limit: Qt refuses it too (parsing it here is
        // safe, no repeat having been found before the limit).
        EK_FUZZ_ASSERT(doc.isNull() && !repeated);
        EK_FUZZ_ASSERT(QJsonDocument::fromJson(text).isNull());
        EK_FUZZ_ASSERT(!HX2JsonReader().read(text));
        return 0;
    }
    if (repeated || text.contains('\0')) {
        EK_FUZZ_ASSERT(doc.isNull() && error.error == QJsonParseError::IllegalValue);
        EK_FUZZ_ASSERT(!HX2JsonReader().read(text));
        return 0;
    }
    QJsonParseError qtError;
    EK_FUZZ_ASSERT(doc == QJsonDocument::fromJson(text, &qtError));
    // The quick reader of tools' output reads only texts taken here, with
    // the same values.
    HX2JsonReader reader;
    if (reader.read(text))
        EK_FUZZ_ASSERT(error.error == QJsonParseError::NoError && doc.isObject() && reader.value(reader.root()) == doc.object());
    EK_FUZZ_ASSERT(error.error == qtError.error);
    // What the agent writes back parses to the same value, numbers as the
    // doubles they are written as.
    const QByteArray written = doc.toJson(QJsonDocument::Compact);
    const QJsonDocument back = parseJson(written);
    if (doc.isObject())
        EK_FUZZ_ASSERT(back.isObject() && EkFuzz::asWritten(back.object()) == EkFuzz::asWritten(doc.object()));
    else if (doc.isArray())
        EK_FUZZ_ASSERT(back.isArray() && EkFuzz::asWritten(back.array()) == EkFuzz::asWritten(doc.array()));
    return 0;
}
