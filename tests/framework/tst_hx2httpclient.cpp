// The HTTP/1.1 handler on the real engine: request parsing as raw bytes
// (split heads, bounds, framing), responses byte for byte, header
// injection, static files under a root, and curl as the client (keep-alive,
// HEAD, bodies with and without 100-continue, ranges, limits).
#include "hx2httpclient.h"
#include "hx2tcpserver.h"
#include "netclient.h"
#include "tsansuppressions.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Runs an HX2TcpServer on a loopback port that gives each connection a TestHttp handler, and
// checks the HTTP/1.1 handler from outside. Raw requests go through NetClient, whole or in pieces,
// and replies are compared field by field or byte by byte. Curl runs cover keep-alive, HEAD, large
// bodies, 100-continue and static files. initTestCase builds a temporary tree with files, links
// leading out of the root and a FIFO, then stores the root in g_webRoot, which the /files branch
// and the lookup tests read. Some slots call absoluteFilePath, loadFile and respondContentType
// directly on a TestHttp built without a socket.
QString g_webRoot;

// Deterministic filler of n lowercase letters, so a received body can be compared exactly with a
// fresh call. For example, byte 0 is 'a' and byte 1 is 'h' (7 % 26). Byte 1024 is (7168 + 1) % 26
// = 19, which is 't'. The i / 1024 term shifts the sequence once per KiB.
QByteArray pattern(int n)
{
    QByteArray out(n, '\0');
    for (int i = 0; i < n; ++i)
        out[i] = char('a' + (i * 7 + i / 1024) % 26);
    return out;
}

// Answers by path: /echo (the parsed request as JSON), /status (a response
// built from the query), /big (n bytes), /len (size and SHA-1 of the body),
// /files/... (static files under g_webRoot).
class TestHttp : public HX2HttpClient
{
public:
    using HX2HttpClient::HX2HttpClient;

    // Dispatches on the decoded path, and each branch calls respond once. Only /status chooses its
    // own keep-alive flag from the query. The unknown-path branch always asks for the connection
    // to close.
    void httpRequest(const QString &method, const QString &path, const QString &version, const QByteArray &query,
                     const QHash<QByteArray, QByteArray> &params, const QHash<QString, QString> &headers,
                     const QByteArray &body) override
    {
        // startsWith matches /echo/a/b, /echo?b and similar, so the parser tests can send varied
        // targets. Params and headers come in as hashes, so a repeated name shows only the single
        // entry the handler kept.
        if (path.startsWith(QLatin1String("/echo"))) {
            QJsonObject p, h;
            for (auto it = params.begin(); it != params.end(); ++it)
                p.insert(QString::fromUtf8(it.key()), QString::fromUtf8(it.value()));
            for (auto it = headers.begin(); it != headers.end(); ++it)
                h.insert(it.key(), it.value());
            respond(QJsonObject{{"method", method}, {"path", path}, {"version", version},
                                {"query", QString::fromUtf8(query)}, {"params", p}, {"headers", h},
                                {"body", QString::fromUtf8(body)}},
                    true);
        } else if (path == QLatin1String("/status")) {
            // Every part of the response comes from the query. The code goes through toInt, so a
            // missing code gives 0. Body and type are the parameter values as the parser decoded
            // them. The connection stays open only when keep is exactly "1".
            respond(params.value("code").toInt(), params.value("body"), params.value("type"),
                    params.value("keep") == "1");
        } else if (path == QLatin1String("/big")) {
            // A missing or unparsable n gives 0 from toInt, which makes an empty body.
            respond(pattern(params.value("n").toInt()), "application/octet-stream", true);
        } else if (path == QLatin1String("/len")) {
            // Answers "size sha1-hex", so withCurl can check multi-MiB uploads without echoing
            // them back.
            respond(QByteArray::number(body.size()) + " "
                        + QCryptographicHash::hash(body, QCryptographicHash::Sha1).toHex(),
                    "text/plain", true);
        } else if (path.startsWith(QLatin1String("/files"))) {
            QString file, suffix;
            QByteArray content;
            // mid(6) drops the six characters of "/files", so "/files/a.png" is looked up as
            // "/a.png" and "/files/" as "/". A failed lookup gives 404. A found path that loadFile
            // refuses gives 403, as happens with sub2, whose index entry is a directory.
            if (!absoluteFilePath(file, suffix, path.mid(6), g_webRoot, {"index.html", "dirindex"}))
                respond(404, QByteArray(), "text/html", true);
            else if (!loadFile(content, file))
                respond(403, QByteArray(), "text/html", true);
            else
                respond(200, content, respondContentType(suffix), true);
        } else {
            // Unknown paths get 404 with keep-alive off, so the server closes after answering.
            respond(404, QByteArray(), "text/html", false);
        }
    }
};

// A body that is not a JSON object gives an empty object, so later lookups return undefined values
// and the comparisons fail instead of crashing.
QJsonObject jsonOf(const QByteArray &body) { return QJsonDocument::fromJson(body).object(); }

// Uses the same loopback address the server was started on in initTestCase.
QString curlUrl(quint16 port, const QString &path) { return QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(path); }

} // namespace

// One server serves every slot. It is started in initTestCase and stopped in cleanupTestCase, so
// the slots share its port and handler factory.
class TestHx2HttpClient : public QObject
{
    Q_OBJECT

