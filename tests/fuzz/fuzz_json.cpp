// JSON text from peers: the parse refuses repeated member names and NUL
// bytes, and what it takes is exactly what Qt's parser makes of the text.
// LeakSanitizer fails the run if any text still reaches the parser's leak of
// repeated names.
#include "fuzzsupport.h"

#include "hx2utils.h"

#include <QJsonArray>
#include <QJsonObject>

EK_FUZZ_SETUP()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray text = EkFuzz::bytes(data, size);
    QJsonParseError error;
    const QJsonDocument doc = parseJson(text, &error);
    if (repeatsMemberName(text) || text.contains('\0')) {
        EK_FUZZ_ASSERT(doc.isNull() && error.error == QJsonParseError::IllegalValue);
        return 0;
    }
    QJsonParseError qtError;
    EK_FUZZ_ASSERT(doc == QJsonDocument::fromJson(text, &qtError));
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
