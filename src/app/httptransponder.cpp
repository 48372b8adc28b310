/*
 * Answers each request of the redirect server with a 301 to the same host on the agent's HTTP
 * port, or with a 404 when the Host header is absent or its host fails the checks. redirectHost
 * splits the Host value and lets only a host name, a dotted IPv4 address or a bracketed IPv6
 * address through to the Location, and the port comes from the httpPort function, called afresh
 * for each request.
 */
#include "httptransponder.h"

#include <QHostAddress>
#include <QRegularExpression>

namespace {

bool isPort(const QString &text)
{
    // One to five digits only, so signs, blanks and an empty text fail; the bound then refuses
    // values such as "99999", while "8080" and even "0" pass.
    static const QRegularExpression digits(QStringLiteral("^[0-9]{1,5}$"));
    return digits.match(text).hasMatch() && text.toInt() <= 65535;
}

// RFC 1123 names: labels of letters, digits and inner hyphens, 1 to 63
// characters each, 253 in all.  Dotted IPv4 addresses pass too.
bool isHostName(const QString &name)
{
    // A label begins and ends with a letter or digit; the optional middle allows at most 61 more
    // characters, so a label has 1 to 63 characters in all.
    static const QRegularExpression label(QStringLiteral("^[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?$"));
    if (name.isEmpty() || name.size() > 253)
        return false;
    // An empty label, as in "a..b" or a trailing dot in "host.", matches no label and fails the
    // whole name.
    const QStringList labels = name.split(QLatin1Char('.'));
    for (const QString &l : labels) {
        if (!label.match(l).hasMatch())
            return false;
    }
    return true;
}

} // namespace

class HttpTransponderPrivate
{
public:
    // May be empty; the redirect then names port 0.
    std::function<quint16()> httpPort;
};

HttpTransponder::HttpTransponder(HX2TcpSocket *socket, std::function<quint16()> httpPort)
    : HX2HttpClient(socket), d(new HttpTransponderPrivate)
{
    d->httpPort = std::move(httpPort);
}

HttpTransponder::~HttpTransponder() = default;

QString HttpTransponder::redirectHost(const QString &hostValue)
{
    const QString value = hostValue.trimmed();
    QString host;
    QString rest;
    if (value.startsWith(QLatin1Char('['))) {
        // The first ']' ends the address: "[::1]:80" gives host "[::1]" and rest ":80".
        const int close = value.indexOf(QLatin1Char(']'));
        if (close < 0)
            return QString();
        host = value.left(close + 1);
        rest = value.mid(close + 1);
        QHostAddress address;
        // The text inside the brackets must parse as IPv6, and a zone index with '%' is refused
        // even when it parses.
        if (!address.setAddress(host.mid(1, host.size() - 2)) || address.protocol() != QAbstractSocket::IPv6Protocol
            || host.contains(QLatin1Char('%')))
            return QString();
    } else {
        // Without brackets the host ends at the first colon, so a bare IPv6 address such as "::1"
        // leaves an empty host and is refused.
        const int colon = value.indexOf(QLatin1Char(':'));
        host = colon < 0 ? value : value.left(colon);
        rest = colon < 0 ? QString() : value.mid(colon);
        if (!isHostName(host))
            return QString();
    }
    // After the host only nothing, or a colon and a valid port, may follow: "box:80" passes, while
    // "box:" and "box:80x" give an empty result.
    if (!rest.isEmpty() && !(rest.startsWith(QLatin1Char(':')) && isPort(rest.mid(1))))
        return QString();
    return host;
}

void HttpTransponder::httpRequest(const QString &method, const QString &path, const QString &version,
                                  const QByteArray &query, const QHash<QByteArray, QByteArray> &params,
                                  const QHash<QString, QString> &headers, const QByteArray &body)
{
    Q_UNUSED(method);
    Q_UNUSED(version);
    Q_UNUSED(query);
    Q_UNUSED(params);
    Q_UNUSED(body);
    bool hasHost = false;
    // hasHost tells an absent header from a present one; an empty or invalid value also ends in a
    // 404.
    const QString hostValue = field(headers, QStringLiteral("Host"), &hasHost);
    const QString host = hasHost ? redirectHost(hostValue) : QString();
    if (host.isEmpty()) {
        respond(404, QByteArray(), QByteArrayLiteral("text/html"), false);
        return;
    }
    const int port = d->httpPort ? d->httpPort() : 0;
    respond(301, QStringLiteral("http://%1:%2%3").arg(host).arg(port).arg(path).toUtf8(), QByteArrayLiteral("text/html"),
            false);
}
