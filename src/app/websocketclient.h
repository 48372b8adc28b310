#ifndef WEBSOCKETCLIENT_H
#define WEBSOCKETCLIENT_H

#include "hx2codes.h"
#include "hx2websocketclient.h"

#include <QJsonObject>
#include <QObject>
#include <QStringList>

#include <functional>
#include <memory>

class HX2TcpService;
class WebSocketClientPrivate;

// One connection of the agent's HTTP/WebSocket server.  A POST (or any
// request) to the command path, or a WebSocket message, carries a JSON
// command object that goes to the router tree through the front end's
// entry (AppData::doSlot); the reply goes back on the same connection.
// Other paths are served as files from the web root.  Command names that
// begin with "_" (internal commands, local-only slots) are refused here,
// blanks around them or not.
class WebSocketClient : public QObject, public HX2WebSocketClient
{
    Q_OBJECT
public:
    // The front end's settings, read at each request.
    struct Settings
    {
        bool debug = false;  // log each request's method, path and size
        QString apiPath;     // where commands are posted ("" for "/")
        QString webRoot;     // where files are served from (none when empty)
        QStringList indexNames;
    };
    // What a connection needs of the application, handed in by whoever
    // builds the server (AppData::newHttpListen): the entry into the router
    // tree (whether a router served the command), and the settings.
    struct Front
    {
        std::function<bool(int protocol, const QString &address, QJsonObject &reply, const QJsonObject &command,
                           HX2Cabinet *cabinet)>
            serve;
        std::function<Settings()> settings;
    };

    WebSocketClient(HX2TcpSocket *socket, std::shared_ptr<const Front> front);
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

    std::unique_ptr<WebSocketClientPrivate> d;
};

#endif
