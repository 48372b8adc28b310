#include "hx2httpclient.h"

#include "hx2cabinet.h"
#include "hx2tcpservice.h"
#include "hx2tcpsocket.h"
#include "hx2utils.h"
#include "hx2webroot.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonDocument>
#include <QUrl>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// The content-type table, read once from the framework's compiled-in
// resource.  (At file scope: Q_INIT_RESOURCE declares the resource's
// initialiser where it is used, and the framework is a static library whose
// resource object is linked in only through this reference.)
static QJsonObject contentTypeTable()
{
    static const QJsonObject table = [] {
        Q_INIT_RESOURCE(hx2netlib);
        QFile file(QStringLiteral(":/res/content_types.json"));
        if (!file.open(QIODevice::ReadOnly))
            return QJsonObject();
        const QJsonDocument doc = QJsonDocument::fromJson(file.readAll());
        return doc.isObject() ? doc.object() : QJsonObject();
    }();
    return table;
}

// The same table as the bytes that go out, by suffix.
static const QHash<QString, QByteArray> &contentTypeBytes()
{
    static const QHash<QString, QByteArray> bytes = [] {
        QHash<QString, QByteArray> out;
        const QJsonObject table = contentTypeTable();
        for (auto it = table.constBegin(); it != table.constEnd(); ++it)
            out.insert(it.key(), it.value().toString().toUtf8());
        return out;
    }();
    return bytes;
}

