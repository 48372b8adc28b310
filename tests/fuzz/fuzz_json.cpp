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
    const QByteArray written = doc.toJson(QJsonDocument::Compact);
    // What the agent writes back parses to the same object.  (Qt orders and
    // compares names holding a NUL inconsistently: those are left out.)
    if (doc.isObject() && !written.contains("\\u0000"))
        EK_FUZZ_ASSERT(parseJson(written) == doc);
    return 0;
}
