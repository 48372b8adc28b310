#include "hx2websocketclient.h"

#include "hx2cabinet.h"
#include "hx2tcpservice.h"
#include "hx2tcpsocket.h"
#include "hx2utils.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QElapsedTimer>
#include <QLocale>
#include <QtEndian>

#include <atomic>
#include <climits>

namespace {

std::atomic<int> g_pongInterval{10000};

// Close statuses a peer may send: the defined ones other than those that
// stand for no status or a dropped connection (1005, 1006, 1015), and the
// ranges for libraries and applications.
bool sendableStatus(quint16 status)
{
    return (status >= 1000 && status <= 1003) || (status >= 1007 && status <= 1014) || (status >= 3000 && status <= 4999);
}

// The bytes of the frame at the front of `data` (header, mask and payload),
// once its header is in; 0 before.
qint64 frameNeed(const QByteArray &data)
{
    if (data.size() < 2)
        return 0;
    const auto *p = reinterpret_cast<const uchar *>(data.constData());
    const int len7 = p[1] & 0x7f;
    const int header = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + ((p[1] & 0x80) ? 4 : 0);
    if (data.size() < 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0))
        return 0;
    quint64 length = quint64(len7);
    if (len7 == 126)
        length = qFromBigEndian<quint16>(p + 2);
    else if (len7 == 127)
        length = qFromBigEndian<quint64>(p + 2);
    // Longer ones are refused as they are read.
    return length > quint64(HX2WebSocketClient::MessageLimit) ? 0 : qint64(header) + qint64(length);
}

} // namespace

class HX2WebSocketClientPrivate
{
public:
    QElapsedTimer pongTimer;
    bool upgraded = false;
    bool closed = false;       // a close frame went out: nothing more is read
    bool fragmented = false;   // a message is being reassembled
    int messageOpcode = 0;
    QByteArray message;        // the fragments so far
    bool frameDeadline = false;  // a deadline is set for the partial frame in the input
};

HX2WebSocketClient::HX2WebSocketClient(HX2TcpSocket *socket) : HX2HttpClient(socket), d(new HX2WebSocketClientPrivate)
{
}

HX2WebSocketClient::~HX2WebSocketClient() = default;

void HX2WebSocketClient::setPongInterval(int ms) { g_pongInterval.store(ms, std::memory_order_relaxed); }

int HX2WebSocketClient::pongInterval() { return g_pongInterval.load(std::memory_order_relaxed); }

bool HX2WebSocketClient::upgraded() const { return d->upgraded; }

void HX2WebSocketClient::rise(int) {}

void HX2WebSocketClient::httpRequest(const QString &, const QString &, const QString &, const QByteArray &,
                                     const QHash<QByteArray, QByteArray> &, const QHash<QString, QString> &,
                                     const QByteArray &)
{
}

void HX2WebSocketClient::received(QByteArray &data)
{
    if (!d->upgraded)
        HX2HttpClient::received(data);
    // Frames may follow the upgrade request in the same read.
    if (d->upgraded && !data.isEmpty())
        websocketReceived(data);
}

void HX2WebSocketClient::request(const QString &method, const QString &path, const QString &version,
                                 const QByteArray &query, const QHash<QByteArray, QByteArray> &params,
                                 const QHash<QString, QString> &headers, const QByteArray &body)
{
    cabinet()->insert(QStringLiteral("clientip"), ip());
    const QString key = field(headers, QStringLiteral("Sec-WebSocket-Key"));
    const bool upgrade = method == QLatin1String("GET")
                         && field(headers, QStringLiteral("Upgrade")) == QLatin1String("websocket")
                         && field(headers, QStringLiteral("Sec-WebSocket-Version")).toInt() > 12 && !key.isEmpty();
    if (!upgrade) {
        httpRequest(method, path, version, query, params, headers, body);
        return;
    }
    // A browser names the page's origin: a page from another host may not
    // speak for the user here (cross-site WebSocket hijacking).
    if (!sameOrigin(headers)) {
        respond(403, QByteArray(), QByteArrayLiteral("text/html"), false);
        return;
    }
    d->pongTimer.start();
    d->upgraded = true;
    switchProtocols();
    rise(8);
    cabinet()->insert(QStringLiteral("protocol"), 8);
    cabinet()->insert(QStringLiteral("token"), HX2Uuid() + HX2Uuid());
    QByteArray out;
    out += "HTTP/1.1 101 Switching Protocols\r\n";
    out += "Upgrade: websocket\r\n";
    out += "Connection: Upgrade\r\n";
    out += "Sec-WebSocket-Accept: " + makeWebsocketAcceptKey(key) + "\r\n";
    out += "Server:moskel websocket server\r\n";
    out += "Date:"
           + QLocale::c()
                 .toString(QDateTime::currentDateTimeUtc(), QStringLiteral("ddd, dd MMM yyyy hh:mm:ss 'GMT'"))
                 .toLatin1()
           + "\r\n";
    out += "\r\n";
    HX2TcpClient::write(out, false);
}

QByteArray HX2WebSocketClient::makeWebsocketAcceptKey(const QString &key)
{
    const QByteArray text = (key + QStringLiteral("258EAFA5-E914-47DA-95CA-C5AB0DC85B11")).toLatin1();
    return QCryptographicHash::hash(text, QCryptographicHash::Sha1).toBase64();
}

// ---------------------------------------------------------------------------
// Frames.

