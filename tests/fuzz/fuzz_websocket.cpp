// The WebSocket frame reader on the real TCP engine: an upgraded
// connection, then any bytes as the peer's frames.  Every message the
// reader hands on comes back echoed in order, as whole server frames (FIN
// set, unmasked); pings are answered with their data; a close frame is the
// last thing sent, with at most a status; nothing else ever comes back.
#include "fuzzsupport.h"

#include "fuzznet.h"

#include <QtEndian>

EK_FUZZ_SETUP()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray frames = EkFuzz::bytes(data, size);
    QByteArray output;
    const EkFuzzNet::Seen seen = EkFuzzNet::exchange(EkFuzzNet::upgradeRequest() + frames, output);

    EK_FUZZ_ASSERT(output.startsWith("HTTP/1.1 101 Switching Protocols\r\n"));
    int at = output.indexOf("\r\n\r\n") + 4;
    EK_FUZZ_ASSERT(at >= 4);
    int echoed = 0;
    qint64 received = 0;
    bool closed = false;
    while (at < output.size()) {
        EK_FUZZ_ASSERT(!closed);  // nothing after the close frame
        EK_FUZZ_ASSERT(output.size() - at >= 2);
        const auto *p = reinterpret_cast<const uchar *>(output.constData() + at);
        EK_FUZZ_ASSERT((p[0] & 0xf0) == 0x80 && !(p[1] & 0x80));  // FIN, no RSV bits, unmasked
        const int opcode = p[0] & 0x0f;
        const int len7 = p[1] & 0x7f;
        const int header = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0);
        EK_FUZZ_ASSERT(output.size() - at >= header);
        const quint64 length = len7 == 126 ? qFromBigEndian<quint16>(p + 2) : len7 == 127 ? qFromBigEndian<quint64>(p + 2) : quint64(len7);
        EK_FUZZ_ASSERT(length <= quint64(output.size() - at - header));
        const QByteArray payload = output.mid(at + header, int(length));
        at += header + int(length);
        if (opcode == 1 || opcode == 2) {
            EK_FUZZ_ASSERT(echoed < seen.messages.size());
            EK_FUZZ_ASSERT(seen.messages.at(echoed).first == opcode && seen.messages.at(echoed).second == payload);
            received += payload.size();
            ++echoed;
        } else if (opcode == 10) {
            EK_FUZZ_ASSERT(payload.size() <= 125);
        } else {
            EK_FUZZ_ASSERT(opcode == 8 && payload.size() <= 2);
            closed = true;
        }
    }
    EK_FUZZ_ASSERT(echoed == seen.messages.size());
    // A message is made of what the peer sent.
    EK_FUZZ_ASSERT(received <= frames.size());
    EK_FUZZ_ASSERT(seen.methods.isEmpty());
    return 0;
}
