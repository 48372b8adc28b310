#include "fuzznet.h"

#include "fuzzsupport.h"
#include "hx2tcpserver.h"
#include "hx2websocketclient.h"
#include "netclient.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace EkFuzzNet {

namespace {

std::mutex g_mutex;
Seen g_seen;
HX2TcpServer *g_server = nullptr;  // for the life of the process

class Recorder : public HX2WebSocketClient
{
public:
    using HX2WebSocketClient::HX2WebSocketClient;

    void httpRequest(const QString &method, const QString &, const QString &, const QByteArray &,
                     const QHash<QByteArray, QByteArray> &, const QHash<QString, QString> &, const QByteArray &) override
    {
        int index;
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            index = g_seen.methods.size();
            g_seen.methods.append(method);
        }
        respond(200, "#" + QByteArray::number(index), "text/plain", true);
    }

    void websocketRequest(int opcode, const QByteArray &payload) override
    {
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            g_seen.messages.append({opcode, payload});
        }
        write(quint8(opcode), payload);
    }
};

quint16 serverPort()
{
    static const quint16 port = [] {
        // Every ping is answered: the outcome does not hang on the clock.
        HX2WebSocketClient::setPongInterval(-1);
        g_server = new HX2TcpServer;
        g_server->setWorkerCount(1);
        g_server->setNewClientMethod([](HX2TcpSocket *socket) { return new Recorder(socket); });
        if (!g_server->start(0, QStringLiteral("127.0.0.1")))
            EkFuzz::fail("the TCP engine listens on loopback", __FILE__, __LINE__);
        return quint16(g_server->port());
    }();
    return port;
}

} // namespace

Seen exchange(const QByteArray &input, QByteArray &output)
{
    const quint16 port = serverPort();
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_seen = Seen();
    }
    NetClient client(port);
    if (!client.isConnected()) {
        const int err = errno;
        std::fprintf(stderr, "connect to port %u: %s\n", unsigned(port), std::strerror(err));
    }
    EK_FUZZ_ASSERT(client.isConnected());
    client.send(input);
    client.shutdownWrite();
    EK_FUZZ_ASSERT(client.receiveUntilClosed(output, 30000));
    // Closed with a reset: the server, having closed first, would otherwise
    // hold each connection in TIME_WAIT for a minute, and a long run of a
    // few thousand connections a second would use up loopback's ports.
    client.abort();
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_seen;
}

QByteArray upgradeRequest()
{
    return "GET /ws HTTP/1.1\r\nHost: nas\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

} // namespace EkFuzzNet