    HX2TcpServer m_server;
    // Holds root/ and outside/ beside it, plus body.bin and huge.bin written by withCurl. Qt
    // removes it when the test object is destroyed.
    QTemporaryDir m_dir;
    // Filled in from the server after start(0) lets the system pick a free port.
    quint16 m_port = 0;

    ToolRun curl(const QStringList &args)
    {
        // -sS keeps curl quiet but still prints errors for run.story(), and --max-time bounds each
        // transfer.
        return runTool(QStringLiteral("curl"), QStringList{"-sS", "--max-time", "30"} + args, 40000);
    }

private slots:
    void initTestCase()
    {
        // Every later slot depends on this directory, so an invalid one stops the setup here.
        QVERIFY(m_dir.isValid());
        // root/: index.html, a.png, "sp ace.txt", sub/b.css, sub/inner-link
        // (-> ../a.png), escape-link (-> ../outside/secret.txt), escape-dir
        // (-> ../outside), fifo, sub2/dirindex/ (an index that is a
        // directory), .hidden, v.tar.gz, dot.d/plain; outside/secret.txt
        // beside the root.
        QDir d(m_dir.path());
        // mkpath creates missing parents, and && stops at the first failure.
        QVERIFY(d.mkpath("root/sub") && d.mkpath("root/sub2/dirindex") && d.mkpath("root/dot.d")
                && d.mkpath("outside"));
        // QVERIFY inside this lambda returns only from the lambda, so a failed open is recorded
        // but initTestCase goes on to the next file.
        auto put = [&](const QString &name, const QByteArray &content) {
            QFile f(m_dir.filePath(name));
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(content);
        };
        put("root/index.html", "<html>index</html>");
        // withCurl compares the whole served body of a.png against pattern(1000).
        put("root/a.png", pattern(1000));
        put("root/sp ace.txt", "spaced");
        put("root/sub/b.css", "b{}");
        put("root/.hidden", "h");
        put("root/v.tar.gz", "z");
        put("root/dot.d/plain", "p");
        put("outside/secret.txt", "secret");
        // Relative link targets resolve against the link's own directory. sub/inner-link reaches
        // root/a.png, inside the root. escape-link reaches outside/secret.txt and escape-dir
        // reaches outside/, both beyond the root.
        QVERIFY(QFile::link("../a.png", m_dir.filePath("root/sub/inner-link")));
        QVERIFY(QFile::link("../outside/secret.txt", m_dir.filePath("root/escape-link")));
        QVERIFY(QFile::link("../outside", m_dir.filePath("root/escape-dir")));
        // The lookup rows expect the FIFO to be refused. Opening a FIFO for reading blocks until a
        // writer appears, so reading it would hang the handler.
        QCOMPARE(::mkfifo(QFile::encodeName(m_dir.filePath("root/fifo")).constData(), 0600), 0);
        // Set only after the tree is complete, because the handler and the lookup tests read it.
        g_webRoot = m_dir.filePath("root");

        // Called for each accepted connection, so every connection gets its own handler state.
        m_server.setNewClientMethod([](HX2TcpSocket *s) { return new TestHttp(s); });
        QVERIFY(m_server.start(0, "127.0.0.1"));
        m_port = quint16(m_server.port());
    }

    // stop reports failure as false, which fails the run after all slots have passed.
    void cleanupTestCase() { QVERIFY(m_server.stop()); }

