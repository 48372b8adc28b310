#ifndef HX2RPCPACKET_H
#define HX2RPCPACKET_H

#include <QByteArray>
#include <QJsonObject>

// One frame of the local command channel.  All numbers are unsigned 32-bit
// little-endian.
//   keep-alive: 00 6B 61 00
//   data:       00 68 78 | 01 | 01 | n | m | FF FF FF | n bytes of compact
//               UTF-8 JSON | m bytes of attachment
extern const QByteArray PACKET_KEEPALIVE;
extern const QByteArray PACKET_MARK;

class HX2RpcPacket
{
public:
    enum Result {
        DataFrame = 0,   // a data frame was taken from the buffer
        KeepAlive = 1,   // a keep-alive frame was taken
        Incomplete = 2,  // too few bytes yet; nothing taken
        Bad = 4          // the front of the buffer is not an acceptable frame; nothing taken
    };

    static constexpr int HeaderSize = 16;
    // A frame announcing more JSON plus attachment than this is refused: a
    // client must not make the agent buffer gigabytes.
    static constexpr quint64 MaxPayload = quint64(64) * 1024 * 1024;

    HX2RpcPacket() = default;
    explicit HX2RpcPacket(const QJsonObject &json) : json(json) {}

    int fromDatagram(QByteArray &buffer);
    QByteArray toDatagram() const;
    bool isKeepAlive() const { return json.isEmpty(); }

    QJsonObject json;
    QByteArray attachment;
};

#endif
