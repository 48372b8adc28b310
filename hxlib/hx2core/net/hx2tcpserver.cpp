/*
 * Forwards every call to an `HX2TcpService` that the private object creates and owns. The server
 * adds no state or logic of its own, so each method's behaviour is the service's. Destroying the
 * server deletes the service, whose destructor calls `stop()`.
 */
#include "hx2tcpserver.h"

class HX2TcpServerPrivate
{
public:
    // The service has no Qt parent: the server alone owns it, so that a
    // parent's clean-up cannot delete it a second time.
    HX2TcpService *service = new HX2TcpService;
    // Deleting the service runs its `stop()`, which joins the workers and shuts down every
    // connection record.
    ~HX2TcpServerPrivate() { delete service; }
};

HX2TcpServer::HX2TcpServer(QObject *parent) : QObject(parent), d(new HX2TcpServerPrivate) {}

HX2TcpServer::~HX2TcpServer() = default;

// The service stops any earlier run first, so this fails if called from one of the server's own
// worker threads.
bool HX2TcpServer::start(quint16 port, const QString &address) { return d->service->start(port, address); }

bool HX2TcpServer::stop() { return d->service->stop(); }

bool HX2TcpServer::isRunning() const { return d->service->isRunning(); }

int HX2TcpServer::port() const { return d->service->port(); }

void HX2TcpServer::setTimeout(int ms) { d->service->setTimeout(ms); }

int HX2TcpServer::timeout() const { return d->service->timeout(); }

void HX2TcpServer::setWorkerCount(int count) { d->service->setWorkerCount(count); }

void HX2TcpServer::setNewClientMethod(const HX2TcpClientFactory &factory) { d->service->setNewClientMethod(factory); }

int HX2TcpServer::connectionCount() const { return d->service->connectionCount(); }

// Returns the owned service; the caller must not delete it.
HX2TcpService *HX2TcpServer::service() const { return d->service; }

void HX2TcpServer::setLimits(const HX2TcpService::Limits &limits) { d->service->setLimits(limits); }

HX2TcpService::Limits HX2TcpServer::limits() const { return d->service->limits(); }

int HX2TcpServer::maxConnections() const { return d->service->maxConnections(); }

qint64 HX2TcpServer::bufferedInput() const { return d->service->bufferedInput(); }
