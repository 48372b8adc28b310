#ifndef HX2LOCALCLIENT_H
#define HX2LOCALCLIENT_H

#include <QObject>

class QLocalSocket;
class HX2Cabinet;
class HX2LocalServer;
class HX2LocalClientPrivate;

// One connection of the local channel: cuts the received bytes into frames,
// runs each command through the root router and writes the reply back.
class HX2LocalClient : public QObject
{
    Q_OBJECT
public:
    HX2LocalClient(HX2LocalServer *server, QLocalSocket *socket);
    ~HX2LocalClient() override;

    void initialize();
    HX2Cabinet *cabinet() const;

private slots:
    void onDisconnected();
    void onReceived();

private:
    HX2LocalClientPrivate *d;
};

#endif
