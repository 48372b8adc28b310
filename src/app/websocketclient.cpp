/*
 * Serves one connection: an HTTP request to the command path, or a WebSocket text message, is
 * parsed as a JSON object and handed through dispatch to the Front's serve function, and the reply
 * goes back on the same connection. Other HTTP paths are served as files from the configured web
 * root, then from the built-in ":/res/wwwdir" resources. The Settings are fetched again for every
 * request through the shared Front. While serve runs, dispatch records the connection's service in
 * a thread_local, which dispatchingService reports to code called from there.
 */
#include "websocketclient.h"

#include "hx2codes.h"
#include "hx2cabinet.h"
#include "hx2json.h"
#include "hx2log.h"
#include "hx2logger.h"
#include "hx2tcpsocket.h"
#include "hx2utils.h"

#include <QJsonDocument>

namespace {

// Null outside a dispatch; nested Dispatching scopes restore the outer value, so a serve that
// dispatches again leaves the outer marker intact when it returns.
thread_local const HX2TcpService *t_dispatching = nullptr;

// Marks the thread as serving a command of this engine while it lives.
class Dispatching
{
public:
    explicit Dispatching(const HX2TcpService *service) : m_previous(t_dispatching) { t_dispatching = service; }
    ~Dispatching() { t_dispatching = m_previous; }
    Dispatching(const Dispatching &) = delete;
    Dispatching &operator=(const Dispatching &) = delete;

private:
    const HX2TcpService *m_previous;
};

// Does nothing when no logger instance exists; the text is shortened by HX2Log::cut and passed as
// a "%s" argument, so percent signs in it are not read as format directives.
void debugLine(const QString &text)
{
    if (HX2Logger *logger = HX2Logger::i())
        logger->write(HX2Logger::Debug, QString(), QString(), 0, "%s", HX2Log::cut(text).constData());
}

} // namespace

class WebSocketClientPrivate
{
public:
    std::shared_ptr<const WebSocketClient::Front> front;

    // Without a front or a settings function the defaults apply: debug off, no web root, and an
    // empty apiPath, which makes "/" the command path.
    WebSocketClient::Settings settings() const
    {
        return front && front->settings ? front->settings() : WebSocketClient::Settings();
    }
};

WebSocketClient::WebSocketClient(HX2TcpSocket *socket, std::shared_ptr<const Front> front)
    : QObject(nullptr), HX2WebSocketClient(socket), d(new WebSocketClientPrivate)
{
    d->front = std::move(front);
    cabinet()->insert(QStringLiteral("protocol"), 4);
}

WebSocketClient::~WebSocketClient() = default;

const HX2TcpService *WebSocketClient::dispatchingService() { return t_dispatching; }

QJsonObject WebSocketClient::refusal()
{
    return QJsonObject{{QStringLiteral("err"), CommandRefused},
                       {QStringLiteral("errmsg"), QStringLiteral("接口缺失(接口名错误，或系统不支持)")}};
}

// False both when the command is refused here and when serve reports that no router served it;
// callers answer both with refusal().
bool WebSocketClient::dispatch(int protocol, QJsonObject &reply, const QJsonObject &command)
{
    // The name as the routers will read it: they ignore the blanks around it,
    // so " __LS__x" is the local-only slot "__LS__x" and must be refused too.
    const QString name = command.value(QLatin1String("cmd")).toString().trimmed();
    if (name.startsWith(QLatin1Char('_')) || !d->front || !d->front->serve)
        return false;
    // The marker lasts until serve returns; a connection without a socket is marked with a null
    // service.
    const Dispatching marker(socket() ? socket()->service() : nullptr);
    return d->front->serve(protocol, ip(), reply, command, cabinet());
}

