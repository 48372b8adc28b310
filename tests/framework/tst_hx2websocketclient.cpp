// The WebSocket handler on the real engine: the upgrade (RFC 6455 accept
// key, refused origins), framing cases in the manner of the Autobahn suite
// (lengths, fragmentation, control frames, the close handshake, bounds),
// the pong interval, and the real clients: python3-websockets and a
// headless Chromium page that exchanges a text and a binary message.
#include "hx2cabinet.h"
#include "hx2outputbudget.h"
#include "hx2tcpserver.h"
#include "hx2websocketclient.h"
#include "netclient.h"
#include "tsansuppressions.h"

#include <QFile>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtEndian>
#include <QtTest>

#include <atomic>
#include <mutex>

namespace {

// Page served as /index.html. Its script opens a WebSocket to the same host and port and sends a
// text and a binary message. It writes both echoes into #result, then sends "done". The trailing
// image keeps the load event pending until that "done" arrives.
const char Page[] = R"(<!DOCTYPE html>
<html><head><title>exchange</title></head><body>
<div id="result">pending</div>
<script>
const out = [];
const ws = new WebSocket('ws://' + location.host + '/');
ws.binaryType = 'arraybuffer';
ws.onopen = () => { ws.send('hello'); ws.send(new Uint8Array([1, 2, 3, 250])); };
ws.onmessage = (e) => {
  out.push(typeof e.data === 'string' ? 'text:' + e.data
                                      : 'binary:' + Array.from(new Uint8Array(e.data)).join(','));
  if (out.length === 2) {
    document.getElementById('result').textContent = out.join(' ');
    ws.send('done');
  }
};
ws.onerror = () => { document.getElementById('result').textContent = 'error'; };
</script>
<img src="/gate.png">
</body></html>
)";

// Holds the value last passed to rise(). It is atomic because rise() runs on a connection's thread
// while the test thread reads it.
std::atomic<int> g_rise{0};

// The page's image is held back until the page's script has written its
// result and said "done" over its WebSocket: the browser's load event, and
// so its DOM dump, waits for it.  The gate is answered from the WebSocket
// connection's thread.
std::mutex g_gateMutex;
// Declared ahead so that g_gate can point at a handler before the class body.
class EchoWs;
// Points to the connection whose /gate.png request is left unanswered. It is read and written only
// under g_gateMutex. httpRequest sets it, and offline() or a "done" message clears it.
EchoWs *g_gate = nullptr;
// Once "done" has been seen, a later /gate.png request is refused at once instead of hanging.
// withHeadlessChromium resets it before each run.
bool g_done = false;

// Test handler on the real engine. It serves the page and the gate, routes plain HTTP requests,
// and echoes WebSocket messages, with a few payloads treated as commands.
class EchoWs : public HX2WebSocketClient
{
public:
    using HX2WebSocketClient::HX2WebSocketClient;

    // Clears g_gate if it points here, so a later "done" on another connection never responds
    // through a connection that has gone offline.
    void offline() override
    {
        std::lock_guard<std::mutex> lock(g_gateMutex);
        if (g_gate == this)
            g_gate = nullptr;
    }
    // Records the protocol number the engine reports once the upgrade is done; upgradeResponse
    // expects 8.
    void rise(int protocol) override { g_rise = protocol; }

    // Only the method and path are used. Each branch answers at once, except the gate branch,
    // which may leave the request open.
    void httpRequest(const QString &method, const QString &path, const QString &, const QByteArray &,
                     const QHash<QByteArray, QByteArray> &, const QHash<QString, QString> &,
                     const QByteArray &) override
    {
        if (path == QLatin1String("/index.html")) {
            respond(200, Page, respondContentType("html"), true);
        } else if (path == QLatin1String("/gate.png")) {
            std::lock_guard<std::mutex> lock(g_gateMutex);
            // The check and the store share one lock with the "done" branch of websocketRequest.
            // Either "done" came first and the gate is refused here, or g_gate is set before
            // "done" can take the lock and answer it.
            if (g_done)
                respond(404, QByteArray(), "text/html", false);
            else
                g_gate = this;
        } else if (path == QLatin1String("/")) {
            // Non-upgraded requests to "/" end here; for example POST / gives "plain POST".
            // upgradeConditions checks this prefix on every 200 row.
            respond(200, "plain " + method.toUtf8(), "text/plain", false);
        } else {
            respond(404, QByteArray(), "text/html", false);
        }
    }