    // Raw requests, some split across reads; each row gives the status line
    // and, for /echo, what the handler saw.
    void parsesRequests_data()
    {
        // Each piece is sent separately, so the parser must keep state across reads, including a
        // head or body cut in the middle.
        QTest::addColumn<QList<QByteArray>>("pieces");
        QTest::addColumn<QByteArray>("status");
        QTest::addColumn<bool>("closes");
        // Only the listed keys are checked. Inside a nested object, a null value means that key
        // must be absent.
        QTest::addColumn<QJsonObject>("seen");
        // The parser's refusals share the 400 code but carry a different phrase from a 400 sent by
        // a handler.
        const QByteArray ok = "HTTP/1.1 200 Ok";
        const QByteArray bad = "HTTP/1.1 400 Bad Request";
        // A parameter without '=' appears with an empty value, so "y" maps to "".
        QTest::newRow("query and params") << QList<QByteArray>{"GET /echo/a/b?x=1&y HTTP/1.1\r\nHost: h\r\n\r\n"} << ok
                                          << false
                                          << QJsonObject{{"method", "GET"}, {"path", "/echo/a/b"},
                                                         {"version", "HTTP/1.1"}, {"query", "x=1&y"},
                                                         {"params", QJsonObject{{"x", "1"}, {"y", ""}}},
                                                         {"body", ""}};
        QTest::newRow("body") << QList<QByteArray>{"POST /echo?x=1&y HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello"} << ok
                              << false << QJsonObject{{"method", "POST"}, {"body", "hello"}};
        // The head says 5 body bytes but only "he" arrives with it. The request must wait for the
        // remaining 3 bytes.
        QTest::newRow("body in a later read")
            << QList<QByteArray>{"POST /echo HTTP/1.1\r\nContent-Length: 5\r\n\r\nhe", "llo"} << ok << false
            << QJsonObject{{"body", "hello"}};
        // The target is split at its last '?': "/echo?b?c" gives path "/echo?b" and query "c".
        QTest::newRow("last question mark") << QList<QByteArray>{"GET /echo?b?c HTTP/1.1\r\n\r\n"} << ok << false
                                            << QJsonObject{{"path", "/echo?b"}, {"query", "c"}};
        // A target without a leading slash gets one added, so "echo" reaches the /echo branch.
        QTest::newRow("target without slash") << QList<QByteArray>{"GET echo HTTP/1.1\r\n\r\n"} << ok << false
                                              << QJsonObject{{"path", "/echo"}};
        // Content-Length is recognised in any case, but the header keeps the case it was sent in.
        QTest::newRow("length field in lower case")
            << QList<QByteArray>{"POST /echo HTTP/1.1\r\ncontent-length: 5\r\n\r\nhello"} << ok << false
            << QJsonObject{{"body", "hello"}, {"headers", QJsonObject{{"content-length", "5"}}}};
        // Surrounding white space is trimmed but %-escapes in header values are not decoded: "
        // a%20b " becomes "a%20b".
        QTest::newRow("value kept as sent") << QList<QByteArray>{"GET /echo HTTP/1.1\r\nX-Val:  a%20b \r\n\r\n"} << ok
                                            << false << QJsonObject{{"headers", QJsonObject{{"X-Val", "a%20b"}}}};
        // Even the final CR and LF arrive in separate reads, so the end of the head is found
        // across read boundaries.
        QTest::newRow("head split across reads")
            << QList<QByteArray>{"GET /echo HTTP/1.1\r\n", "Host: h\r\n", "\r", "\n"} << ok << false
            << QJsonObject{{"headers", QJsonObject{{"Host", "h"}}}};
        // Empty lines before the request line are skipped.
        QTest::newRow("empty lines first") << QList<QByteArray>{"\r\n\r\nGET /echo HTTP/1.1\r\n\r\n"} << ok << false
                                           << QJsonObject{{"path", "/echo"}};
        // HTTP/1.0 closes by default unless the client sends Connection: Keep-Alive. HTTP/1.1
        // stays open unless it gets close, matched here in lower case.
        QTest::newRow("HTTP/1.0 closes") << QList<QByteArray>{"GET /echo HTTP/1.0\r\n\r\n"} << ok << true
                                         << QJsonObject{{"version", "HTTP/1.0"}};
        QTest::newRow("HTTP/1.0 keep-alive")
            << QList<QByteArray>{"GET /echo HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n"} << ok << false << QJsonObject();
        QTest::newRow("Connection: close") << QList<QByteArray>{"GET /echo HTTP/1.1\r\nconnection: close\r\n\r\n"} << ok
                                           << true << QJsonObject();
        // A request line without a version is refused with 400 and the connection closes.
        QTest::newRow("two words") << QList<QByteArray>{"GET /echo\r\n\r\n"} << bad << true << QJsonObject();
        QTest::newRow("length not a number")
            << QList<QByteArray>{"POST /echo HTTP/1.1\r\nContent-Length: 5x\r\n\r\nhello"} << bad << true << QJsonObject();
        QTest::newRow("negative length") << QList<QByteArray>{"POST /echo HTTP/1.1\r\nContent-Length: -1\r\n\r\n"} << bad
                                         << true << QJsonObject();
        // Two Content-Length fields that disagree are refused, so no body length is guessed.
        QTest::newRow("lengths disagree")
            << QList<QByteArray>{"POST /echo HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!"} << bad
            << true << QJsonObject();
        QTest::newRow("space before colon")
            << QList<QByteArray>{"POST /echo HTTP/1.1\r\nContent-Length : 5\r\n\r\nhello"} << bad << true << QJsonObject();
        // The explicit length of 30 keeps the embedded NUL and the bytes after it: 20 for the
        // request line, 8 for the field and 2 for the blank line.
        QTest::newRow("NUL in head") << QList<QByteArray>{QByteArray("GET /echo HTTP/1.1\r\nX: a\0b\r\n\r\n", 30)} << bad
                                     << true << QJsonObject();
        QTest::newRow("bare line feed in a field") << QList<QByteArray>{"GET /echo HTTP/1.1\r\nX: a\nb\r\n\r\n"} << bad
                                                   << true << QJsonObject();
        // A head with bare line feeds never ends in CR LF CR LF: refused at
        // once rather than left waiting for the idle time-out.
        QTest::newRow("bare line feeds only") << QList<QByteArray>{"GET /echo HTTP/1.1\nHost: h\n\n"} << bad << true
                                              << QJsonObject();
        // A bare LF is refused even before the head is complete, without waiting for more data.
        QTest::newRow("bare line feed, head unfinished") << QList<QByteArray>{"GET /echo HTTP/1.1\nHost: h"} << bad
                                                         << true << QJsonObject();
        QTest::newRow("carriage return inside a line") << QList<QByteArray>{"GET /echo HTTP/1.1\rX: a"} << bad << true
                                                       << QJsonObject();
        // The later field replaces the earlier one even in another case, and the earlier spelling
        // is removed from the headers.
        QTest::newRow("one field in two cases: the later wins")
            << QList<QByteArray>{"GET /echo HTTP/1.1\r\nX-One: a\r\nx-one: b\r\n\r\n"} << ok << false
            << QJsonObject{{"headers", QJsonObject{{"x-one", "b"}, {"X-One", QJsonValue()}}}};
        {
            // Past a few fields the names are looked up another way: a later
            // field still replaces an earlier one in another case, whether
            // the earlier came before that point or after it.
            QByteArray head = "GET /echo HTTP/1.1\r\n";
            // Forty fields X-F0 to X-F39 push the count past the point where lookup changes. The
            // three overrides then hit a field near the start, one near the end, and one in the
            // same case.
            for (int i = 0; i < 40; ++i)
                head += "X-F" + QByteArray::number(i) + ": v" + QByteArray::number(i) + "\r\n";
            head += "x-f3: late\r\nx-f35: later\r\nX-F39: v39 again\r\n\r\n";
            QTest::newRow("many fields, some in two cases")
                << QList<QByteArray>{head} << ok << false
                << QJsonObject{{"headers", QJsonObject{{"x-f3", "late"}, {"X-F3", QJsonValue()}, {"x-f35", "later"},
                                                       {"X-F35", QJsonValue()}, {"X-F39", "v39 again"},
                                                       {"X-F0", "v0"}, {"X-F38", "v38"}}}};
        }
        // Tabs and spaces around the target and after the version are trimmed.
        QTest::newRow("white space around the target")
            << QList<QByteArray>{"GET \t/echo/t?a=b\t HTTP/1.1 \r\n\r\n"} << ok << false
            << QJsonObject{{"path", "/echo/t"}, {"query", "a=b"}, {"version", "HTTP/1.1"}, {"method", "GET"}};
        // A length too large for 64 bits is answered 413 like any oversized body, not 400.
        QTest::newRow("length beyond 64 bits")
            << QList<QByteArray>{"POST /echo HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n"}
            << QByteArray("HTTP/1.1 413 Payload Too Large") << true << QJsonObject();
        // 16777217 is one byte over 16 MiB (16 × 1024 × 1024 = 16777216), so the length alone is
        // enough for refusal.
        QTest::newRow("length above 16 MiB") << QList<QByteArray>{"POST /echo HTTP/1.1\r\nContent-Length: 16777217\r\n\r\n"}
                                             << QByteArray("HTTP/1.1 413 Payload Too Large") << true << QJsonObject();
        // A transfer coding is answered 501 and the connection closes before any chunk is read.
        QTest::newRow("transfer coding")
            << QList<QByteArray>{"POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"}
            << QByteArray("HTTP/1.1 501 Not Implemented") << true << QJsonObject();
        // A 17000-byte value puts the head above 16384 bytes, so it is refused with 431.
        QTest::newRow("head above 16 KiB")
            << QList<QByteArray>{"GET /echo HTTP/1.1\r\nX-Big: " + QByteArray(17000, 'a') + "\r\n\r\n"}
            << QByteArray("HTTP/1.1 431 Request Header Fields Too Large") << true << QJsonObject();
        // The same size without a terminator is refused too, so an endless head cannot grow the
        // buffer.
        QTest::newRow("unended head above 16 KiB") << QList<QByteArray>{"GET /echo HTTP/1.1\r\nX-Big: " + QByteArray(17000, 'a')}
                                                   << QByteArray("HTTP/1.1 431 Request Header Fields Too Large") << true
                                                   << QJsonObject();
    }
    void parsesRequests()
    {
        QFETCH(QList<QByteArray>, pieces);
        QFETCH(QByteArray, status);
        QFETCH(bool, closes);
        QFETCH(QJsonObject, seen);
        NetClient c(m_port);
        QVERIFY(c.sendSplit(pieces));
        HttpReply reply;
        QVERIFY(c.readReply(reply));
        // Compares the status line alone, because the rest of the head differs between rows.
        QCOMPARE(reply.head.left(reply.head.indexOf("\r\n")), status);
        // The Server field must appear on every response, refusals included.
        QCOMPARE(reply.field("Server"), QByteArray("Halvex application server/20.0"));
        const QJsonObject got = jsonOf(reply.body);
        // Checks only the keys this row names, leaving the rest of the echo unconstrained.
        for (auto it = seen.begin(); it != seen.end(); ++it) {
            if (it.value().isObject()) {
                const QJsonObject want = it.value().toObject();
                for (auto w = want.begin(); w != want.end(); ++w) {
                    if (w.value().isNull()) // not there at all
                        QVERIFY2(!got.value(it.key()).toObject().contains(w.key()), qPrintable(w.key()));
                    else
                        QCOMPARE(got.value(it.key()).toObject().value(w.key()), w.value());
                }
            } else {
                QCOMPARE(got.value(it.key()), it.value());
            }
        }
        // The Connection field must say close exactly when the row expects the server to close.
        QCOMPARE(reply.field("Connection") == "close", closes);
        if (closes) {
            // The server must actually close, not just announce it.
            QVERIFY(c.waitClosed(5000));
            // Parser refusals carry only these three fields after the status line, with no
            // Content-Type and an empty body.
            if (reply.code != 200) // the parser's own refusals are complete responses
                QCOMPARE(reply.head.mid(reply.head.indexOf("\r\n") + 2),
                         QByteArray("Server: Halvex application server/20.0\r\nContent-Length: 0\r\nConnection: close"));
        } else {
            // On a kept connection, a second request must be answered as a fresh one. This shows
            // that the first request, body included, was consumed exactly.
            QVERIFY(c.send("GET /echo/again HTTP/1.1\r\n\r\n"));
            QVERIFY(c.readReply(reply));
            QCOMPARE(jsonOf(reply.body).value("path").toString(), QString("/echo/again"));
        }
    }

