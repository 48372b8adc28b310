#include "hx2httpclient.h"

#include "hx2cabinet.h"
#include "hx2tcpservice.h"
#include "hx2tcpsocket.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonDocument>
#include <QUrl>

#include <atomic>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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
QByteArray headerSafe(const QByteArray &value)
{
    QByteArray out;
    out.reserve(value.size());
    for (char c : value) {
        if (c != '\r' && c != '\n' && c != '\0')
            out.append(c);
    }
    return out;
}

bool isToken(const QByteArray &name)
{
    if (name.isEmpty())
        return false;
    for (char c : name) {
        if (c <= ' ' || c == 0x7f)
            return false;
    }
    return true;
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

// The host that an "Origin" or "Host" value names, lower case, without the
// port ("" when there is none).
QString hostOf(const QString &value, bool isOrigin)
{
    if (isOrigin) {
        const QUrl url(value);
        return url.isValid() ? url.host().toLower() : QString();
    }
    QString host = value.trimmed();
    if (host.startsWith(QLatin1Char('['))) {
        const int close = host.indexOf(QLatin1Char(']'));
        return close > 0 ? host.mid(1, close - 1).toLower() : QString();
    }
    const int colon = host.lastIndexOf(QLatin1Char(':'));
    if (colon >= 0)
        host = host.left(colon);
    return host.toLower();
}

std::atomic<bool> g_beneathLookup{true};

// Opens `relative` under the directory `dirFd`, refusing any way out of it
// (a "..", an absolute or escaping symbolic link) in the kernel, without a
// window between check and open.  -1: not there or not beneath; -2: the
// kernel cannot do it (older than 5.6, or filtered); -3: there, but not
// readable.
int openBeneath(int dirFd, const QByteArray &relative, quint64 flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)
{
    if (!g_beneathLookup.load(std::memory_order_relaxed))
        return -2;
    open_how how{};
    how.flags = flags;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    long fd;
    do {
        fd = ::syscall(SYS_openat2, dirFd, relative.isEmpty() ? "." : relative.constData(), &how, sizeof how);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0)
        return int(fd);
    return (errno == ENOSYS || errno == EPERM) ? -2 : errno == EACCES ? -3 : -1;
}

// The whole of a regular file from an open descriptor, at most `limit`
// bytes; `size` is the file's size when the caller knows it already.
bool readRegular(int fd, QByteArray &out, qint64 limit, qint64 size = -1)
{
    if (size < 0) {
        struct stat st;
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
            return false;
        size = st.st_size;
    }
    if (size > limit)
        return false;
    QByteArray content;
    content.resize(int(size));
    qint64 got = 0;
    while (got < size) {
        const ssize_t n = ::read(fd, content.data() + got, size_t(size - got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            break; // shrank meanwhile
        got += n;
    }
    content.resize(int(got));
    out = content;
    return true;
}

void closeFd(int &fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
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
    QJsonObject contentTypes;

    qint64 bodyLength = 0;
    int deadlineFor = 0;            // the deadline set: 0 none, 1 for a head, 2 for a body, -1 to be set anew
    bool requestKeepAlive = false;  // the request lets the connection stay open
    bool requestIsHead = false;
    bool switched = false;

    // File lookups: the last root, resolved and open (a connection usually
    // serves one root), and the file found last, open for loadFile().
    QString rootKey;
    QString rootPath;
    int rootFd = -1;
    QString filePath;
    int fileFd = -1;
    qint64 fileSize = 0;

    ~HX2HttpClientPrivate()
    {
        closeFd(rootFd);
        closeFd(fileFd);
    }
};

HX2HttpClient::HX2HttpClient(HX2TcpSocket *socket) : HX2TcpClient(socket), d(new HX2HttpClientPrivate)
{
    cabinet()->insert(QStringLiteral("protocol"), 4);
    d->contentTypes = contentTypeTable();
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
        if (pendingBytes() > HX2TcpSocket::SendHighWater)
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
            const QByteArray head = data.mid(offset, end - offset);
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
        return;
    }
    data.remove(0, offset);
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
    // NUL, or a CR or LF that does not end a line, has no place in a head.
    if (head.contains('\0')) {
        fail(400);
        return false;
    }
    QList<QByteArray> lines;
    int from = 0;
    for (;;) {
        const int eol = head.indexOf("\r\n", from);
        lines.append(head.mid(from, eol < 0 ? -1 : eol - from));
        if (eol < 0)
            break;
        from = eol + 2;
    }
    for (const QByteArray &line : qAsConst(lines)) {
        if (line.contains('\r') || line.contains('\n')) {
            fail(400);
            return false;
        }
    }
    const QList<QByteArray> words = lines.first().split(' ');
    if (words.size() < 3) {
        fail(400);
        return false;
    }
    // Every request starts afresh: nothing carries over from the previous
    // request on the same connection.
    d->headers.clear();
    d->params.clear();
    d->query.clear();
    d->method = QString::fromUtf8(words.at(0)).trimmed();
    d->version = QString::fromUtf8(words.at(2)).trimmed();
    const QByteArray target = words.at(1).trimmed();
    const int q = target.lastIndexOf('?');
    QByteArray path = target;
    if (q >= 1) {
        path = target.left(q);
        d->query = target.mid(q + 1);
    }
    if (!path.startsWith('/'))
        path.prepend('/');
    d->path = QString::fromUtf8(path);

    bool haveLength = false;
    QByteArray length;
    bool transferEncoding = false;
    QByteArray connection;
    QHash<QByteArray, QString> storedAs;  // a field name lower-cased -> the key it is kept under
    for (int i = 1; i < lines.size(); ++i) {
        const QByteArray &line = lines.at(i);
        const int colon = line.indexOf(':');
        if (colon < 0)
            continue;
        const QByteArray name = line.left(colon);
        if (!isToken(name)) {
            fail(400); // "Name :" or a folded line: refused (RFC 7230, 3.2.4)
            return false;
        }
        const QByteArray value = line.mid(colon + 1).trimmed();
        // A later field replaces an earlier one of the same name in any case.
        const QString key = QString::fromUtf8(name);
        QString &stored = storedAs[name.toLower()];
        if (!stored.isNull() && stored != key)
            d->headers.remove(stored);
        stored = key;
        d->headers.insert(key, QString::fromUtf8(value));
        if (name.compare("Content-Length", Qt::CaseInsensitive) == 0) {
            if (haveLength && value != length) {
                fail(400); // two lengths that disagree
                return false;
            }
            haveLength = true;
            length = value;
        } else if (name.compare("Transfer-Encoding", Qt::CaseInsensitive) == 0) {
            transferEncoding = true;
        } else if (name.compare("Connection", Qt::CaseInsensitive) == 0) {
            connection += ',' + value;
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

    for (const QByteArray &piece : d->query.split('&')) {
        const int e = piece.indexOf('=');
        if (e < 1)
            d->params.insert(QByteArray::fromPercentEncoding(piece), QByteArray());
        else
            d->params.insert(QByteArray::fromPercentEncoding(piece.left(e)),
                             QByteArray::fromPercentEncoding(piece.mid(e + 1)));
    }
    if (d->query.isEmpty())
        d->params.clear();

    if (d->version == QLatin1String("HTTP/1.1"))
        d->requestKeepAlive = !hasToken(connection, "close");
    else
        d->requestKeepAlive = hasToken(connection, "keep-alive") && !hasToken(connection, "close");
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
    return d->contentTypes.value(suffix).toString().toUtf8();
}

void HX2HttpClient::respond(int code, const QByteArray &body, const QByteArray &contentType, bool keep)
{
    const bool stay = keep && d->requestKeepAlive;
    QByteArray out;
    out.reserve(160 + (d->requestIsHead ? 0 : body.size()));
    out += statusLine(code);
    if (code == 301 || code == 302) {
        const QByteArray location = headerSafe(body.trimmed());
        if (!location.isEmpty())
            out += "Location: " + location + "\r\n";
    }
    out += ServerLine;
    out += "Content-Type: " + headerSafe(contentType) + "\r\n";
    out += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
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

void HX2HttpClient::setBeneathLookup(bool enabled) { g_beneathLookup.store(enabled, std::memory_order_relaxed); }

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
    const QString originHost = hostOf(origin, true);
    return !originHost.isEmpty() && originHost == hostOf(field(headers, QStringLiteral("Host")), false);
}

bool HX2HttpClient::absoluteFilePath(QString &outPath, QString &outSuffix, const QString &path, const QString &root,
                                     const QStringList &indexNames) const
{
    closeFd(d->fileFd);
    d->filePath.clear();
    // Decoded once: "%2e%2e" is "..", and "%252e" stays the name "%2e".
    const QByteArray decoded = QByteArray::fromPercentEncoding(path.toUtf8());
    if (decoded.contains('\0'))
        return false;
    QStringList kept;
    for (const QString &segment : QString::fromUtf8(decoded).split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        if (segment == QLatin1String(".."))
            return false;
        if (segment != QLatin1String("."))
            kept.append(segment);
    }
    const QString relative = kept.join(QLatin1Char('/'));
    const auto join = [](const QString &a, const QString &b) {
        return a.isEmpty() ? b : b.isEmpty() ? a : a + QLatin1Char('/') + b;
    };

    if (root.startsWith(QLatin1Char(':'))) {
        // A compiled-in root: no links, nothing to escape through.
        const QString base = QDir::cleanPath(root);
        const QString full = join(base, relative);
        if (QFileInfo(full).isFile()) {
            outPath = full;
            outSuffix = QFileInfo(full).suffix();
            return true;
        }
        for (const QString &name : indexNames) {
            if (QFileInfo::exists(join(full, name))) {
                outPath = join(full, name);
                outSuffix = QFileInfo(outPath).suffix();
                return true;
            }
        }
        return false;
    }

    if (d->rootKey != root || d->rootFd < 0) {
        closeFd(d->rootFd);
        d->rootKey = root;
        d->rootPath = QFileInfo(root).canonicalFilePath();
        if (!d->rootPath.isEmpty())
            d->rootFd = ::open(QFile::encodeName(d->rootPath).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (d->rootFd < 0) {
            d->rootKey.clear();
            return false;
        }
    }
    const QString base = d->rootPath;

    // What the name is, looked up beneath the root: 1 a regular file (left
    // open in *fd), 2 something else, 0 nothing (or a way out).
    const auto look = [&](const QString &name, int *fd) {
        int f = openBeneath(d->rootFd, QFile::encodeName(name));
        bool readable = true;
        if (f == -3) {
            // Not readable: still found (loadFile() then fails).
            f = openBeneath(d->rootFd, QFile::encodeName(name), O_PATH | O_CLOEXEC);
            readable = false;
        }
        if (f >= 0) {
            struct stat st;
            const bool regular = ::fstat(f, &st) == 0 && S_ISREG(st.st_mode);
            if (regular && readable && fd) {
                *fd = f;
                d->fileSize = st.st_size;
            } else {
                ::close(f);
            }
            return regular ? 1 : 2;
        }
        if (f != -2)
            return 0;
        // No kernel help: resolve the links and compare.
        const QFileInfo info(join(base, name));
        const QString resolved = info.canonicalFilePath();
        if (resolved.isEmpty()
            || !(base == QLatin1String("/") || resolved == base || resolved.startsWith(base + QLatin1Char('/'))))
            return 0;
        return QFileInfo(resolved).isFile() ? 1 : 2;
    };

    int fd = -1;
    if (look(relative, &fd) == 1) {
        outPath = join(base, relative);
        outSuffix = QFileInfo(outPath).suffix();
        d->fileFd = fd;
        d->filePath = outPath;
        return true;
    }
    for (const QString &name : indexNames) {
        const QString candidate = join(relative, name);
        fd = -1;
        if (look(candidate, &fd) != 0) {
            outPath = join(base, candidate);
            outSuffix = QFileInfo(outPath).suffix();
            d->fileFd = fd;
            d->filePath = fd >= 0 ? outPath : QString();
            return true;
        }
    }
    return false;
}

bool HX2HttpClient::loadFile(QByteArray &out, const QString &path) const
{
    // The file that the lookup just found is read from the descriptor it
    // opened: what was checked is what is read.
    if (d->fileFd >= 0 && path == d->filePath) {
        const bool ok = readRegular(d->fileFd, out, HX2TcpSocket::SendLimit, d->fileSize);
        closeFd(d->fileFd);
        d->filePath.clear();
        return ok;
    }
    if (path.startsWith(QLatin1Char(':'))) {
        QFile file(path);
        if (!QFileInfo(path).isFile() || file.size() > HX2TcpSocket::SendLimit || !file.open(QIODevice::ReadOnly))
            return false;
        out = file.readAll();
        return true;
    }
    // Regular files only (a FIFO or a device would block or never end);
    // opened without blocking, so that a FIFO is refused at once.
    int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = readRegular(fd, out, HX2TcpSocket::SendLimit);
    closeFd(fd);
    return ok;
}
