// JSON text from peers: the parse refuses repeated member names, and what it
// takes is exactly what Qt's parser makes of the text.  LeakSanitizer fails
// the run if any text still reaches the parser's leak of repeated names.
#include "fuzzsupport.h"

#include "hx2utils.h"

EK_FUZZ_SETUP()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray text = EkFuzz::bytes(data, size);
    QJsonParseError error;
    const QJsonDocument doc = parseJson(text, &error);
    if (repeatsMemberName(text)) {
        EK_FUZZ_ASSERT(doc.isNull() && error.error == QJsonParseError::IllegalValue);
        return 0;
    }
    QJsonParseError qtError;
    EK_FUZZ_ASSERT(doc == QJsonDocument::fromJson(text, &qtError));
    EK_FUZZ_ASSERT(error.error == qtError.error);
    if (doc.isObject()) {
        // What the agent writes back parses to the same object.
        EK_FUZZ_ASSERT(parseJson(doc.toJson(QJsonDocument::Compact)) == doc);
    }
    return 0;
}