    // Dispatch depends on the payload bytes, not the opcode, so a binary frame saying "done" also
    // opens the gate.
    void websocketRequest(int opcode, const QByteArray &payload) override
    {
        if (payload == "done") {
            std::lock_guard<std::mutex> lock(g_gateMutex);
            g_done = true;
            // The held image is answered from this WebSocket connection's thread, which ends the
            // page's load.
            if (g_gate)
                g_gate->respond(404, QByteArray(), "text/html", false);
            g_gate = nullptr;
        } else if (payload.startsWith("fill:")) {
            // A payload of "fill:N" asks for a text frame of N 'f' bytes; "fill:1048576" yields 1
            // MiB. A non-numeric N makes toInt() return 0, giving an empty frame.
            write(Text, QByteArray(payload.mid(5).toInt(), 'f'));
        } else if (payload == "whoami") {
            // Reports the cabinet's protocol, client address and token, so the test can see what
            // the upgrade stored.
            const QJsonObject who{{"protocol", cabinet()->value("protocol")},
                                  {"clientip", cabinet()->value("clientip")},
                                  {"token", cabinet()->value("token")}};
            write(Text, QJsonDocument(who).toJson(QJsonDocument::Compact));
        } else {
            // Anything else is echoed back with the opcode it came with.
            write(quint8(opcode), payload);
        }
    }
};

// A server frame as RFC 6455 has it: FIN, no mask, the shortest length.
QByteArray serverFrame(int opcode, const QByteArray &payload)
{
    // The first byte is the FIN bit with the opcode; RSV bits stay zero.
    QByteArray out(1, char(0x80 | opcode));
    const int n = payload.size();
    // Lengths up to 125 fit the 7-bit field. For 126..65535, marker 126 is followed by 16
    // big-endian bits, so 126 gives 7e 00 7e. Above that, marker 127 is followed by 64 bits, so
    // 65536 gives 7f 00 00 00 00 00 01 00 00.
    if (n < 126) {
        out.append(char(n));
    } else if (n < 65536) {
        out.append(char(126));
        out.append(char(n >> 8)).append(char(n & 0xff));
    } else {
        out.append(char(127));
        for (int shift = 56; shift >= 0; shift -= 8)
            out.append(char((quint64(n) >> shift) & 0xff));
    }
    return out + payload;
}

// Two-byte big-endian close status; 1002 becomes 0x03 0xEA.
QByteArray status(quint16 code) { return QByteArray(1, char(code >> 8)) + char(code & 0xff); }

QByteArray cf(quint8 first, const QByteArray &payload) { return NetClient::clientFrame(first, payload); }

QByteArray frameBytes(const WsFrame &f)
{
    QByteArray out(1, char((f.fin ? 0x80 : 0) | f.opcode));
    // lengthBytes records the width the server used. Re-encoding with that width means a
    // non-shortest length makes the comparison with serverFrame fail. A masked server frame gets
    // the literal "MASK" bytes, so it can never equal an unmasked expectation.
    if (f.lengthBytes == 0) {
        out.append(char(f.payload.size()));
    } else if (f.lengthBytes == 2) {
        out.append(char(126));
        out.append(char(f.payload.size() >> 8)).append(char(f.payload.size() & 0xff));
    } else {
        out.append(char(127));
        for (int shift = 56; shift >= 0; shift -= 8)
            out.append(char((quint64(f.payload.size()) >> shift) & 0xff));
    }
    if (f.masked)
        out.append("MASK");
    return out + f.payload;
}

} // namespace

