#include "hx2rpcpacket.h"

#include <QJsonDocument>
#include <QtEndian>

const QByteArray PACKET_KEEPALIVE = QByteArray("\x00\x6B\x61\x00", 4);
const QByteArray PACKET_MARK = QByteArray("\x00\x68\x78", 3);

int HX2RpcPacket::fromDatagram(QByteArray &buffer)
{
    attachment.clear();
    if (buffer.startsWith(PACKET_KEEPALIVE)) {
        buffer.remove(0, PACKET_KEEPALIVE.size());
        json = QJsonObject();
        return KeepAlive;
    }
    if (!buffer.startsWith(PACKET_MARK)) {
        // Fewer than four bytes are judged only once the fourth arrives.
        return buffer.size() < 4 ? Incomplete : Bad;
    }
    if (buffer.size() < HeaderSize)
        return Incomplete;

    const auto *bytes = reinterpret_cast<const uchar *>(buffer.constData());
    const quint64 n = qFromLittleEndian<quint32>(bytes + 5);
    const quint64 m = qFromLittleEndian<quint32>(bytes + 9);
    if (n + m > MaxPayload)
        return Bad;
    const quint64 total = HeaderSize + n + m;
    if (static_cast<quint64>(buffer.size()) < total)
        return Incomplete;

    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(buffer.mid(HeaderSize, static_cast<int>(n)), &error);
    if (error.error != QJsonParseError::NoError)
        return Bad;
    json = doc.object();
    if (m > 0)
        attachment = buffer.mid(HeaderSize + static_cast<int>(n), static_cast<int>(m));
    buffer.remove(0, static_cast<int>(total));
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
