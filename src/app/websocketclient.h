#ifndef WEBSOCKETCLIENT_H
#define WEBSOCKETCLIENT_H

#include "hx2codes.h"
#include "hx2websocketclient.h"

#include <QJsonObject>
#include <QObject>

class HX2TcpService;

// One connection of the agent's HTTP/WebSocket server.  A POST (or any
// request) to the command path, or a WebSocket message, carries a JSON
// command object that goes to the router tree through AppData::doSlot; the
// reply goes back on the same connection.  Other paths are served as files
// from the web root.  Command names that begin with "_" (internal
// commands, local-only slots) are refused here, blanks around them or not.
class WebSocketClient : public QObject, public HX2WebSocketClient
{
    Q_OBJECT
public:
    explicit WebSocketClient(HX2TcpSocket *socket);
    ~WebSocketClient() override;

    void httpRequest(const QString &method, const QString &path, const QString &version, const QByteArray &query,
                     const QHash<QByteArray, QByteArray> &params, const QHash<QString, QString> &headers,
                     const QByteArray &body) override;
    void websocketRequest(int opcode, const QByteArray &payload) override;
    void rise(int protocol) override;

    // The engine whose connection the calling thread is serving a command
    // for; null on any other thread.
    static const HX2TcpService *dispatchingService();

    static constexpr int CommandRefused = HX2Codes::Refused;
    static QJsonObject refusal();

public slots:
    // Pushes an event to the peer as one text frame.
    void doTrigger(QString eventId, int state, int errcode, QJsonObject context);

private:
    bool dispatch(int protocol, QJsonObject &reply, const QJsonObject &command);
};

#endif
