#ifndef HX2WEBSOCKETCLIENT_H
#define HX2WEBSOCKETCLIENT_H

#include "hx2httpclient.h"

#include <memory>

class HX2WebSocketClientPrivate;

// WebSocket (RFC 6455) on an HTTP connection of the TCP engine.  Requests
// are parsed as HTTP until one asks for the upgrade ("GET", "Upgrade"
// "websocket", "Sec-WebSocket-Version" above 12, a "Sec-WebSocket-Key");
// it is answered "101 Switching Protocols" and the connection carries
// frames from then on.  Other requests go to httpRequest(), which does
// nothing here.  An upgrade whose "Origin" names another host than "Host"
// is refused with 403.
//
// Each complete text (1) or binary (2) message goes to websocketRequest(),
// unmasked; fragmented messages are reassembled, up to 16 MiB (a larger
// one closes the connection with status 1009).  A ping is answered with a
// pong carrying its data, at most once per pong interval (ten seconds); a
// close frame is answered with a close frame and ends the connection; a
// control frame that is fragmented or longer than 125 bytes, or a
// continuation that continues nothing, closes it with 1002.  Frames are
// sent unmasked with FIN set.
class HX2WebSocketClient : public HX2HttpClient
{
public:
    enum Opcode { Continuation = 0, Text = 1, Binary = 2, Close = 8, Ping = 9, Pong = 10 };
    static constexpr qint64 MessageLimit = 16 * 1024 * 1024;

    explicit HX2WebSocketClient(HX2TcpSocket *socket);
    ~HX2WebSocketClient() override;

    void received(QByteArray &data) override;
    void request(const QString &method, const QString &path, const QString &version, const QByteArray &query,
                 const QHash<QByteArray, QByteArray> &params, const QHash<QString, QString> &headers,
                 const QByteArray &body) override;
    void httpRequest(const QString &method, const QString &path, const QString &version, const QByteArray &query,
                     const QHash<QByteArray, QByteArray> &params, const QHash<QString, QString> &headers,
                     const QByteArray &body) override;

    // One complete text or binary message.
    virtual void websocketRequest(int opcode, const QByteArray &payload) = 0;
    // Called with 8 right after an accepted upgrade, before the 101 goes out.
    virtual void rise(int protocol);

    // Sends one frame (FIN set, unmasked); any thread may call it.
    using HX2TcpClient::write;
    bool write(quint8 opcode, const QByteArray &payload);
    bool upgraded() const;

    static QByteArray makeWebsocketAcceptKey(const QString &key);
    static QByteArray frame(quint8 opcode, const QByteArray &payload);

    // The least time between two pongs, 10000 ms unless changed (tests).
    static void setPongInterval(int ms);
    static int pongInterval();

protected:
    // The frame reader: takes every whole frame from the front of `data`
    // and leaves the start of an incomplete one.
    void websocketReceived(QByteArray &data);

private:
    void fail(quint16 status);

    std::unique_ptr<HX2WebSocketClientPrivate> d;
};

#endif
