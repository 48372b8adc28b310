#include "hx2localclient.h"

#include "hx2cabinet.h"
#include "hx2localserver.h"
#include "hx2rpcpacket.h"

#include <QLocalSocket>
#include <QPointer>

class HX2LocalClientPrivate
{
public:
    HX2LocalServer *server = nullptr;
    QLocalSocket *socket = nullptr;
    QByteArray buffer;
    HX2Cabinet cabinet;
    bool closing = false;
};

HX2LocalClient::HX2LocalClient(HX2LocalServer *server, QLocalSocket *socket)
    : QObject(server), d(new HX2LocalClientPrivate)
{
    d->server = server;
    d->socket = socket;
    // The socket goes with its client, so nothing of a connection outlives it.
    socket->setParent(this);
    d->cabinet.insert(QStringLiteral("protocol"), 128);
}

HX2LocalClient::~HX2LocalClient()
{
    d->socket->disconnect(this);
    delete d;
}

void HX2LocalClient::initialize()
{
    connect(d->socket, &QLocalSocket::disconnected, this, &HX2LocalClient::onDisconnected);
    connect(d->socket, &QLocalSocket::readyRead, this, &HX2LocalClient::onReceived);
    // Bytes that arrived before the signals were connected.
    if (d->socket->bytesAvailable() > 0)
        QMetaObject::invokeMethod(this, "onReceived", Qt::QueuedConnection);
    if (d->socket->state() != QLocalSocket::ConnectedState)
        QMetaObject::invokeMethod(this, "onDisconnected", Qt::QueuedConnection);
}

HX2Cabinet *HX2LocalClient::cabinet() const { return &d->cabinet; }

void HX2LocalClient::onDisconnected()
{
    d->closing = true;
    d->server->clientClosed(this);
}

void HX2LocalClient::onReceived()
{
    if (d->closing)
        return;
    d->buffer.append(d->socket->readAll());

    HX2RpcPacket packet;
    for (;;) {
        const int result = packet.fromDatagram(d->buffer);
        if (result == HX2RpcPacket::KeepAlive)
            continue;
        if (result == HX2RpcPacket::Incomplete)
            return;
        if (result == HX2RpcPacket::Bad) {
            // Bytes that are not a frame (or announce an oversized one) leave
            // no way to find the next frame: end this connection.
            d->closing = true;
            d->buffer.clear();
            d->socket->abort();
            d->server->clientClosed(this);
            return;
        }
        if (packet.json.isEmpty())
            continue;

        HX2RpcPacket reply(QJsonObject{{QStringLiteral("err"), 9999}});
        if (!d->server->doCall(reply.json, packet.json, &d->cabinet))
            d->server->doSlot(reply.json, packet.json, &d->cabinet);
        if (d->closing)
            return;
        d->socket->write(reply.toDatagram());
        d->socket->flush();
    }
}
