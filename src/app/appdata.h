#ifndef APPDATA_H
#define APPDATA_H

#include <QJsonObject>
#include <QObject>

#include "hx2core.h"

class AppLogger;
class EkDeviceClaims;
class HX2Cabinet;
class HX2LocalServer;
class HX2SessionDb;
class AppDataPrivate;

// The agent's single application object: it owns the domain objects and
// routers, builds the router tree, reads the configuration, opens the local
// command socket and ends the agent on SIGINT or SIGTERM.  It is never
// destroyed: worker threads may still use what it owns when the agent ends.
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

    bool quitting() const;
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

    AppDataPrivate *d;
};

AppData *IAppData();

#endif
