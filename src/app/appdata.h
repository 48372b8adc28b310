#ifndef APPDATA_H
#define APPDATA_H

#include <QJsonObject>
#include <QObject>

#include <atomic>

#include "hx2core.h"

#include <memory>

class AppLogger;
class EkDeviceClaims;
class HX2Cabinet;
class HX2LocalServer;
class HX2SessionDb;
class HX2TcpServer;
class RequestRouter;
class AppDataPrivate;

// The agent's single application object: it owns the domain objects and
// routers, builds the router tree, reads the configuration, opens the local
// command socket and ends the agent on SIGINT or SIGTERM.  It is never
// destroyed: worker threads may still use what it owns when the agent ends.
// Nothing reaches for it: the routers get what they need of it as
// EkServices, the front end's connections as WebSocketClient::Front.
class AppData : public QObject, public HX2Core
{
    Q_OBJECT
public:
    static AppData *creator();

    bool start();
    void stop();
    // The HTTP and WebSocket front end enters the router tree here, below the
    // local server.
    bool doSlot(int protocol, const QString &address, QJsonObject &reply, const QJsonObject &command,
                HX2Cabinet *cabinet);

    // The HTTP/WebSocket front end.  No TCP port is open at start; the
    // command httpserver_relisten moves the server to a port.
    // newHttpListen: a started server with WebSocketClient handlers on the
    // port, or null.
    HX2TcpServer *newHttpListen(quint16 port);
    // Moves the front end to the port: 0 when it listens there now, 9931
    // when it already did, 9999 when the port cannot be listened on (the
    // running server, if any, keeps serving).  The server it replaces goes
    // on answering for five seconds.  Switches run one at a time; a server
    // that still lingers on the port is stopped and joined first.
    int httpRelisten(int port);
    // The port of the running front end; 0 while there is none.
    quint16 httpPort() const;
    // The server that sends every request on to httpPort(); configured,
    // never started by the agent.
    HX2TcpServer *redirectServer() const;
    // Where the front end serves files from: none unless set (the
    // compiled-in ":/res/wwwdir" is looked at in any case).
    QString webRoot() const;
    void setWebRoot(const QString &path);
    QStringList indexNames() const;
    void setIndexNames(const QStringList &names);
    // Commands are posted to this path (or it with "/" added): "" by default,
    // so the path "/".
    QString apiPath() const;
    void setApiPath(const QString &path);
    // The IPv4 address the front end listens on: every address unless set.
    void setHttpAddress(const QString &address);

    RequestRouter *requestRouter() const;

    bool quitting() const;
    // The flag behind quitting(), for what reads it on other threads.
    const std::atomic<bool> &quitFlag() const;
    QString localName() const;
    HX2LocalServer *localServer() const;
    // The operation log and the session store of the whole agent.
    AppLogger *appLogger() const;
    HX2SessionDb *sessionDb() const;
    // The device-claim registry of the whole process.
    EkDeviceClaims claims() const;

signals:
    void onDiskHotplug(QString action, QString dev);

protected:
    void timerEvent(QTimerEvent *event) override;

private slots:
    void onSignalPipe();

private:
    explicit AppData(QObject *parent = nullptr);
    ~AppData() override;

    std::unique_ptr<AppDataPrivate> d;
};

#endif
