#ifndef HX2RPCPACKET_H
#define HX2RPCPACKET_H

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <climits>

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
        Bad = 4,         // the front of the buffer is not an acceptable frame; nothing taken
        LongText = 8     // a whole data frame whose JSON text is longer than asked; nothing taken
    };

    static constexpr int HeaderSize = 16;
    // A frame announcing more JSON plus attachment than this is refused: a
    // client must not make the agent buffer gigabytes.
    static constexpr quint64 MaxPayload = quint64(64) * 1024 * 1024;

    HX2RpcPacket() = default;
    explicit HX2RpcPacket(const QJsonObject &json) : json(json) {}

    // Takes the frame at the front of the buffer and removes it from there.
    int fromDatagram(QByteArray &buffer);
    // Takes the frame that starts at `offset` and moves `offset` past it,
    // leaving the buffer as it is: a reader consumes a whole read this way
    // and compacts its buffer once, however many frames the read held.  A
    // whole data frame whose JSON text is longer than `longText` bytes (a
    // reader that parses such texts elsewhere) is left, with LongText.
    int fromDatagram(const QByteArray &buffer, int &offset, int longText = INT_MAX);
    // Takes the whole data frame at `offset` whose JSON text was parsed
    // elsewhere (into `doc`) and moves `offset` past it.
    void takeParsed(const QByteArray &buffer, int &offset, const QJsonDocument &doc);
    // The whole length of the data frame whose header starts at `offset`;
    // 0 while the header is incomplete or the bytes there are no data frame.
    static quint64 frameLength(const QByteArray &buffer, int offset);
    // The length of the JSON text of the whole frame at `offset`.
    static int textLength(const QByteArray &buffer, int offset);
    QByteArray toDatagram() const;
    // The same frame in the two pieces it is made of, for a writer that
    // hands them to the socket together instead of copying the attachment
    // behind the text: the header with the JSON text (or the keep-alive
    // bytes), and the attachment (empty for a keep-alive).  The room that
    // `head` already has is written into: a caller that keeps it makes no
    // allocation per frame.
    void toDatagramParts(QByteArray &head, QByteArray &attached) const;
    bool isKeepAlive() const { return json.isEmpty(); }
    // The compact UTF-8 JSON text of an object, the same bytes as
    // QJsonDocument(json).toJson(QJsonDocument::Compact).
    static QByteArray compactJson(const QJsonObject &json);

    QJsonObject json;
    QByteArray attachment;
};

#endif