    // The status lines, the fields and their order, byte for byte; header
    // values lose CR, LF and NUL on the way out.
    void respondsByteForByte_data()
    {
        // The query is placed into the target unencoded, and the handler sees its %-escapes
        // decoded, as the location rows show.
        QTest::addColumn<QByteArray>("query");
        QTest::addColumn<QByteArray>("expected");
        const QByteArray server = "Server: Halvex application server/20.0\r\n";
        // Without keep=1 the response closes, and Connection: close comes last among the fields.
        QTest::newRow("404 empty") << QByteArray("code=404&type=text/html")
                                   << "HTTP/1.1 404 Not found\r\n" + server
                                          + "Content-Type: text/html\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        // A code with no known phrase gives a status line ending after the number. A missing type
        // gives an empty Content-Type field.
        QTest::newRow("500 without phrase") << QByteArray("code=500&body=x")
                                            << "HTTP/1.1 500\r\n" + server
                                                   + "Content-Type: \r\nContent-Length: 1\r\nConnection: close\r\n\r\nx";
        // Kept open: no Connection field at all.
        QTest::newRow("200 kept open") << QByteArray("code=200&body=hi&type=text/plain&keep=1")
                                       << "HTTP/1.1 200 Ok\r\n" + server + "Content-Type: text/plain\r\nContent-Length: 2\r\n\r\nhi";
        QTest::newRow("400 of a handler") << QByteArray("code=400")
                                          << "HTTP/1.1 400 Parameter format or content error\r\n" + server
                                                 + "Content-Type: \r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        QTest::newRow("403") << QByteArray("code=403")
                             << "HTTP/1.1 403 Forbidden\r\n" + server
                                    + "Content-Type: \r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        QTest::newRow("301 location") << QByteArray("code=301&body=%20http://h:1/p%20&type=text/html")
                                      << "HTTP/1.1 301 Permanently moved\r\nLocation: http://h:1/p\r\n" + server
                                             + "Content-Type: text/html\r\nContent-Length: 14\r\nConnection: close\r\n\r\n"
                                               " http://h:1/p ";
        QTest::newRow("302 location") << QByteArray("code=302&body=/x")
                                      << "HTTP/1.1 302 Temporarily moved\r\nLocation: /x\r\n" + server
                                             + "Content-Type: \r\nContent-Length: 2\r\nConnection: close\r\n\r\n/x";
        QTest::newRow("location injection") << QByteArray("code=301&body=http://x/%0D%0ASet-Cookie:%20a=b%00")
                                            << "HTTP/1.1 301 Permanently moved\r\nLocation: http://x/Set-Cookie: a=b\r\n"
                                                   + server
                                                   + "Content-Type: \r\nContent-Length: 27\r\nConnection: close\r\n\r\n"
                                                   + QByteArray("http://x/\r\nSet-Cookie: a=b\0", 27);
        // The same stripping applies to Content-Type, which joins the two parts into one value.
        QTest::newRow("type injection") << QByteArray("code=200&body=b&type=text/html%0D%0AX-Evil:%201")
                                        << "HTTP/1.1 200 Ok\r\n" + server
                                               + "Content-Type: text/htmlX-Evil: 1\r\nContent-Length: 1\r\nConnection: close\r\n\r\nb";
    }
    void respondsByteForByte()
    {
        QFETCH(QByteArray, query);
        QFETCH(QByteArray, expected);
        NetClient c(m_port);
        QVERIFY(c.send("GET /status?" + query + " HTTP/1.1\r\n\r\n"));
        QByteArray got;
        // A closing response is read until close, which also proves nothing follows it. A kept
        // response is read by exact size, since the server will not close.
        if (expected.contains("Connection: close"))
            QVERIFY(c.receiveUntilClosed(got, 5000));
        else
            QVERIFY(c.receiveExactly(got, expected.size(), 5000));
        QCOMPARE(got, expected);
    }