// Runs every case against one live HX2TcpServer on the loopback interface, shared by all tests.
class TestHx2WebSocketClient : public QObject
{
    Q_OBJECT

    HX2TcpServer m_server;
    // Filled from the server after starting on port 0, where the system picks a free port.
    quint16 m_port = 0;

private slots:
    void initTestCase()
    {
        m_server.setTimeout(20000);
        // Every accepted socket gets an EchoWs.
        m_server.setNewClientMethod([](HX2TcpSocket *s) { return new EchoWs(s); });
        QVERIFY(m_server.start(0, "127.0.0.1"));
        m_port = quint16(m_server.port());
    }
    void cleanupTestCase() { QVERIFY(m_server.stop()); }
    // The pong interval is one setting for all connections. Several tests change it, so it goes
    // back to 10000 after each test.
    void cleanup() { HX2WebSocketClient::setPongInterval(10000); }

    void acceptKey()
    {
        // A fixed key and its accept value; upgradeResponse expects the same value in the 101
        // head.
        QCOMPARE(HX2WebSocketClient::makeWebsocketAcceptKey("dGhlIHNhbXBsZSBub25jZQ=="),
                 QByteArray("s3pPLMBiTxaQ9kYGzzhZRbK+xOo="));
    }

    void upgradeResponse()
    {
        g_rise = 0;
        NetClient c(m_port);
        HttpReply reply;
        QVERIFY(c.upgrade(reply));
        // Anchored match of the whole head. It fixes the field order and exact spacing, and
        // requires the Date field to have the IMF-fixdate shape.
        const QRegularExpression head(
            "^HTTP/1\\.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK\\+xOo=\r\nServer:moskel websocket server\r\n"
            "Date:(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \\d\\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
            "\\d{4} \\d\\d:\\d\\d:\\d\\d GMT$");
        QVERIFY2(head.match(QString::fromLatin1(reply.head)).hasMatch(), reply.head.constData());
        // rise() was called with protocol 8, which matches the "protocol" value the cabinet
        // reports below.
        QCOMPARE(g_rise.load(), 8);
        QVERIFY(c.send(cf(0x81, "whoami")));
        WsFrame f;
        QVERIFY(c.readFrame(f));
        const QJsonObject who = QJsonDocument::fromJson(f.payload).object();
        QCOMPARE(who.value("protocol").toInt(), 8);
        QCOMPARE(who.value("clientip").toString(), QString("127.0.0.1"));
        // Only checks that a token of more than ten characters was stored; its value is not
        // checked.
        QVERIFY(who.value("token").toString().size() > 10);
    }

