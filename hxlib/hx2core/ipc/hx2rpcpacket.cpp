#include "hx2rpcpacket.h"

#include "hx2utils.h"

#include <QJsonDocument>
#include <QtEndian>

#include <cstring>

const QByteArray PACKET_KEEPALIVE = QByteArray("\x00\x6B\x61\x00", 4);
const QByteArray PACKET_MARK = QByteArray("\x00\x68\x78", 3);

namespace {

bool startsWith(const QByteArray &buffer, int offset, const QByteArray &prefix)
{
    return buffer.size() - offset >= prefix.size()
           && std::memcmp(buffer.constData() + offset, prefix.constData(), static_cast<size_t>(prefix.size())) == 0;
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
    if (buffer.size() - offset < HeaderSize || !startsWith(buffer, offset, PACKET_MARK))
        return 0;
    const auto *bytes = reinterpret_cast<const uchar *>(buffer.constData() + offset);
    return HeaderSize + quint64(qFromLittleEndian<quint32>(bytes + 5)) + qFromLittleEndian<quint32>(bytes + 9);
}

int HX2RpcPacket::fromDatagram(const QByteArray &buffer, int &offset)
{
    attachment.clear();
    if (startsWith(buffer, offset, PACKET_KEEPALIVE)) {
        offset += PACKET_KEEPALIVE.size();
        json = QJsonObject();
        return KeepAlive;
    }
    const int available = buffer.size() - offset;
    if (!startsWith(buffer, offset, PACKET_MARK)) {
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
    const int n = static_cast<int>(qFromLittleEndian<quint32>(reinterpret_cast<const uchar *>(bytes) + 5));
    const int m = static_cast<int>(total) - HeaderSize - n;
    QJsonParseError error;
    const QJsonDocument doc = parseJson(QByteArray::fromRawData(bytes + HeaderSize, n), &error);
    if (error.error != QJsonParseError::NoError)
        return Bad;
    json = doc.object();
    if (m > 0)
        attachment = QByteArray(bytes + HeaderSize + n, m);
    offset += static_cast<int>(total);
    return DataFrame;
}

void HX2RpcPacket::toDatagramParts(QByteArray &header, QByteArray &text, QByteArray &attached) const
{
    if (json.isEmpty()) {
        header = PACKET_KEEPALIVE;
        text.clear();
        attached.clear();
        return;
    }
    text = QJsonDocument(json).toJson(QJsonDocument::Compact);
    attached = attachment;
    header.resize(HeaderSize);
    char *h = header.data();
    std::memcpy(h, PACKET_MARK.constData(), 3);
    h[3] = '\x01';
    h[4] = '\x01';
    qToLittleEndian<quint32>(static_cast<quint32>(text.size()), h + 5);
    qToLittleEndian<quint32>(static_cast<quint32>(attached.size()), h + 9);
    std::memset(h + 13, 0xFF, 3);
}

QByteArray HX2RpcPacket::toDatagram() const
{
    QByteArray header, text, attached;
    toDatagramParts(header, text, attached);
    QByteArray frame;
    frame.reserve(header.size() + text.size() + attached.size());
    frame.append(header);
    frame.append(text);
    frame.append(attached);
    return frame;
}
