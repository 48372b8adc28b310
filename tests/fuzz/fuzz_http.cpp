// The HTTP/1.1 request parser on the real TCP engine: any bytes a peer
// sends on one connection (pipelined requests, bodies, broken heads).
// Every request the parser hands on is answered, in order, each response
// whole; a refusal (400, 413, 431, 501) is the last thing sent; nothing
// else ever comes back.
#include "fuzzsupport.h"

#include "fuzznet.h"

#include <QRegularExpression>

namespace {

// The value of a header field of a response head, any case; -1 when absent.
qint64 contentLength(const QByteArray &head)
{
    for (const QByteArray &line : head.split('\n')) {
        if (line.toLower().startsWith("content-length:"))
            return line.mid(15).trimmed().toLongLong();
    }
    return -1;
}

} // namespace

EK_FUZZ_SETUP()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    QByteArray output;
    const EkFuzzNet::Seen seen = EkFuzzNet::exchange(EkFuzz::bytes(data, size), output);

    static const QRegularExpression statusLine(QStringLiteral("^HTTP/1\\.1 (\\d{3}) [^\\r\\n]*$"));
    int answered = 0;
    int at = 0;
    bool refused = false;
    while (at < output.size()) {
        EK_FUZZ_ASSERT(!refused);  // nothing after a refusal
        if (output.mid(at).startsWith("HTTP/1.1 100 Continue\r\n\r\n")) {
            at += 25;
            continue;
        }
        const int end = output.indexOf("\r\n\r\n", at);
        EK_FUZZ_ASSERT(end > at);
        const QByteArray head = output.mid(at, end - at);
        const auto match = statusLine.match(QString::fromLatin1(head.left(head.indexOf("\r\n") < 0 ? head.size() : head.indexOf("\r\n"))));
        EK_FUZZ_ASSERT(match.hasMatch());
        const int code = match.captured(1).toInt();
        const qint64 length = contentLength(head);
        EK_FUZZ_ASSERT(length >= 0);
        at = end + 4;
        if (code == 200) {
            // The answer to the next request the handler got.
            EK_FUZZ_ASSERT(answered < seen.methods.size());
            const QByteArray expected = "#" + QByteArray::number(answered);
            EK_FUZZ_ASSERT(length == expected.size());
            if (seen.methods.at(answered) != QLatin1String("HEAD")) {
                EK_FUZZ_ASSERT(output.mid(at, expected.size()) == expected);
                at += expected.size();
            }
            ++answered;
        } else {
            EK_FUZZ_ASSERT(code == 400 || code == 413 || code == 431 || code == 501);
            EK_FUZZ_ASSERT(length == 0 && head.contains("\r\nConnection: close"));
            refused = true;
        }
    }
    EK_FUZZ_ASSERT(answered == seen.methods.size());
    EK_FUZZ_ASSERT(seen.messages.isEmpty() || !seen.methods.isEmpty());
    return 0;
}
