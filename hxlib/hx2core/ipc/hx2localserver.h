#ifndef HX2LOCALSERVER_H
#define HX2LOCALSERVER_H

#include "hx2todorouter.h"

class HX2LocalClient;
class HX2LocalServerPrivate;

// The listening local socket and its clients; also the root of the router
// tree.  Every connection's peer is checked with SO_PEERCRED: root may
// connect, and so may members of the group named by setPeerGroup(); anyone
// else is disconnected before a byte is read.
class HX2LocalServer : public HX2TodoRouter
{
    Q_OBJECT
public:
    explicit HX2LocalServer(QObject *parent = nullptr);
    ~HX2LocalServer() override;

    bool start(const QString &name);
    void stop();
    QString name() const;
    bool isListening() const;

    // Name of the group whose members may connect besides root; empty means
    // root only.
    void setPeerGroup(const QString &group);
    QString peerGroup() const;

    void clientClosed(HX2LocalClient *client);
    int clientCount() const;

    // Whether a peer with these credentials may use the channel.
    static bool peerAllowed(uint uid, uint gid, const QString &group);

private slots:
    void onConnection();

private:
    HX2LocalServerPrivate *d;
};

#endif
