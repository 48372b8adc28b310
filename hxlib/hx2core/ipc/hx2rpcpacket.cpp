#include "hx2rpcpacket.h"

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
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromRawData(bytes + HeaderSize, n), &error);
    if (error.error != QJsonParseError::NoError)
        return Bad;
    json = doc.object();
    if (m > 0)
        attachment = QByteArray(bytes + HeaderSize + n, m);
    offset += static_cast<int>(total);
    return DataFrame;
}

QByteArray HX2RpcPacket::toDatagram() const
{
    if (json.isEmpty())
        return PACKET_KEEPALIVE;
    const QByteArray text = QJsonDocument(json).toJson(QJsonDocument::Compact);
    QByteArray frame;
    frame.reserve(HeaderSize + text.size() + attachment.size());
    frame.append(PACKET_MARK);
    frame.append('\x01');
    frame.append('\x01');
    uchar len[4];
    qToLittleEndian<quint32>(static_cast<quint32>(text.size()), len);
    frame.append(reinterpret_cast<const char *>(len), 4);
    qToLittleEndian<quint32>(static_cast<quint32>(attachment.size()), len);
    frame.append(reinterpret_cast<const char *>(len), 4);
    frame.append("\xFF\xFF\xFF", 3);
    frame.append(text);
    frame.append(attachment);
    return frame;
}