    void contentTypes_data()
    {
        QTest::addColumn<QString>("suffix");
        QTest::addColumn<QByteArray>("type");
        // Lookup is by exact suffix: "PNG" gives nothing, as do unknown and empty suffixes.
        const QList<QPair<QString, QByteArray>> table = {
            {"css", "text/css"},          {"gif", "image/gif"},
            {"htm", "text/html; charset=UTF-8"}, {"html", "text/html; charset=UTF-8"},
            {"hts", "text/html; charset=UTF-8"}, {"ico", "image/x-icon"},
            {"jpe", "image/jpeg"},        {"jpeg", "image/jpeg"},
            {"jpg", "image/jpeg"},        {"jpz", "image/jpeg"},
            {"json", "application/json"}, {"js", "application/x-javascript"},
            {"png", "image/png"},         {"svg", "image/svg+xml"},
            {"wasm", "application/wasm; charset=UTF-8"}, {"wpkg", "application/wasm; charset=UTF-8"},
            {"PNG", ""},                  {"txt", ""},
            {"", ""}};
        for (const auto &row : table)
            QTest::newRow(qPrintable(row.first.isEmpty() ? QStringLiteral("(none)") : row.first)) << row.first << row.second;
    }
    void contentTypes()
    {
        QFETCH(QString, suffix);
        QFETCH(QByteArray, type);
        // respondContentType needs no connection, so a handler without a socket is enough.
        TestHttp client(nullptr);
        QCOMPARE(client.respondContentType(suffix), type);
    }