namespace {

const char ServerLine[] = "Server: Halvex application server/20.0\r\n";

QByteArray statusLine(int code)
{
    switch (code) {
    case 200:
        return QByteArrayLiteral("HTTP/1.1 200 Ok\r\n");
    case 301:
        return QByteArrayLiteral("HTTP/1.1 301 Permanently moved\r\n");
    case 302:
        return QByteArrayLiteral("HTTP/1.1 302 Temporarily moved\r\n");
    case 400:
        return QByteArrayLiteral("HTTP/1.1 400 Parameter format or content error\r\n");
    case 403:
        return QByteArrayLiteral("HTTP/1.1 403 Forbidden\r\n");
    case 404:
        return QByteArrayLiteral("HTTP/1.1 404 Not found\r\n");
    default:
        return "HTTP/1.1 " + QByteArray::number(code) + "\r\n";
    }
}

// The parser's own refusals, complete responses that close the connection.
QByteArray refusal(int code)
{
    QByteArray line;
    switch (code) {
    case 413:
        line = "HTTP/1.1 413 Payload Too Large\r\n";
        break;
    case 431:
        line = "HTTP/1.1 431 Request Header Fields Too Large\r\n";
        break;
    case 501:
        line = "HTTP/1.1 501 Not Implemented\r\n";
        break;
    default:
        line = "HTTP/1.1 400 Bad Request\r\n";
        break;
    }
    return line + ServerLine + "Content-Length: 0\r\nConnection: close\r\n\r\n";
}

// A header value as it may go out: no CR, LF or NUL, which would end the
// field (or the head) early and let the value forge fields of its own.
void appendHeaderSafe(QByteArray &out, const QByteArray &value)
{
    const char *p = value.constData();
    const int n = value.size();
    int from = 0;
    for (int i = 0; i < n; ++i) {
        if (p[i] == '\r' || p[i] == '\n' || p[i] == '\0') {
            out.append(p + from, i - from);
            from = i + 1;
        }
    }
    out.append(p + from, n - from);
}

bool isToken(const char *name, int length)
{
    if (length <= 0)
        return false;
    for (int i = 0; i < length; ++i) {
        if (name[i] <= ' ' || name[i] == 0x7f)
            return false;
    }
    return true;
}

// Narrows [from, to) of p to leave out white space at both ends.
void trimRange(const char *p, int &from, int &to)
{
    while (from < to && isAsciiSpace(p[from]))
        ++from;
    while (to > from && isAsciiSpace(p[to - 1]))
        --to;
}

// The first (last) position of c in [from, to) of p, -1 when none.
int indexIn(const char *p, int from, int to, char c)
{
    const void *at = from < to ? std::memchr(p + from, c, size_t(to - from)) : nullptr;
    return at ? int(static_cast<const char *>(at) - p) : -1;
}

int lastIndexIn(const char *p, int from, int to, char c)
{
    for (int i = to - 1; i >= from; --i) {
        if (p[i] == c)
            return i;
    }
    return -1;
}

// Whether the comma-separated list holds the token, in any case.
bool hasToken(const QByteArray &list, const char *token)
{
    for (const QByteArray &piece : list.split(',')) {
        if (piece.trimmed().compare(token, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

// Whether bytes [from, to) of a head hold a line end other than CR LF: a
// bare LF, or a CR followed by anything but LF (a CR as the last byte
// received is judged when the next one comes).
bool strayLineEnd(const QByteArray &data, int from, int to)
{
    const char *p = data.constData();
    for (int i = from; i < to; ++i) {
        if (p[i] == '\n' && (i == from || p[i - 1] != '\r'))
            return true;
        if (p[i] == '\r' && i + 1 < data.size() && p[i + 1] != '\n')
            return true;
    }
    return false;
}

// Where a request is addressed, as an origin compares it: scheme, host
// (lower case) and port.
struct Site
{
    QString scheme;
    QString host;
    int port = -1;
    bool operator==(const Site &o) const { return scheme == o.scheme && host == o.host && port == o.port; }
};

// The site of an "Origin" value (a port it leaves out is its scheme's
// default); an empty host when the value names none ("null").
Site originSite(const QString &value)
{
    const QUrl url(value);
    if (!url.isValid())
        return Site();
    const QString scheme = url.scheme().toLower();
    return Site{scheme, url.host().toLower(), url.port(scheme == QLatin1String("https") ? 443 : 80)};
}

// The site a "Host" value names on this server, which speaks plain HTTP: a
// port it leaves out is 80.
Site hostSite(const QString &value)
{
    QString host = value.trimmed();
    QString port;
    if (host.startsWith(QLatin1Char('['))) {
        const int close = host.indexOf(QLatin1Char(']'));
        if (close <= 0)
            return Site();
        port = host.mid(close + 1);
        host = host.mid(1, close - 1);
        if (!port.isEmpty() && !port.startsWith(QLatin1Char(':')))
            return Site();
        port = port.mid(1);
    } else {
        const int colon = host.lastIndexOf(QLatin1Char(':'));
        if (colon >= 0) {
            port = host.mid(colon + 1);
            host = host.left(colon);
        }
    }
    bool ok = true;
    const int number = port.isEmpty() ? 80 : port.toInt(&ok, 10);
    if (!ok || number < 0 || number > 65535)
        return Site();
    return Site{QStringLiteral("http"), host.toLower(), number};
}

} // namespace

class HX2HttpClientPrivate
{
public:
    int requestState = 1;  // 1: a head is awaited, 2: the body of the head just read
    QString method;
    QString path;
    QString version;
    QByteArray query;
    QHash<QByteArray, QByteArray> params;
    QHash<QString, QString> headers;
    // The content type looked up last, kept as the connection's own copy
    // (a connection usually serves files of few kinds).
    QString lastSuffix;
    QByteArray lastContentType;
    bool haveLastContentType = false;

    qint64 bodyLength = 0;
    int deadlineFor = 0;            // the deadline set: 0 none, 1 for a head, 2 for a body, -1 to be set anew
    bool requestKeepAlive = false;  // the request lets the connection stay open
    bool requestIsHead = false;
    bool switched = false;

    // The files the connection serves (absoluteFilePath(), loadFile()).
    HX2WebRoot files;
};

HX2HttpClient::HX2HttpClient(HX2TcpSocket *socket) : HX2TcpClient(socket), d(new HX2HttpClientPrivate)
{
    cabinet()->insert(QStringLiteral("protocol"), 4);
    contentTypeBytes(); // made once, before any request needs it
}

HX2HttpClient::~HX2HttpClient() = default;

void HX2HttpClient::switchProtocols() { d->switched = true; }

bool HX2HttpClient::protocolSwitched() const { return d->switched; }

// ---------------------------------------------------------------------------
// The parser.

void HX2HttpClient::received(QByteArray &data)
{
    int offset = 0;
    while (!d->switched && !closing()) {
        // Output the peer has not read yet holds back further requests; the
        // engine hands the rest back once it has drained.
        if (outputBacklogged())
            break;
        if (d->requestState == 1) {
            // Empty lines before a request line are skipped (RFC 7230, 3.5).
            while (offset + 1 < data.size() && data.at(offset) == '\r' && data.at(offset + 1) == '\n')
                offset += 2;
            const int end = data.indexOf("\r\n\r\n", offset);
            // Such a head would never end in CR LF CR LF: refused now
            // rather than left to wait for the idle time-out.
            if (strayLineEnd(data, offset, end < 0 ? data.size() : end)) {
                fail(400);
                break;
            }
            if (end < 0) {
                // Not whole yet: wait for the rest, up to the limit.
                if (data.size() - offset >= HeadLimit)
                    fail(431);
                break;
            }
            if (end - offset + 4 > HeadLimit) {
                fail(431);
                break;
            }
            // Parsed in place: nothing changes data until the head is read.
            const QByteArray head = QByteArray::fromRawData(data.constData() + offset, end - offset);
            offset = end + 4;
            if (!parseHead(head))
                break;
            if (d->bodyLength > 0) {
                d->requestState = 2;
                if (field(d->headers, QStringLiteral("Expect")) == QLatin1String("100-continue"))
                    write(QByteArrayLiteral("HTTP/1.1 100 Continue\r\n\r\n"));
            } else {
                dispatch(QByteArray());
                continue;
            }
        }
        if (data.size() - offset < d->bodyLength)
            break; // the body is still coming
        const QByteArray body = data.mid(offset, int(d->bodyLength));
        offset += int(d->bodyLength);
        d->requestState = 1;
        dispatch(body);
    }
    if (closing()) {
        data.clear();
        setInputNeed(0);
        return;
    }
    data.remove(0, offset);
    // A body is admitted whole (the engine holds the room for all of it).
    setInputNeed(!d->switched && d->requestState == 2 ? d->bodyLength : 0);
    updateDeadline(!data.isEmpty());
}

void HX2HttpClient::updateDeadline(bool pending)
{
    // A head must be whole in time from its first byte, a body in a time
    // that grows with its length: a peer cannot hold a connection (and the
    // input it sent) by trickling bytes, each of which would restart the
    // idle time-out.
    int want = 0;
    if (d->switched)
        want = 0;
    else if (d->requestState == 2)
        want = 2;
    else if (pending)
        want = 1;
    if (want == d->deadlineFor)
        return;
    d->deadlineFor = want;
    if (want == 0) {
        setDeadline(0);
        return;
    }
    const HX2TcpService::Limits limits = socket() && socket()->service() ? socket()->service()->limits()
                                                                         : HX2TcpService::Limits();
    if (want == 1) {
        setDeadline(limits.headDeadlineMs);
        return;
    }
    const qint64 rate = qMax<qint64>(1, limits.bodyBytesPerSecond);
    setDeadline(int(qMin<qint64>(INT_MAX, limits.bodyDeadlineMs + d->bodyLength * 1000 / rate)));
}

bool HX2HttpClient::parseHead(const QByteArray &head)
{
    const char *const p = head.constData();
    const int size = head.size();
    // NUL, or a CR or LF that does not end a line, has no place in a head
    // (its last byte ends no line either).
    for (int i = 0; i < size; ++i) {
        const char c = p[i];
        if (c == '\0' || (c == '\n' && (i == 0 || p[i - 1] != '\r')) || (c == '\r' && (i + 1 >= size || p[i + 1] != '\n'))) {
            fail(400);
            return false;
        }
    }
    // The lines are walked in place, as ranges of the head: [from, eol).
    const auto lineEnd = [&](int from) {
        const int eol = head.indexOf("\r\n", from);
        return eol < 0 ? size : eol;
    };
    const int requestEnd = lineEnd(0);
    // The request line's first three words, split at single spaces.
    int cut[3] = {-1, -1, -1};
    {
        int found = 0;
        for (int i = 0; i < requestEnd && found < 3; ++i) {
            if (p[i] == ' ')
                cut[found++] = i;
        }
        if (found < 2) {
            fail(400);
            return false;
        }
        if (found < 3)
            cut[2] = requestEnd;
    }
    // Every request starts afresh: nothing carries over from the previous
    // request on the same connection.
    d->headers.clear();
    d->params.clear();
    d->query.clear();
    d->method = QString::fromUtf8(p, cut[0]).trimmed();
    d->version = QString::fromUtf8(p + cut[1] + 1, cut[2] - cut[1] - 1).trimmed();
    int targetFrom = cut[0] + 1;
    int targetTo = cut[1];
    trimRange(p, targetFrom, targetTo);
    const int q = lastIndexIn(p, targetFrom, targetTo, '?');
    int pathTo = targetTo;
    if (q >= targetFrom + 1) {
        pathTo = q;
        d->query = QByteArray(p + q + 1, targetTo - q - 1);
    }
    if (pathTo > targetFrom && p[targetFrom] == '/') {
        d->path = QString::fromUtf8(p + targetFrom, pathTo - targetFrom);
    } else {
        QByteArray path(p + targetFrom, pathTo - targetFrom);
        path.prepend('/');
        d->path = QString::fromUtf8(path);
    }

    bool haveLength = false;
    QByteArray length;
    bool transferEncoding = false;
    QByteArray connection;
    // A later field replaces an earlier one of the same name in any case.
    // The names kept so far, one per name in any case (its latest form), as
    // ranges of the head; past a few, a table from the lower-case name to
    // the key it is kept under takes over, so that each field costs one
    // lookup however many come.
    struct Name
    {
        int from;
        int length;
    };
    constexpr int FewNames = 24;
    Name few[FewNames];
    int fewCount = 0;
    QHash<QByteArray, QString> storedAs;
    bool manyNames = false;
    for (int from = requestEnd + 2; from < size;) {
        const int eol = lineEnd(from);
        const int lineFrom = from;
        from = eol + 2;
        const int colon = indexIn(p, lineFrom, eol, ':');
        if (colon < 0)
            continue;
        const int nameLength = colon - lineFrom;
        const char *name = p + lineFrom;
        if (!isToken(name, nameLength)) {
            fail(400); // "Name :" or a folded line: refused (RFC 7230, 3.2.4)
            return false;
        }
        int valueFrom = colon + 1;
        int valueTo = eol;
        trimRange(p, valueFrom, valueTo);
        const QString key = QString::fromUtf8(name, nameLength);
        if (!manyNames && fewCount == FewNames) {
            for (int k = 0; k < fewCount; ++k)
                storedAs.insert(QByteArray(p + few[k].from, few[k].length).toLower(),
                                QString::fromUtf8(p + few[k].from, few[k].length));
            manyNames = true;
        }
        if (manyNames) {
            QString &stored = storedAs[QByteArray(name, nameLength).toLower()];
            if (!stored.isNull() && stored != key)
                d->headers.remove(stored);
            stored = key;
        } else {
            int k = 0;
            while (k < fewCount
                   && !(few[k].length == nameLength && qstrnicmp(p + few[k].from, name, uint(nameLength)) == 0))
                ++k;
            if (k == fewCount) {
                few[fewCount++] = Name{lineFrom, nameLength};
            } else {
                if (std::memcmp(p + few[k].from, name, size_t(nameLength)) != 0)
                    d->headers.remove(QString::fromUtf8(p + few[k].from, few[k].length));
                few[k].from = lineFrom;
            }
        }
        d->headers.insert(key, QString::fromUtf8(p + valueFrom, valueTo - valueFrom));
        if (nameLength == 14 && qstrnicmp(name, "Content-Length", 14) == 0) {
            const QByteArray value = QByteArray::fromRawData(p + valueFrom, valueTo - valueFrom);
            if (haveLength && value != length) {
                fail(400); // two lengths that disagree
                return false;
            }
            haveLength = true;
            length = QByteArray(value.constData(), value.size());
        } else if (nameLength == 17 && qstrnicmp(name, "Transfer-Encoding", 17) == 0) {
            transferEncoding = true;
        } else if (nameLength == 10 && qstrnicmp(name, "Connection", 10) == 0) {
            connection += ',';
            connection.append(p + valueFrom, valueTo - valueFrom);
        }
    }
    if (transferEncoding) {
        fail(501); // chunked bodies are not supported
        return false;
    }
    d->bodyLength = 0;
    if (haveLength) {
        // One decimal number, read whole into 64 bits.
        if (length.isEmpty()) {
            fail(400);
            return false;
        }
        qint64 n = 0;
        for (char c : qAsConst(length)) {
            if (c < '0' || c > '9') {
                fail(400);
                return false;
            }
            if (n > (BodyLimit * 10)) {
                fail(413);
                return false;
            }
            n = n * 10 + (c - '0');
        }
        if (n > BodyLimit) {
            fail(413);
            return false;
        }
        d->bodyLength = n;
    }

    if (!d->query.isEmpty()) {
        for (const QByteArray &piece : d->query.split('&')) {
            const int e = piece.indexOf('=');
            if (e < 1)
                d->params.insert(QByteArray::fromPercentEncoding(piece), QByteArray());
            else
                d->params.insert(QByteArray::fromPercentEncoding(piece.left(e)),
                                 QByteArray::fromPercentEncoding(piece.mid(e + 1)));
        }
    }

    // Without a Connection field: HTTP/1.1 stays open, older versions close.
    if (d->version == QLatin1String("HTTP/1.1"))
        d->requestKeepAlive = connection.isEmpty() || !hasToken(connection, "close");
    else
        d->requestKeepAlive =
            !connection.isEmpty() && hasToken(connection, "keep-alive") && !hasToken(connection, "close");
    d->requestIsHead = d->method == QLatin1String("HEAD");
    return true;
}

void HX2HttpClient::dispatch(const QByteArray &body)
{
    // The next request's head has a time of its own from its first byte,
    // pipelined behind this one or not.
    d->deadlineFor = -1;
    request(d->method, d->path, d->version, d->query, d->params, d->headers, body);
}

void HX2HttpClient::fail(int code)
{
    write(refusal(code), true);
}

void HX2HttpClient::request(const QString &method, const QString &path, const QString &version,
                            const QByteArray &query, const QHash<QByteArray, QByteArray> &params,
                            const QHash<QString, QString> &headers, const QByteArray &body)
{
    httpRequest(method, path, version, query, params, headers, body);
}

// ---------------------------------------------------------------------------
// Responses.

QByteArray HX2HttpClient::respondContentType(const QString &suffix) const
{
    if (!d->haveLastContentType || d->lastSuffix != suffix) {
        const QByteArray found = contentTypeBytes().value(suffix);
        d->lastSuffix = suffix;
        // A deep copy: the shared table's count is not touched by every
        // response on every thread.
        d->lastContentType = found.isNull() ? QByteArray() : QByteArray(found.constData(), found.size());
        d->haveLastContentType = true;
    }
    return d->lastContentType;
}

void HX2HttpClient::respond(int code, const QByteArray &body, const QByteArray &contentType, bool keep)
{
    const bool stay = keep && d->requestKeepAlive;
    QByteArray out;
    // Built in place: one allocation for the whole response.
    out.reserve(160 + contentType.size() + (code == 301 || code == 302 ? body.size() : 0)
                + (d->requestIsHead ? 0 : body.size()));
    out += statusLine(code);
    if (code == 301 || code == 302) {
        const QByteArray location = body.trimmed();
        const int before = out.size();
        out += "Location: ";
        const int start = out.size();
        appendHeaderSafe(out, location);
        if (out.size() == start)
            out.truncate(before); // nothing to name
        else
            out += "\r\n";
    }
    out += ServerLine;
    out += "Content-Type: ";
    appendHeaderSafe(out, contentType);
    out += "\r\nContent-Length: ";
    char digits[24];
    out.append(digits, std::snprintf(digits, sizeof digits, "%d", body.size()));
    out += "\r\n";
    if (!stay)
        out += "Connection: close\r\n";
    out += "\r\n";
    if (!d->requestIsHead)
        out += body;
    write(out, !stay);
}

void HX2HttpClient::respond(const QByteArray &body, const QByteArray &contentType, bool keep)
{
    respond(200, body, contentType, keep);
}

void HX2HttpClient::respond(const QJsonObject &object, bool keep)
{
    respond(200, QJsonDocument(object).toJson(QJsonDocument::Compact), QByteArrayLiteral("application/json"), keep);
}

// ---------------------------------------------------------------------------
// Files.

void HX2HttpClient::setBeneathLookup(bool enabled) { HX2WebRoot::setBeneathLookup(enabled); }

QString HX2HttpClient::field(const QHash<QString, QString> &headers, const QString &name, bool *found)
{
    // The parser keeps one entry per name whatever its case.
    for (auto it = headers.constBegin(); it != headers.constEnd(); ++it) {
        if (it.key().compare(name, Qt::CaseInsensitive) == 0) {
            if (found)
                *found = true;
            return it.value();
        }
    }
    if (found)
        *found = false;
    return QString();
}

bool HX2HttpClient::sameOrigin(const QHash<QString, QString> &headers)
{
    bool hasOrigin = false;
    const QString origin = field(headers, QStringLiteral("Origin"), &hasOrigin);
    if (!hasOrigin)
        return true;
    // Scheme, host and port: a page on another port of the same host is
    // another site.
    const Site site = originSite(origin);
    return !site.host.isEmpty() && site == hostSite(field(headers, QStringLiteral("Host")));
}

bool HX2HttpClient::absoluteFilePath(QString &outPath, QString &outSuffix, const QString &path, const QString &root,
                                     const QStringList &indexNames) const
{
    return d->files.find(outPath, outSuffix, path, root, indexNames);
}

bool HX2HttpClient::loadFile(QByteArray &out, const QString &path) const { return d->files.load(out, path); }
