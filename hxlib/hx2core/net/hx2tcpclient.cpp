/*
 * Gives one connection its protocol-object state and forwards its calls to the socket. A private
 * struct holds the socket pointer and the socket's generation, both taken at construction, plus
 * the peer address, the cabinet and two input counters. Each write, kick, closing check and
 * deadline call passes that stored generation to the socket. Every forwarding call also checks for
 * a null socket: `write()` returns false, `closing()` returns true and `pendingBytes()` returns 0.
 */
#include "hx2tcpclient.h"

#include "hx2cabinet.h"
#include "hx2tcpsocket.h"

#include <ctime>

class HX2TcpClientPrivate
{
public:
    HX2TcpSocket *socket = nullptr;
    quint32 generation = 0;  // the connection this client serves
    QString ip;
    quint16 peerPort = 0;
    HX2Cabinet cabinet;
    qint64 retained = 0;
    qint64 need = 0;
};

HX2TcpClient::HX2TcpClient(HX2TcpSocket *socket) : d(new HX2TcpClientPrivate)
{
    d->socket = socket;
    if (socket) {
        // Read once here, so later calls name the connection this client was made for, even if the
        // descriptor is reused.
        d->generation = socket->generation();
        d->ip = socket->peerIp();
        d->peerPort = socket->peerPort();
    }
    d->cabinet.insert(QStringLiteral("protocol"), 2);
}

HX2TcpClient::~HX2TcpClient() = default;

void HX2TcpClient::online() {}

void HX2TcpClient::offline() {}

void HX2TcpClient::received(QByteArray &) {}

QString HX2TcpClient::ip() const { return d->ip; }

quint16 HX2TcpClient::peerPort() const { return d->peerPort; }

HX2Cabinet *HX2TcpClient::cabinet() const { return &d->cabinet; }

HX2TcpSocket *HX2TcpClient::socket() const { return d->socket; }

bool HX2TcpClient::write(const QByteArray &data, bool closeAfterSend)
{
    return d->socket && d->socket->write(data, closeAfterSend, d->generation);
}

void HX2TcpClient::kick()
{
    if (d->socket)
        d->socket->kick(d->generation);
}

qint64 HX2TcpClient::pendingBytes() const { return d->socket ? d->socket->pendingBytes() : 0; }

bool HX2TcpClient::outputBacklogged() const { return d->socket && d->socket->outputBacklogged(); }

// A client made without a socket counts as already closing.
bool HX2TcpClient::closing() const { return !d->socket || d->socket->closing(d->generation); }

void HX2TcpClient::setDeadline(int ms)
{
    if (!d->socket)
        return;
    qint64 at = 0;
    if (ms > 0) {
        timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        // An absolute monotonic time in ms. For example, tv_sec 100, tv_nsec 250000000 and ms 5000
        // give 105250. When ms <= 0, `at` stays 0, which clears the deadline.
        at = qint64(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000 + ms;
    }
    d->socket->setDeadline(d->generation, at);
}

qint64 HX2TcpClient::retainedBytes() const { return d->retained; }

void HX2TcpClient::setRetainedBytes(qint64 bytes) { d->retained = bytes; }

qint64 HX2TcpClient::inputNeed() const { return d->need; }

// Negative values are clamped, so -5 is stored as 0.
void HX2TcpClient::setInputNeed(qint64 bytes) { d->need = qMax<qint64>(0, bytes); }
