#include "hx2rpcpacket.h"

#include "hx2json.h"
#include "hx2jsonwriter.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QtEndian>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

namespace {
// The marks as literals: a comparison with them needs no look into the
// shared byte arrays first.
constexpr char KeepAliveBytes[] = "\x00\x6B\x61\x00";
constexpr char MarkBytes[] = "\x00\x68\x78";
} // namespace

const QByteArray PACKET_KEEPALIVE = QByteArray(KeepAliveBytes, 4);
const QByteArray PACKET_MARK = QByteArray(MarkBytes, 3);

namespace {

// Texts up to this size are parsed from a copy (see fromDatagram).
constexpr int ScratchText = 4096;

// Whether the buffer holds the n bytes of `mark` at `offset`.
bool startsWith(const QByteArray &buffer, int offset, const char *mark, int n)
{
    return buffer.size() - offset >= n && std::memcmp(buffer.constData() + offset, mark, size_t(n)) == 0;
}

} // namespace

int HX2RpcPacket::fromDatagram(QByteArray &buffer)
{
    int offset = 0;
    const int result = fromDatagram(buffer, offset);
    if (offset > 0)
        buffer.remove(0, offset);
    return result;
}

quint64 HX2RpcPacket::frameLength(const QByteArray &buffer, int offset)
{
    if (buffer.size() - offset < HeaderSize || !startsWith(buffer, offset, MarkBytes, 3))
        return 0;
    const auto *bytes = reinterpret_cast<const uchar *>(buffer.constData() + offset);
    return HeaderSize + quint64(qFromLittleEndian<quint32>(bytes + 5)) + qFromLittleEndian<quint32>(bytes + 9);
}

int HX2RpcPacket::textLength(const QByteArray &buffer, int offset)
{
    return static_cast<int>(qFromLittleEndian<quint32>(reinterpret_cast<const uchar *>(buffer.constData() + offset) + 5));
}

int HX2RpcPacket::fromDatagram(const QByteArray &buffer, int &offset, int longText)
{
    // (Most frames have none: no call for an empty one.)
    if (!attachment.isEmpty())
        attachment = QByteArray();
    if (startsWith(buffer, offset, KeepAliveBytes, 4)) {
        offset += 4;
        json = QJsonObject();
        return KeepAlive;
    }
    const int available = buffer.size() - offset;
    if (!startsWith(buffer, offset, MarkBytes, 3)) {
        // Fewer than four bytes are judged only once the fourth arrives.
        return available < 4 ? Incomplete : Bad;
    }
    const quint64 total = frameLength(buffer, offset);
    if (total == 0)
        return Incomplete;
    if (total - HeaderSize > MaxPayload)
        return Bad;
    if (static_cast<quint64>(available) < total)
        return Incomplete;

    const char *bytes = buffer.constData() + offset;
    const int n = textLength(buffer, offset);
    if (n > longText)
        return LongText;
    const int m = static_cast<int>(total) - HeaderSize - n;
    // A short text is copied into a buffer this thread keeps: cheaper than
    // the header that a raw-data array allocates.
    thread_local QByteArray scratch;
    QByteArray text;
    if (n <= ScratchText) {
        scratch.resize(n);
        std::memcpy(scratch.data(), bytes + HeaderSize, size_t(n));
        text = scratch;
    } else {
        text = QByteArray::fromRawData(bytes + HeaderSize, n);
    }
    QJsonParseError error;
    const QJsonDocument doc = parseJson(text, &error);
    if (error.error != QJsonParseError::NoError)
        return Bad;
    json = doc.object();
    if (m > 0)
        attachment = QByteArray(bytes + HeaderSize + n, m);
    offset += static_cast<int>(total);
    return DataFrame;
}

void HX2RpcPacket::takeParsed(const QByteArray &buffer, int &offset, const QJsonDocument &doc)
{
    const quint64 total = frameLength(buffer, offset);
    const int n = textLength(buffer, offset);
    const int m = static_cast<int>(total) - HeaderSize - n;
    json = doc.object();
    attachment = m > 0 ? QByteArray(buffer.constData() + offset + HeaderSize + n, m) : QByteArray();
    offset += static_cast<int>(total);
}

QByteArray HX2RpcPacket::compactJson(const QJsonObject &json)
{
    HX2JsonWriter writer;
    writer.object(json);
    return writer.take();
}

void HX2RpcPacket::toDatagramParts(QByteArray &head, QByteArray &attached) const
{
    if (json.isEmpty()) {
        head = PACKET_KEEPALIVE;
        attached.clear();
        return;
    }
    // The header's room first, then the text right behind it: one buffer,
    // the room `head` already has reused.
    HX2JsonWriter writer(std::move(head));
    writer.skip(HeaderSize);
    writer.reply(json);
    head = writer.take();
    attached = attachment;
    char *h = head.data();
    std::memcpy(h, MarkBytes, 3);
    h[3] = '\x01';
    h[4] = '\x01';
    qToLittleEndian<quint32>(static_cast<quint32>(head.size() - HeaderSize), h + 5);
    qToLittleEndian<quint32>(static_cast<quint32>(attached.size()), h + 9);
    std::memset(h + 13, 0xFF, 3);
}

QByteArray HX2RpcPacket::toDatagram() const
{
    QByteArray head, attached;
    toDatagramParts(head, attached);
    if (!attached.isEmpty())
        head.append(attached);
    return head;
}