    // Which requests upgrade; the others are plain HTTP requests.
    void upgradeConditions_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<int>("code");
        const QByteArray key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
        const QByteArray v13 = "Sec-WebSocket-Version: 13\r\n";
        const QByteArray up = "Upgrade: websocket\r\n";
        const QByteArray host = "Host: 127.0.0.1:8000\r\n";
        QTest::newRow("upgrade") << "GET / HTTP/1.1\r\n" + host + up + key + v13 << 101;
        // Only version 13 upgrades; with 12 the request falls through to httpRequest and gets 200.
        QTest::newRow("version 12") << "GET / HTTP/1.1\r\n" + host + up + key + "Sec-WebSocket-Version: 12\r\n" << 200;
        // The Upgrade value must match "websocket" as written; the capitalised form is treated as
        // a plain request.
        QTest::newRow("Upgrade: WebSocket") << "GET / HTTP/1.1\r\n" + host + "Upgrade: WebSocket\r\n" + key + v13 << 200;
        QTest::newRow("no key") << "GET / HTTP/1.1\r\n" + host + up + v13 << 200;
        QTest::newRow("POST") << "POST / HTTP/1.1\r\n" + host + up + key + v13 << 200;
        QTest::newRow("same origin") << "GET / HTTP/1.1\r\n" + host + up + key + v13 + "Origin: http://127.0.0.1:8000\r\n"
                                     << 101;
        // Host and Origin host compare without case, and so does the scheme; neither side names a
        // port.
        QTest::newRow("same host, other case") << "GET / HTTP/1.1\r\nHost: LocalHost\r\n" + up + key + v13
                                                          + "Origin: HTTP://localhost\r\n"
                                                   << 101;
        QTest::newRow("other origin") << "GET / HTTP/1.1\r\n" + host + up + key + v13 + "Origin: http://evil.example\r\n"
                                      << 403;
        // An origin is scheme, host and port: a page on another port of the
        // same host is another site.
        QTest::newRow("same host, other port")
            << "GET / HTTP/1.1\r\n" + host + up + key + v13 + "Origin: http://127.0.0.1:8001\r\n" << 403;
        // Leaving out the port means 80, which differs from the Host's 8000.
        QTest::newRow("same host, port left out") << "GET / HTTP/1.1\r\n" + host + up + key + v13 + "Origin: http://127.0.0.1\r\n"
                                                  << 403;
        QTest::newRow("same host and port, other scheme")
            << "GET / HTTP/1.1\r\n" + host + up + key + v13 + "Origin: https://127.0.0.1:8000\r\n" << 403;
        // An explicit :80 equals a Host with no port.
        QTest::newRow("default port written out")
            << "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n" + up + key + v13 + "Origin: http://127.0.0.1:80\r\n" << 101;
        QTest::newRow("null origin") << "GET / HTTP/1.1\r\n" + host + up + key + v13 + "Origin: null\r\n" << 403;
        // With no Host there is nothing to match an Origin against, so it is refused.
        QTest::newRow("origin without host") << "GET / HTTP/1.1\r\n" + up + key + v13 + "Origin: http://127.0.0.1\r\n"
                                             << 403;
        // Field names are case-insensitive (RFC 9110, 5.1), Origin included.
        QTest::newRow("names in lower case") << QByteArray("GET / HTTP/1.1\r\nhost: 127.0.0.1:8000\r\nupgrade: websocket\r\n"
                                                           "sec-websocket-key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                                           "sec-websocket-version: 13\r\n")
                                             << 101;
        QTest::newRow("other origin in lower case")
            << "GET / HTTP/1.1\r\n" + host + up + key + v13 + "origin: http://evil.example\r\n" << 403;
        QTest::newRow("other origin in capitals")
            << "GET / HTTP/1.1\r\n" + host + up + key + v13 + "ORIGIN: http://evil.example\r\n" << 403;
        // A second Origin field that differs only in name case still counts, and the mismatch
        // refuses the upgrade.
        QTest::newRow("same origin, then another in other case")
            << "GET / HTTP/1.1\r\n" + host + up + key + v13 + "Origin: http://127.0.0.1:8000\r\norigin: http://evil.example\r\n"
            << 403;
    }
    // Sends the raw request plus the blank line that ends the head. No answer, not even a refusal,
    // may carry a CORS allow header.
    void upgradeConditions()
    {
        QFETCH(QByteArray, request);
        QFETCH(int, code);
        NetClient c(m_port);
        QVERIFY(c.send(request + "\r\n"));
        HttpReply reply;
        QVERIFY(c.readReply(reply));
        QCOMPARE(reply.code, code);
        QVERIFY(!reply.hasField("Access-Control-Allow-Origin"));
        if (code == 200)
            QVERIFY(reply.body.startsWith("plain "));
    }