    // Paths are decoded once and must stay under the root, links resolved.
    void filesStayUnderTheRoot_data()
    {
        QTest::addColumn<QString>("path");
        // Expected paths are relative to the canonical root, and the suffix is what the lookup
        // reports.
        QTest::addColumn<QString>("found");  // relative to the root; empty: not found
        QTest::addColumn<QString>("suffix");
        // A directory is served through the first index name that exists, so "/" gives index.html.
        QTest::newRow("root index") << "/" << "index.html" << "html";
        QTest::newRow("file") << "/a.png" << "a.png" << "png";
        QTest::newRow("dot segment") << "/./a.png" << "a.png" << "png";
        QTest::newRow("encoded space") << "/sp%20ace.txt" << "sp ace.txt" << "txt";
        QTest::newRow("nested") << "/sub/b.css" << "sub/b.css" << "css";
        // A link that stays inside is reported under its own name, not its target, and therefore
        // has no suffix.
        QTest::newRow("link inside") << "/sub/inner-link" << "sub/inner-link" << "";
        // The lookup accepts an index that is a directory. Only loadFile refuses it later, which
        // staticFilesWithCurl sees as 403.
        QTest::newRow("index that is a directory") << "/sub2" << "sub2/dirindex" << "";
        QTest::newRow("dot dot") << "/../outside/secret.txt" << "" << "";
        // A ".." segment is refused even when the result would stay inside the root.
        QTest::newRow("dot dot inside") << "/sub/../a.png" << "" << "";
        QTest::newRow("encoded dot dot") << "/%2e%2e/outside/secret.txt" << "" << "";
        QTest::newRow("encoded slashes") << "/sub/..%2f..%2foutside/secret.txt" << "" << "";
        // Decoding happens once, so "%252e" becomes the literal name "%2e" and nothing is found.
        QTest::newRow("decoded once") << "/%252e%252e/outside/secret.txt" << "" << "";
        QTest::newRow("link out") << "/escape-link" << "" << "";
        QTest::newRow("directory link out") << "/escape-dir/secret.txt" << "" << "";
        QTest::newRow("fifo") << "/fifo" << "" << "";
        QTest::newRow("NUL") << "/a.png%00.html" << "" << "";
        QTest::newRow("missing") << "/nothing" << "" << "";
        // A directory that has none of the index names is not found.
        QTest::newRow("directory without index") << "/sub/" << "" << "";
        // The suffix follows QFileInfo: ".hidden" has suffix "hidden" and "v.tar.gz" has suffix
        // "gz".
        QTest::newRow("name that starts with a dot") << "/.hidden" << ".hidden" << "hidden";
        QTest::newRow("two dots in the name") << "/v.tar.gz" << "v.tar.gz" << "gz";
        QTest::newRow("dot in the directory only") << "/dot.d/plain" << "dot.d/plain" << "";
        QTest::newRow("doubled slash") << "/sub//b.css" << "sub/b.css" << "css";
        // A trailing slash after a file name still finds the file.
        QTest::newRow("slash after a file") << "/sub/b.css/" << "sub/b.css" << "css";
        QTest::newRow("no slash first") << "sub/b.css" << "sub/b.css" << "css";
        // A trailing "." is refused although a leading "/./" is accepted.
        QTest::newRow("dot segment last") << "/sub/." << "" << "";
    }
    void filesStayUnderTheRoot()
    {
        QFETCH(QString, path);
        QFETCH(QString, found);
        QFETCH(QString, suffix);
        // Both ways: the kernel's lookup beneath the root, and resolving
        // links and comparing paths where the kernel cannot.
        for (bool beneath : {true, false}) {
            // The switch is process-wide, so it is set back to true before any check can return
            // early and leave other tests on the wrong path.
            HX2HttpClient::setBeneathLookup(beneath);
            TestHttp client(nullptr);
            QString outPath, outSuffix;
            const bool ok = client.absoluteFilePath(outPath, outSuffix, path, g_webRoot, {"index.html", "dirindex"});
            HX2HttpClient::setBeneathLookup(true);
            QCOMPARE(ok, !found.isEmpty());
            if (ok) {
                // The root is canonicalised because the temporary directory's own path may contain
                // links.
                QCOMPARE(outPath, QFileInfo(g_webRoot).canonicalFilePath() + "/" + found);
                QCOMPARE(outSuffix, suffix);
                QCOMPARE(outSuffix, QFileInfo(outPath).suffix());
            }
            // A compiled-in root that holds nothing finds nothing.
            QVERIFY(!client.absoluteFilePath(outPath, outSuffix, path, ":/res/wwwdir", {"index.html"}));
        }
    }

