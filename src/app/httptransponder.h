#ifndef HTTPTRANSPONDER_H
#define HTTPTRANSPONDER_H

#include "hx2httpclient.h"

#include <QtGlobal>

#include <functional>
#include <memory>

class HttpTransponderPrivate;

// One connection of the redirect server: every request is sent on to the
// same host on the agent's HTTP port (301 with the new location).
class HttpTransponder : public HX2HttpClient
{
public:
    // `httpPort` tells the port of the running front end (0: none).
    HttpTransponder(HX2TcpSocket *socket, std::function<quint16()> httpPort);
    ~HttpTransponder() override;

    void httpRequest(const QString &method, const QString &path, const QString &version, const QByteArray &query,
                     const QHash<QByteArray, QByteArray> &params, const QHash<QString, QString> &headers,
                     const QByteArray &body) override;

    // The host of a "Host" value without its port: a host name, a dotted
    // IPv4 address or a bracketed IPv6 address, with an optional decimal
    // port.  Empty for anything else, which must never reach a Location.
    static QString redirectHost(const QString &hostValue);

private:
    std::unique_ptr<HttpTransponderPrivate> d;
};

#endif