    // Frame cases: what the peer sends after the upgrade (each piece in a
    // read of its own), the frames it gets back, and whether the server
    // closes the connection.
    void frames_data()
    {
        QTest::addColumn<QList<QByteArray>>("pieces");
        QTest::addColumn<QList<QByteArray>>("expected");
        QTest::addColumn<bool>("closes");
        using L = QList<QByteArray>;
        // Eleven-byte message that the three-read row splits: the first byte alone, then the rest
        // of the header with the start of the payload, then the remainder.
        const QByteArray hello = cf(0x81, "hello world");
        QTest::newRow("masked text") << L{cf(0x81, "hello")} << L{serverFrame(1, "hello")} << false;
        QTest::newRow("unmasked text") << L{NetClient::clientFrame(0x81, "hi", false)} << L{serverFrame(1, "hi")} << false;
        QTest::newRow("two in one read") << L{cf(0x81, "a") + cf(0x82, "b")} << L{serverFrame(1, "a"), serverFrame(2, "b")}
                                         << false;
        QTest::newRow("one over three reads") << L{hello.left(1), hello.mid(1, 7), hello.mid(8)}
                                              << L{serverFrame(1, "hello world")} << false;
        QTest::newRow("empty") << L{cf(0x81, "")} << L{QByteArray("\x81\x00", 2)} << false;
        QTest::newRow("125 bytes") << L{cf(0x82, QByteArray(125, 'x'))} << L{serverFrame(2, QByteArray(125, 'x'))} << false;
        // 126 is the smallest payload that needs the 16-bit length form.
        QTest::newRow("126 bytes, 16-bit length")
            << L{cf(0x82, QByteArray(126, 'x'))} << L{QByteArray("\x82\x7e\x00\x7e", 4) + QByteArray(126, 'x')} << false;
        QTest::newRow("65535 bytes, 16-bit length")
            << L{cf(0x82, QByteArray(65535, 'y'))} << L{QByteArray("\x82\x7e\xff\xff", 4) + QByteArray(65535, 'y')} << false;
        // 65536 is the smallest payload that needs the 64-bit length form.
        QTest::newRow("65536 bytes, 64-bit length")
            << L{cf(0x82, QByteArray(65536, 'z'))}
            << L{QByteArray("\x82\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10) + QByteArray(65536, 'z')} << false;
        QTest::newRow("fragmented") << L{cf(0x01, "frag"), cf(0x00, "ment"), cf(0x80, "ed")}
                                    << L{serverFrame(1, "fragmented")} << false;
        QTest::newRow("fragments in one read") << L{cf(0x02, "ab") + cf(0x00, "cd") + cf(0x80, "ef")}
                                               << L{serverFrame(2, "abcdef")} << false;
        // Control frames may interleave with fragments; the pong goes out before the completed
        // message.
        QTest::newRow("ping inside a fragmented message") << L{cf(0x02, "ab"), cf(0x89, "p"), cf(0x80, "cd")}
                                                          << L{serverFrame(10, "p"), serverFrame(2, "abcd")} << false;
        QTest::newRow("ping echoes its data") << L{cf(0x89, "data")} << L{serverFrame(10, "data")} << false;
        QTest::newRow("pong dropped") << L{cf(0x8a, "x"), cf(0x81, "after")} << L{serverFrame(1, "after")} << false;
        QTest::newRow("unknown opcode dropped") << L{cf(0x83, "x"), cf(0x81, "after")} << L{serverFrame(1, "after")}
                                                << false;
        // A continuation with no message started is a protocol error, answered with close status
        // 1002.
        QTest::newRow("continuation of nothing") << L{cf(0x80, "x")} << L{serverFrame(8, status(1002))} << true;
        QTest::newRow("new message inside a fragmented one") << L{cf(0x01, "a"), cf(0x81, "b")}
                                                             << L{serverFrame(8, status(1002))} << true;
        // Control frames may carry at most 125 payload bytes.
        QTest::newRow("ping of 126 bytes") << L{cf(0x89, QByteArray(126, 'p'))} << L{serverFrame(8, status(1002))}
                                           << true;
        // A control frame with FIN clear is a protocol error.
        QTest::newRow("fragmented ping") << L{cf(0x09, "p")} << L{serverFrame(8, status(1002))} << true;
        // The close reply repeats only the status; the reason text is dropped.
        QTest::newRow("close echoes its status") << L{cf(0x88, status(1000) + "bye")} << L{serverFrame(8, status(1000))}
                                                 << true;
        QTest::newRow("empty close") << L{cf(0x88, "")} << L{serverFrame(8, "")} << true;
        // A close payload is empty or starts with a two-byte status code.
        QTest::newRow("close of one byte") << L{cf(0x88, "\x03")} << L{serverFrame(8, status(1002))} << true;
        // 1005 may not appear on the wire, so receiving it is a protocol error.
        QTest::newRow("close with a status never sent") << L{cf(0x88, status(1005))} << L{serverFrame(8, status(1002))}
                                                        << true;
        QTest::newRow("close with a status below 1000") << L{cf(0x88, status(999))} << L{serverFrame(8, status(1002))}
                                                        << true;
        QTest::newRow("close with an application status") << L{cf(0x88, status(4000) + "x")}
                                                          << L{serverFrame(8, status(4000))} << true;
        // A frame that follows the close in the same read is ignored; the check after the loop
        // requires that nothing more arrives.
        QTest::newRow("nothing after close") << L{cf(0x88, status(1001)) + cf(0x81, "lost")}
                                             << L{serverFrame(8, status(1001))} << true;
        // Only the header is sent. Its announced length of 16 MiB + 1 is refused with 1009 before
        // any payload arrives.
        QTest::newRow("message above 16 MiB announced")
            << L{NetClient::frameHeader(0x82, 16 * 1024 * 1024 + 1)} << L{serverFrame(8, status(1009))} << true;
        // The top bit of a 64-bit length must be zero.
        QTest::newRow("length with the top bit") << L{NetClient::frameHeader(0x82, 0x8000000000000000ull)}
                                                 << L{serverFrame(8, status(1002))} << true;
        // 9 MiB already received plus 8 MiB announced is 17 MiB, which exceeds 16 MiB. The second
        // header alone triggers the 1009 close.
        QTest::newRow("fragments above 16 MiB") << L{cf(0x02, QByteArray(9 * 1024 * 1024, 'f')), NetClient::frameHeader(0x80, 8 * 1024 * 1024)}
                                                << L{serverFrame(8, status(1009))} << true;
    }
    void frames()
    {
        QFETCH(QList<QByteArray>, pieces);
        QFETCH(QList<QByteArray>, expected);
        QFETCH(bool, closes);
        HX2WebSocketClient::setPongInterval(-1); // every ping is answered here
        NetClient c(m_port);
        HttpReply reply;
        QVERIFY(c.upgrade(reply));
        QCOMPARE(reply.code, 101);
        QVERIFY(c.sendSplit(pieces, 50));
        for (const QByteArray &want : expected) {
            WsFrame f;
            QVERIFY(c.readFrame(f));
            QCOMPARE(frameBytes(f), want);
        }
        // A closing case must end the connection with no further bytes. Otherwise the connection
        // must still echo a new message.
        if (closes) {
            QByteArray rest;
            QVERIFY(c.waitClosed(5000, &rest));
            QCOMPARE(rest, QByteArray());
        } else {
            QVERIFY(c.send(cf(0x81, "alive")));
            WsFrame f;
            QVERIFY(c.readFrame(f));
            QCOMPARE(frameBytes(f), serverFrame(1, "alive"));
        }
    }

    // A peer that sends requests and never reads the replies gets no more
    // handled than its connection may hold unsent: frames already read wait
    // until it reads.  Another client is answered meanwhile.
    void unreadRepliesHoldBackFrames()
    {
        const int peers = 8;
        QByteArray burst;
        // Forty 1 MiB requests are 40 MiB per peer, so 320 MiB across eight peers if all were
        // produced.
        for (int i = 0; i < 40; ++i)
            burst += cf(0x81, "fill:1048576");
        std::vector<std::unique_ptr<NetClient>> deaf;
        qint64 mostUnsent = 0;
        qint64 slowest = -1;
        // Everything inside runs while the heap's peak growth is measured.
        const qint64 grown = peakHeapGrowth([&] {
            for (int i = 0; i < peers; ++i) {
                deaf.emplace_back(new NetClient(m_port));
                HttpReply reply;
                QVERIFY(deaf.back()->upgrade(reply));
                QVERIFY(deaf.back()->send(burst));
            }
            NetClient reader(m_port);
            HttpReply reply;
            QVERIFY(reader.upgrade(reply));
            QElapsedTimer clock;
            clock.start();
            while (clock.elapsed() < 3000) {
                QElapsedTimer rtt;
                rtt.start();
                WsFrame f;
                // Each round trip of the reading client is timed while the deaf peers hold their
                // replies back.
                QVERIFY(reader.send(cf(0x81, "alive")) && reader.readFrame(f, 5000));
                QCOMPARE(f.payload, QByteArray("alive"));
                slowest = qMax(slowest, rtt.elapsed());
                // Samples the engine-wide unsent total alongside each round trip.
                mostUnsent = qMax(mostUnsent, HX2OutputBudget::total());
                QThread::msleep(50);
            }
        });
        qInfo("%d peers asked for 40 MiB each and read nothing: the heap grew by %lld kB, at most %lld kB unsent; a "
              "reader was answered within %lld ms",
              peers, grown / 1024, mostUnsent / 1024, slowest);
        QVERIFY2(slowest < 1000, qPrintable(QString::number(slowest)));
        // Allows 3 MiB unsent per deaf peer, 24 MiB for eight, far below the 320 MiB asked for.
        QVERIFY2(mostUnsent < peers * 3 * 1024 * 1024, qPrintable(QString::number(mostUnsent)));
        QVERIFY2(grown < 64 * 1024 * 1024, qPrintable(QString::number(grown)));
        for (auto &d : deaf)
            d->abort();
        // After the deaf peers abort, their unsent output must be released until the total returns
        // to zero.
        QTRY_COMPARE_WITH_TIMEOUT(HX2OutputBudget::total(), qint64(0), 5000);
    }

    // Frames sent along with the upgrade request are not lost.
    void framesRightAfterTheUpgrade()
    {
        NetClient c(m_port);
        // The upgrade request and its first frame go out in one write, so the frame lies in the
        // same buffer as the head.
        QVERIFY(c.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nSec-WebSocket-Key: a2V5\r\n"
                       "Sec-WebSocket-Version: 13\r\n\r\n"
                       + cf(0x81, "early")));
        HttpReply reply;
        QVERIFY(c.readReply(reply));
        QCOMPARE(reply.code, 101);
        WsFrame f;
        QVERIFY(c.readFrame(f));
        QCOMPARE(f.payload, QByteArray("early"));
    }

    // A ping gets a pong only when the last pong (or the upgrade) is older
    // than the interval.
    void pongInterval()
    {
        HX2WebSocketClient::setPongInterval(300);
        NetClient c(m_port);
        HttpReply reply;
        QVERIFY(c.upgrade(reply));
        WsFrame f;
        // The "early" ping falls within 300 ms of the upgrade, so it gets no pong and the first
        // frame back is the echo of "1".
        QVERIFY(c.send(cf(0x89, "early") + cf(0x81, "1")));
        QVERIFY(c.readFrame(f));
        QCOMPARE(frameBytes(f), serverFrame(1, "1"));
        // 400 ms exceeds the 300 ms interval.
        QThread::msleep(400);
        // "late" is answered, and that pong restarts the interval, so "again" right after it gets
        // none and the next frame is the echo of "2".
        QVERIFY(c.send(cf(0x89, "late") + cf(0x89, "again") + cf(0x81, "2")));
        QVERIFY(c.readFrame(f));
        QCOMPARE(frameBytes(f), serverFrame(10, "late"));
        QVERIFY(c.readFrame(f));
        QCOMPARE(frameBytes(f), serverFrame(1, "2"));
    }

    void withPythonWebsockets()
    {
        // Every ping is answered, so the script's ping gets its pong.
        HX2WebSocketClient::setPongInterval(-1);
        // The script checks a text and a binary echo, a 70000-byte message (past the 16-bit length
        // form), a three-fragment message, a ping and a clean close. It prints the results as one
        // JSON object.
        const QByteArray script = R"(
import asyncio, json, sys
import websockets

async def main(uri):
    out = {}
    async with websockets.connect(uri, max_size=None) as ws:
        await ws.send("hello")
        out["text"] = await ws.recv()
        await ws.send(b"\x00\x01\xfe")
        out["binary"] = list(await ws.recv())
        big = "x" * 70000
        await ws.send(big)
        out["big"] = (await ws.recv()) == big
        await ws.send(["frag", "ment", "ed"])
        out["fragmented"] = await ws.recv()
        pong = await ws.ping(b"abc")
        await asyncio.wait_for(pong, 5)
        out["pong"] = True
        await ws.close(code=1000, reason="bye")
        out["close_code"] = ws.close_code
    print(json.dumps(out))

asyncio.run(main(sys.argv[1]))
)";
        const ToolRun run = runTool("/usr/bin/python3", {"-c", QString::fromUtf8(script),
                                                          QStringLiteral("ws://127.0.0.1:%1/").arg(m_port)},
                                    60000);
        QVERIFY2(run.finished && run.exitCode == 0, run.story().constData());
        const QJsonObject out = QJsonDocument::fromJson(run.out).object();
        QCOMPARE(out.value("text").toString(), QString("hello"));
        // 0xfe is 254.
        QCOMPARE(out.value("binary").toArray(), (QJsonArray{0, 1, 254}));
        QCOMPARE(out.value("big").toBool(), true);
        QCOMPARE(out.value("fragmented").toString(), QString("fragmented"));
        QCOMPARE(out.value("pong").toBool(), true);
        QCOMPARE(out.value("close_code").toInt(), 1000);
    }