    void loadsRegularFilesOnly()
    {
        TestHttp client(nullptr);
        // A marker value lets the failure cases show that out is left untouched.
        QByteArray out = "untouched";
        QVERIFY(client.loadFile(out, g_webRoot + "/sub/b.css"));
        QCOMPARE(out, QByteArray("b{}"));
        // What the lookup found is what is read, even if the name is
        // replaced in between.
        QString found, suffix;
        // An empty index list is enough for a plain file.
        QVERIFY(client.absoluteFilePath(found, suffix, "/sub/b.css", g_webRoot, {}));
        QVERIFY(QFile::rename(g_webRoot + "/sub/b.css", g_webRoot + "/sub/b.old"));
        // Between lookup and load, the name is swapped for a link out of the root. The checks pass
        // only if loadFile returns the contents the lookup found.
        QVERIFY(QFile::link("../../outside/secret.txt", g_webRoot + "/sub/b.css"));
        QVERIFY(client.loadFile(out, found));
        // Restores sub/b.css, which staticFilesWithCurl and other rows still use.
        QVERIFY(QFile::remove(g_webRoot + "/sub/b.css"));
        QVERIFY(QFile::rename(g_webRoot + "/sub/b.old", g_webRoot + "/sub/b.css"));
        QCOMPARE(out, QByteArray("b{}"));
        out = "untouched";
        // A directory, the FIFO and a missing name all fail without changing out.
        QVERIFY(!client.loadFile(out, g_webRoot + "/sub"));
        QVERIFY(!client.loadFile(out, g_webRoot + "/fifo"));
        QVERIFY(!client.loadFile(out, g_webRoot + "/missing"));
        QCOMPARE(out, QByteArray("untouched"));
    }

    // Requests sent back to back are all answered, in order, also when
    // their answers are far larger than the socket buffers and the peer
    // reads late: output above the high-water mark holds input back.
    void pipelinedRequestsInOrder()
    {
        NetClient c(m_port);
        QByteArray batch;
        // Fifty requests go in one write, and the replies must come back in the same order.
        for (int i = 0; i < 50; ++i)
            batch += "GET /echo/" + QByteArray::number(i) + " HTTP/1.1\r\nHost: h\r\n\r\n";
        QVERIFY(c.send(batch));
        for (int i = 0; i < 50; ++i) {
            HttpReply reply;
            QVERIFY(c.readReply(reply));
            QCOMPARE(jsonOf(reply.body).value("path").toString(), "/echo/" + QString::number(i));
        }
        batch.clear();
        // Twenty-four replies of just over 1 MiB each, about 24 MiB in total, far exceed the
        // socket buffers.
        for (int i = 0; i < 24; ++i)
            batch += "GET /big?n=" + QByteArray::number(1024 * 1024 + i) + " HTTP/1.1\r\n\r\n";
        QVERIFY(c.send(batch));
        // Reading late lets unread output pile up in the server, which must then hold back further
        // input instead of buffering every reply.
        QThread::msleep(500);
        for (int i = 0; i < 24; ++i) {
            HttpReply reply;
            QVERIFY(c.readReply(reply, 20000));
            QCOMPARE(reply.body.size(), 1024 * 1024 + i);
            // Each size is i bytes larger than the last, so a swapped or truncated reply fails the
            // size check before the content check.
            QCOMPARE(reply.body, pattern(1024 * 1024 + i));
        }
    }

    // HEAD gets the fields of the response but not its body, and the
    // connection stays usable.
    void headSendsNoBody()
    {
        NetClient c(m_port);
        // Both requests go in one write. If HEAD sent its 100 bytes, they would be read as the
        // start of the second reply.
        QVERIFY(c.send("HEAD /big?n=100 HTTP/1.1\r\n\r\nGET /echo/next HTTP/1.1\r\n\r\n"));
        HttpReply reply;
        QVERIFY(c.readReply(reply, 5000, true));
        QCOMPARE(reply.code, 200);
        QCOMPARE(reply.field("Content-Length"), QByteArray("100"));
        QVERIFY(c.readReply(reply));
        QCOMPARE(jsonOf(reply.body).value("path").toString(), QString("/echo/next"));
    }

    void expectContinue_data()
    {
        QTest::addColumn<QByteArray>("field");
        QTest::newRow("as written in the RFC") << QByteArray("Expect: 100-continue");
        QTest::newRow("name in lower case") << QByteArray("expect: 100-continue");
    }
    void expectContinue()
    {
        QFETCH(QByteArray, field);
        NetClient c(m_port);
        QVERIFY(c.send("POST /echo HTTP/1.1\r\n" + field + "\r\nContent-Length: 5\r\n\r\n"));
        QByteArray got;
        // 25 is the length of "HTTP/1.1 100 Continue\r\n\r\n": 21 bytes of text and 4 for the two
        // line ends. The interim reply must come before any body is sent.
        QVERIFY(c.receiveExactly(got, 25, 5000));
        QCOMPARE(got, QByteArray("HTTP/1.1 100 Continue\r\n\r\n"));
        QVERIFY(c.send("hello"));
        HttpReply reply;
        QVERIFY(c.readReply(reply));
        QCOMPARE(jsonOf(reply.body).value("body").toString(), QString("hello"));
    }