QByteArray HX2WebSocketClient::frame(quint8 opcode, const QByteArray &payload)
{
    QByteArray out;
    const qint64 n = payload.size();
    out.reserve(int(n) + 10);
    out.append(char(0x80 | (opcode & 0x0f)));
    if (n < 126) {
        out.append(char(n));
    } else if (n <= 0xffff) {
        uchar len[2];
        qToBigEndian<quint16>(quint16(n), len);
        out.append(char(126));
        out.append(reinterpret_cast<const char *>(len), 2);
    } else {
        uchar len[8];
        qToBigEndian<quint64>(quint64(n), len);
        out.append(char(127));
        out.append(reinterpret_cast<const char *>(len), 8);
    }
    out.append(payload);
    return out;
}

bool HX2WebSocketClient::write(quint8 opcode, const QByteArray &payload)
{
    return HX2TcpClient::write(frame(opcode, payload), false);
}

void HX2WebSocketClient::fail(quint16 status)
{
    uchar code[2];
    qToBigEndian<quint16>(status, code);
    HX2TcpClient::write(frame(Close, QByteArray(reinterpret_cast<const char *>(code), 2)), true);
    d->closed = true;
}

void HX2WebSocketClient::websocketReceived(QByteArray &data)
{
    int offset = 0;
    bool heldBack = false;  // whole frames left for when the peer has read its replies
    while (!d->closed && !closing()) {
        const int available = data.size() - offset;
        if (available < 2)
            break;
        // A peer that does not read its replies gets no more until it does:
        // what it sent waits (the engine reads no more of it meanwhile).
        if (outputBacklogged()) {
            heldBack = true;
            break;
        }
        const auto *p = reinterpret_cast<const uchar *>(data.constData() + offset);
        const bool fin = p[0] & 0x80;
        const int opcode = p[0] & 0x0f;
        const bool masked = p[1] & 0x80;
        const int len7 = p[1] & 0x7f;
        int header = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0);
        if (available < header)
            break;
        quint64 length = quint64(len7);
        if (len7 == 126)
            length = qFromBigEndian<quint16>(p + 2);
        else if (len7 == 127)
            length = qFromBigEndian<quint64>(p + 2);
        if (length >> 63) {
            fail(1002); // the most significant bit must be 0
            break;
        }
        const bool control = opcode & 0x08;
        if (control && (!fin || length > 125)) {
            fail(1002);
            break;
        }
        if (opcode == Continuation && !d->fragmented) {
            fail(1002);
            break;
        }
        if ((opcode == Text || opcode == Binary) && d->fragmented) {
            fail(1002); // a new message before the last one ended
            break;
        }
        const quint64 total = length + quint64(opcode == Continuation ? d->message.size() : 0);
        if (total > quint64(MessageLimit)) {
            fail(1009);
            break;
        }
        if (masked)
            header += 4;
        if (quint64(available) < quint64(header) + length)
            break; // wait for the rest of the frame
        QByteArray payload = data.mid(offset + header, int(length));
        if (masked) {
            const uchar *mask = p + header - 4;
            char *q = payload.data();
            for (int i = 0; i < payload.size(); ++i)
                q[i] = char(q[i] ^ mask[i & 3]);
        }
        offset += header + int(length);

        switch (opcode) {
        case Text:
        case Binary:
            if (fin) {
                websocketRequest(opcode, payload);
            } else {
                d->fragmented = true;
                d->messageOpcode = opcode;
                d->message = payload;
            }
            break;
        case Continuation:
            d->message += payload;
            if (fin) {
                const QByteArray message = d->message;
                d->message = QByteArray();
                d->fragmented = false;
                websocketRequest(d->messageOpcode, message);
            }
            break;
        case Close:
            // Answered with the status it carried, then the connection ends;
            // whatever follows is not read.  A payload is empty or begins
            // with a status a peer may send (RFC 6455, 5.5.1 and 7.4).
            if (payload.size() == 1 || (payload.size() >= 2 && !sendableStatus(qFromBigEndian<quint16>(payload.constData())))) {
                fail(1002);
                break;
            }
            HX2TcpClient::write(frame(Close, payload.left(2)), true);
            d->closed = true;
            break;
        case Ping:
            if (d->pongTimer.elapsed() > pongInterval()) {
                d->pongTimer.restart();
                write(Pong, payload);
            }
            break;
        default:
            break; // pongs and unknown opcodes are dropped
        }
    }
    setRetainedBytes(d->message.size());
    if (d->closed || closing()) {
        data.clear();
        setInputNeed(0);
        return;
    }
    data.remove(0, offset);
    // The frame at the front is admitted whole once its length is known.
    setInputNeed(heldBack ? 0 : frameNeed(data));
    // A frame that has begun must come whole in time (like an HTTP body:
    // a base time plus its length at the floor rate), however steadily its
    // bytes trickle in.  Frames held back wait for the peer instead, which
    // the engine's idle time-out bounds.
    if (data.isEmpty() || heldBack) {
        if (d->frameDeadline)
            setDeadline(0);
        d->frameDeadline = false;
    } else if (!d->frameDeadline || offset > 0) {
        const HX2TcpService::Limits limits = socket() && socket()->service() ? socket()->service()->limits()
                                                                             : HX2TcpService::Limits();
        quint64 length = 0;
        const auto *p = reinterpret_cast<const uchar *>(data.constData());
        if (data.size() >= 2) {
            const int len7 = p[1] & 0x7f;
            if (len7 < 126)
                length = quint64(len7);
            else if (len7 == 126 && data.size() >= 4)
                length = qFromBigEndian<quint16>(p + 2);
            else if (len7 == 127 && data.size() >= 10)
                length = qMin<quint64>(qFromBigEndian<quint64>(p + 2), quint64(MessageLimit));
        }
        const qint64 rate = qMax<qint64>(1, limits.bodyBytesPerSecond);
        setDeadline(int(qMin<qint64>(INT_MAX, limits.bodyDeadlineMs + qint64(length) * 1000 / rate)));
        d->frameDeadline = true;
    }
}