    // A real browser loads a page from the engine, whose script exchanges a
    // text and a binary message over a WebSocket to the same engine and
    // writes what came back into the page.
    void withHeadlessChromium()
    {
        {
            // Resets the gate in case an earlier run left it set or open.
            std::lock_guard<std::mutex> lock(g_gateMutex);
            g_done = false;
            g_gate = nullptr;
        }
        // A fresh profile directory keeps the browser from reusing earlier state.
        QTemporaryDir profile;
        QVERIFY(profile.isValid());
        // --dump-dom prints the DOM after the load event. The gate image holds that event back
        // until the script has sent "done", so the dump contains the written result.
        const ToolRun run = runTool(
            "chromium",
            {"--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
             "--disable-background-networking", "--disable-component-update", "--disable-sync",
             "--user-data-dir=" + profile.path(), "--dump-dom", QStringLiteral("http://127.0.0.1:%1/index.html").arg(m_port)},
            90000);
        QVERIFY2(run.started && run.finished, run.err.constData());
        // Text comes first and binary second because the script sends them in that order and the
        // server echoes each in turn.
        QVERIFY2(run.out.contains("<div id=\"result\">text:hello binary:1,2,3,250</div>"),
                 (run.out + run.err.right(2000)).constData());
    }
};

// Runs the tests without a GUI application object.
QTEST_GUILESS_MAIN(TestHx2WebSocketClient)
#include "tst_hx2websocketclient.moc"
