#ifndef HX2TCPSERVER_H
#define HX2TCPSERVER_H

#include "hx2tcpservice.h"

#include <QObject>

#include <memory>

class HX2TcpServerPrivate;

// A TCP server on one IPv4 port: the public face of the epoll engine.
//
//     HX2TcpServer server;
//     server.setTimeout(60000);
//     server.setNewClientMethod([](HX2TcpSocket *s) { return new MyClient(s); });
//     if (!server.start(8080, "127.0.0.1")) ...;   // port 0: the kernel picks, see port()
//     ...
//     server.stop();   // or delete it: joins the threads, ends the connections
//
// start(), stop() and the destructor belong to the thread that owns the
// server, never to one of its connections' handlers.
class HX2TcpServer : public QObject
{
    Q_OBJECT
public:
    explicit HX2TcpServer(QObject *parent = nullptr);
    ~HX2TcpServer() override;

    bool start(quint16 port, const QString &address = QString());
    bool stop();
    bool isRunning() const;
    // The listening port; 0 before a start and after a stop.
    int port() const;

    // Idle time-out in ms (30000 by default): a connection that neither
    // receives nor sends for longer is closed.
    void setTimeout(int ms);
    int timeout() const;
    // Worker threads of the next start; 0: one per hardware thread.
    void setWorkerCount(int count);
    void setNewClientMethod(const HX2TcpClientFactory &factory);

    int connectionCount() const;
    HX2TcpService *service() const;

    // The bounds of HX2TcpService::Limits; set before start().
    void setLimits(const HX2TcpService::Limits &limits);
    HX2TcpService::Limits limits() const;
    // The cap on connections in force since start().
    int maxConnections() const;
    // Bytes of the input budget that the connections hold now.
    qint64 bufferedInput() const;

private:
    std::unique_ptr<HX2TcpServerPrivate> d;
};

#endif
