#include "hx2localserver.h"

#include "hx2localclient.h"

#include <QDir>
#include <QFileInfo>
#include <QList>
#include <QLocalServer>
#include <QLocalSocket>

#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

class HX2LocalServerPrivate
{
public:
    QLocalServer *server = nullptr;
    QString name;
    QString peerGroup;
    QList<HX2LocalClient *> clients;
};

HX2LocalServer::HX2LocalServer(QObject *parent) : HX2TodoRouter(parent), d(new HX2LocalServerPrivate)
{
    d->server = new QLocalServer(nullptr);
    d->server->setMaxPendingConnections(1024);
    // The file mode lets every local user reach the socket; who may talk is
    // decided per connection from the peer's credentials.
    d->server->setSocketOptions(QLocalServer::WorldAccessOption);
    connect(d->server, &QLocalServer::newConnection, this, &HX2LocalServer::onConnection);
}

HX2LocalServer::~HX2LocalServer()
{
    stop();
    const QList<HX2LocalClient *> clients = d->clients;
    d->clients.clear();
    qDeleteAll(clients);
    delete d->server;
    delete d;
}

bool HX2LocalServer::start(const QString &name)
{
    if (d->server->isListening())
        return true;

    // A socket of that name may exist.  Only a dead one, left behind by a run
    // that did not end cleanly, may be removed: a live agent keeps serving.
    // (With its access option QLocalServer binds in a private directory and
    // renames the socket into place, which would silently replace a live
    // server's socket, so the name is looked at before listening.)
    const QString path = name.startsWith(QLatin1Char('/')) ? name : QDir::tempPath() + QLatin1Char('/') + name;
    if (QFileInfo::exists(path) || QFileInfo(path).isSymLink()) {
        QLocalSocket probe;
        probe.connectToServer(name);
        if (probe.waitForConnected(1000)) {
            probe.abort();
            return false;
        }
        QLocalServer::removeServer(name);
    }
    if (d->server->listen(name)) {
        d->name = name;
        return true;
    }
    if (d->server->serverError() != QAbstractSocket::AddressInUseError)
        return false;
    QLocalServer::removeServer(name);
    if (!d->server->listen(name))
        return false;
    d->name = name;
    return true;
}

void HX2LocalServer::stop()
{
    if (d->server->isListening())
        d->server->close();
}

QString HX2LocalServer::name() const { return d->name; }

bool HX2LocalServer::isListening() const { return d->server->isListening(); }

void HX2LocalServer::setPeerGroup(const QString &group) { d->peerGroup = group; }

QString HX2LocalServer::peerGroup() const { return d->peerGroup; }

void HX2LocalServer::clientClosed(HX2LocalClient *client)
{
    if (d->clients.removeAll(client) > 0)
        client->deleteLater();
}

int HX2LocalServer::clientCount() const { return d->clients.size(); }

bool HX2LocalServer::peerAllowed(uint uid, uint gid, const QString &group)
{
    if (uid == 0)
        return true;
    if (group.isEmpty())
        return false;

    const QByteArray groupName = group.toLocal8Bit();
    std::vector<char> buf(16384);
    struct group gr;
    struct group *grp = nullptr;
    if (getgrnam_r(groupName.constData(), &gr, buf.data(), buf.size(), &grp) != 0 || !grp)
        return false;
    const gid_t allowed = grp->gr_gid;
    if (gid == allowed)
        return true;

    std::vector<char> pbuf(16384);
    struct passwd pw;
    struct passwd *pwp = nullptr;
    if (getpwuid_r(uid, &pw, pbuf.data(), pbuf.size(), &pwp) != 0 || !pwp)
        return false;
    int count = 64;
    std::vector<gid_t> groups(static_cast<size_t>(count));
    if (getgrouplist(pwp->pw_name, gid, groups.data(), &count) < 0) {
        groups.resize(static_cast<size_t>(count));
        if (getgrouplist(pwp->pw_name, gid, groups.data(), &count) < 0)
            return false;
    }
    for (int i = 0; i < count; ++i) {
        if (groups[static_cast<size_t>(i)] == allowed)
            return true;
    }
    return false;
}

void HX2LocalServer::onConnection()
{
    while (QLocalSocket *socket = d->server->nextPendingConnection()) {
        struct ucred cred {};
        socklen_t len = sizeof(cred);
        const int fd = static_cast<int>(socket->socketDescriptor());
        const bool known = fd >= 0 && getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0;
        if (!known || !peerAllowed(cred.uid, cred.gid, d->peerGroup)) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        auto *client = new HX2LocalClient(this, socket);
        d->clients.append(client);
        client->initialize();
    }
}
