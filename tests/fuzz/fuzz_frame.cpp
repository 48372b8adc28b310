// The local channel's frame decoder with command dispatch: bytes as a
// connection delivers them, cut into frames (whole and in small pieces, which
// must give the same frames), each command served by the agent's router tree
// on a simulated machine, and every reply a frame that decodes back to itself.
//
// The first byte picks how the rest is read:
//   0: a raw byte stream (the byte / 3 + 1 is the piece size of the second decoding)
//   1: the JSON text of one command, sent as a frame
//   2: the next byte picks a command of the tree, the rest is its "params" JSON
#include "fuzzsupport.h"

#include "fakemdadm.h"
#include "hx2rpcpacket.h"
#include "requestrouter.h"
#include "routertree.h"

#include <QCoreApplication>
#include <QtEndian>

namespace {

// What HX2LocalClient does with a command: the agent's own tree asked for
// the local-only form, then the ordinary one, on a reply preset to 9999.
QJsonObject serve(RouterTree &tree, const QJsonObject &command)
{
    QJsonObject reply = HX2TodoRouter::failedReply();
    HX2Cabinet cabinet;
    cabinet.insert(QStringLiteral("protocol"), 128);
    tree.top()->doCallOrSlot(reply, command, &cabinet);
    return reply;
}

struct Frame
{
    int kind = 0;
    QJsonObject json;
    QByteArray attachment;
    bool operator==(const Frame &o) const { return kind == o.kind && json == o.json && attachment == o.attachment; }
};

// The frames of a stream delivered `piece` bytes at a time (all at once when
// 0), consumed and compacted as a connection does; `end` gets what stopped
// the decoding (Incomplete or Bad).
QList<Frame> decode(const QByteArray &stream, int piece, int &end)
{
    QList<Frame> frames;
    QByteArray buffer;
    int offset = 0;
    int fed = 0;
    HX2RpcPacket packet;
    end = HX2RpcPacket::Incomplete;
    do {
        const int n = piece > 0 ? qMin(piece, stream.size() - fed) : stream.size();
        buffer.append(stream.constData() + fed, n);
        fed += n;
        for (;;) {
            const int result = packet.fromDatagram(buffer, offset);
            if (result == HX2RpcPacket::Incomplete)
                break;
            if (result == HX2RpcPacket::Bad) {
                end = HX2RpcPacket::Bad;
                return frames;
            }
            frames.append(Frame{result, packet.json, packet.attachment});
        }
        buffer.remove(0, offset);
        offset = 0;
    } while (fed < stream.size());
    return frames;
}

QByteArray frameOf(const QByteArray &json)
{
    QByteArray frame = PACKET_MARK + QByteArray("\x01\x01", 2);
    uchar len[4];
    qToLittleEndian<quint32>(static_cast<quint32>(json.size()), len);
    frame.append(reinterpret_cast<const char *>(len), 4);
    frame.append(QByteArray(4, '\0'));
    frame.append("\xFF\xFF\xFF", 3);
    return frame + json;
}

void roundTrip(const HX2RpcPacket &packet)
{
    if (packet.json.isEmpty())
        return;  // an empty object is sent as a keep-alive
    QByteArray bytes = packet.toDatagram();
    HX2RpcPacket back;
    EK_FUZZ_ASSERT(back.fromDatagram(bytes) == HX2RpcPacket::DataFrame);
    EK_FUZZ_ASSERT(bytes.isEmpty());
    // Numbers come back as the doubles they are written as.
    EK_FUZZ_ASSERT(EkFuzz::asWritten(back.json) == EkFuzz::asWritten(packet.json));
    EK_FUZZ_ASSERT(back.attachment == packet.attachment);
}

// Every command of the tree, the local-only ones too.
QStringList commandNames()
{
    static const QStringList names = [] {
        auto runner = EkFuzz::runner();
        RouterTree tree{EkServices()};
        return tree.commands() + tree.localCommands();
    }();
    return names;
}

} // namespace

EK_FUZZ_SETUP()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const QStringList names = commandNames();
    const int mode = data[0] % 3;
    QByteArray stream;
    if (mode == 0) {
        stream = EkFuzz::bytes(data + 1, size - 1);
    } else if (mode == 1) {
        stream = frameOf(EkFuzz::bytes(data + 1, size - 1));
    } else {
        if (size < 2)
            return 0;
        const QString cmd = names.value(data[1] % names.size());
        const QByteArray params = EkFuzz::bytes(data + 2, size - 2);
        // Whatever the bytes are, they are sent as the value of "params"
        // (command names are plain identifiers).
        stream = frameOf("{\"cmd\":\"" + cmd.toUtf8() + "\",\"params\":" + params + "}");
    }

    int whole = 0;
    int pieces = 0;
    const QList<Frame> frames = decode(stream, 0, whole);
    EK_FUZZ_ASSERT(decode(stream, data[0] / 3 + 1, pieces) == frames);
    EK_FUZZ_ASSERT(pieces == whole);

    auto machine = EkFuzz::machine();
    auto mdadm = machine->plug(std::make_shared<FakeMdadm>());
    mdadm->addArray(QStringLiteral("/dev/md0"), FakeMdadm::Array{1, {QStringLiteral("/dev/sdd1"), QStringLiteral("/dev/sde1")}, {}, false, {}});

    const int before = EkFuzz::threads();
    {
        RouterTree tree{EkServices()};
        for (const Frame &frame : frames) {
            if (frame.kind != HX2RpcPacket::DataFrame)
                continue;
            HX2RpcPacket in(frame.json);
            in.attachment = frame.attachment;
            roundTrip(in);
            if (frame.json.isEmpty())
                continue;
            roundTrip(HX2RpcPacket(serve(tree, frame.json)));
        }
        EkFuzz::waitForWorkers(before);
        QCoreApplication::processEvents();
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return 0;
}