    // curl: one connection for several requests, HEAD, bodies (with its own
    // 100-continue), the largest body, ranges (not supported: the whole
    // file with 200), a body over the limit and a chunked one refused.
    void withCurl()
    {
        const QString echo = curlUrl(m_port, "/echo/x");
        // Two transfers in one curl run. num_connects of 1 and then 0 shows the second reused the
        // first connection.
        ToolRun run = curl({"-o", "/dev/null", "-w", "%{num_connects} %{http_code}\\n", echo, "-o", "/dev/null", echo});
        QVERIFY2(run.finished && run.exitCode == 0, run.story().constData());
        QCOMPARE(run.out, QByteArray("1 200\n0 200\n"));

        run = curl({"-I", "-w", "%{num_connects}\\n", curlUrl(m_port, "/big?n=300"), curlUrl(m_port, "/big?n=300")});
        QVERIFY2(run.finished && run.exitCode == 0, run.story().constData());
        QVERIFY(run.out.contains("Content-Length: 300\r\n"));
        // Both heads are printed, and the second -w line reports 0 connects, so no body separated
        // the two and the connection survived HEAD.
        QVERIFY(run.out.endsWith("\r\n\r\n0\n")); // no body, and the connection was reused

        const QString bodyFile = m_dir.filePath("body.bin");
        // An odd size of 3 MiB plus 17 bytes means the body does not end on a buffer boundary.
        const QByteArray body = pattern(3 * 1024 * 1024 + 17);
        {
            QFile f(bodyFile);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(body);
        }
        const QByteArray expected =
            QByteArray::number(body.size()) + " " + QCryptographicHash::hash(body, QCryptographicHash::Sha1).toHex();
        run = curl({"--data-binary", "@" + bodyFile, curlUrl(m_port, "/len")});
        QVERIFY2(run.finished && run.exitCode == 0, run.story().constData());
        QCOMPARE(run.out, expected);
        // curl adds Expect: 100-continue for large uploads by default. The empty "Expect:" removes
        // it, so this run sends the body at once.
        run = curl({"-H", "Expect:", "--data-binary", "@" + bodyFile, curlUrl(m_port, "/len")});
        QCOMPARE(run.out, expected);

        // -D - prints the head to stdout. The range is ignored, so the answer is 200 with all 1000
        // bytes and no Content-Range.
        run = curl({"-D", "-", "-r", "0-9", curlUrl(m_port, "/files/a.png")});
        QVERIFY2(run.finished && run.exitCode == 0, run.story().constData());
        QVERIFY(run.out.startsWith("HTTP/1.1 200 Ok\r\n"));
        QVERIFY(!run.out.contains("Content-Range"));
        QVERIFY(run.out.contains("Content-Type: image/png\r\n"));
        QVERIFY(run.out.endsWith(pattern(1000)));

        const QString hugeFile = m_dir.filePath("huge.bin");
        {
            QFile f(hugeFile);
            QVERIFY(f.open(QIODevice::WriteOnly));
            // resize makes a file of zeros one byte over 16 MiB without writing a buffer of that
            // size.
            QVERIFY(f.resize(16 * 1024 * 1024 + 1));
        }
        run = curl({"-o", "/dev/null", "-w", "%{http_code}", "-H", "Expect: 100-continue", "--data-binary",
                    "@" + hugeFile, curlUrl(m_port, "/len")});
        // With Expect set, the 413 must come from the announced length before curl sends the body.
        QCOMPARE(run.out, QByteArray("413"));
        run = curl({"-o", "/dev/null", "-w", "%{http_code}", "-H", "Transfer-Encoding: chunked", "--data-binary",
                    "@" + bodyFile, curlUrl(m_port, "/len")});
        QCOMPARE(run.out, QByteArray("501"));
    }

    void staticFilesWithCurl_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QByteArray>("code");
        QTest::addColumn<QByteArray>("type");
        QTest::newRow("index") << "/files/" << QByteArray("200") << QByteArray("text/html; charset=UTF-8");
        QTest::newRow("png") << "/files/a.png" << QByteArray("200") << QByteArray("image/png");
        QTest::newRow("missing") << "/files/none.css" << QByteArray("404") << QByteArray("text/html");
        // --path-as-is stops curl from collapsing "../", so the server sees the traversal itself.
        QTest::newRow("traversal") << "/files/../../outside/secret.txt" << QByteArray("404") << QByteArray("text/html");
        QTest::newRow("link out") << "/files/escape-link" << QByteArray("404") << QByteArray("text/html");
        // The lookup finds sub2's index, but it is a directory, so loadFile fails and the handler
        // answers 403.
        QTest::newRow("unreadable index") << "/files/sub2/" << QByteArray("403") << QByteArray("text/html");
    }
    void staticFilesWithCurl()
    {
        QFETCH(QString, path);
        QFETCH(QByteArray, code);
        QFETCH(QByteArray, type);
        const ToolRun run = curl({"--path-as-is", "-o", "/dev/null", "-w", "%{http_code} %{content_type}",
                                  curlUrl(m_port, path)});
        QVERIFY2(run.finished && run.exitCode == 0, run.story().constData());
        QCOMPARE(run.out, code + " " + type);
    }
};

QTEST_GUILESS_MAIN(TestHx2HttpClient)
#include "tst_hx2httpclient.moc"