void WebSocketClient::httpRequest(const QString &method, const QString &path, const QString &version,
                                  const QByteArray &query, const QHash<QByteArray, QByteArray> &params,
                                  const QHash<QString, QString> &headers, const QByteArray &body)
{
    Q_UNUSED(version);
    Q_UNUSED(query);
    Q_UNUSED(params);
    const Settings settings = d->settings();
    if (settings.debug) {
        debugLine(QStringLiteral("    cmd: ") + method);
        debugLine(QStringLiteral("   path: ") + path);
        // Bodies carry passwords: only their size goes to the log.
        debugLine(QStringLiteral("content: %1 bytes").arg(body.size()));
    }

    const QString &apiPath = settings.apiPath;
    // Any method counts, and the trailing slash is optional: with apiPath "/api", both "/api" and
    // "/api/" dispatch, while "/api/x" falls through to the file lookup.
    if (path == apiPath || path == apiPath + QLatin1Char('/')) {
        // A page of another site may make a browser post here: such a
        // command is refused as the WebSocket upgrade is.
        if (!sameOrigin(headers)) {
            respond(403, QByteArray(), QByteArrayLiteral("text/html"), false);
            return;
        }
        QJsonParseError error{};
        const QJsonDocument doc = parseJson(body, &error);
        if (error.error != QJsonParseError::NoError || !doc.isObject()) {
            // A body that is not a JSON object gets NoCommand, not the refusal.
            respond(QJsonObject{{QStringLiteral("err"), HX2Codes::NoCommand}}, false);
            return;
        }
        QJsonObject reply;
        if (dispatch(4, reply, doc.object()))
            respond(reply, false);
        else
            respond(refusal(), false);
        return;
    }

    QString file;
    QString suffix;
    const QString &root = settings.webRoot;
    const QStringList &indexNames = settings.indexNames;
    // The web root is tried first only when it is set; a path found in neither place gets 404, and
    // a file found but unreadable gets 403.
    bool found = !root.isEmpty() && absoluteFilePath(file, suffix, path, root, indexNames);
    if (!found)
        found = absoluteFilePath(file, suffix, path, QStringLiteral(":/res/wwwdir"), indexNames);
    if (!found) {
        respond(404, QByteArray(), QByteArrayLiteral("text/html"), false);
        return;
    }
    QByteArray content;
    if (!loadFile(content, file)) {
        respond(403, QByteArray(), QByteArrayLiteral("text/html"), false);
        return;
    }
    respond(200, content, respondContentType(suffix), false);
}

void WebSocketClient::websocketRequest(int opcode, const QByteArray &payload)
{
    Q_UNUSED(opcode);
    QJsonParseError error{};
    const QJsonDocument doc = parseJson(payload, &error);
    // Malformed frames, and commands whose "cmd" is missing or empty, get no reply at all.
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return;
    const QJsonObject command = doc.object();
    if (command.value(QLatin1String("cmd")).toString().isEmpty())
        return;
    QJsonObject reply;
    // The refusal's err and errmsg are written over whatever serve may already have put in the
    // reply.
    if (!dispatch(8, reply, command)) {
        const QJsonObject refused = refusal();
        for (auto it = refused.begin(); it != refused.end(); ++it)
            reply.insert(it.key(), it.value());
    }
    // The untrimmed "cmd", and "req" only when it was sent, are echoed so the peer can match this
    // reply to its request.
    reply.insert(QStringLiteral("cmd"), command.value(QLatin1String("cmd")));
    if (command.contains(QLatin1String("req")))
        reply.insert(QStringLiteral("req"), command.value(QLatin1String("req")));
    write(Text, QJsonDocument(reply).toJson(QJsonDocument::Compact));
}

void WebSocketClient::rise(int protocol) { Q_UNUSED(protocol); }

void WebSocketClient::doTrigger(QString eventId, int state, int errcode, QJsonObject context)
{
    // The event frame has the shape of a reply: cmd is the event id, the state, error code and
    // context sit under "params", and err is 0.
    const QJsonObject event{{QStringLiteral("cmd"), eventId},
                            {QStringLiteral("params"), QJsonObject{{QStringLiteral("state"), state},
                                                                   {QStringLiteral("errcode"), errcode},
                                                                   {QStringLiteral("context"), context}}},
                            {QStringLiteral("err"), 0}};
    write(Text, QJsonDocument(event).toJson(QJsonDocument::Compact));
}
