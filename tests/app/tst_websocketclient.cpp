// The agent's HTTP/WebSocket front end, started in-process on loopback
// ports with a test router below the top-level router that serves the
// administrator query, a light command and the release of a page's gate.
// Real clients: curl for commands and files over HTTP and for the
// redirect, python3-websockets for commands over WebSocket, and a headless
// Chromium page that sends a command over a WebSocket and shows the reply.
// The port switch: logins, administrators, refusals, the old server's
// grace period, switches from many threads at once, a switch back to a
// port whose replaced server still answers, and clients busy on both ports
// while the server moves.
#include "appdata.h"
#include "applogger.h"
#include "httptransponder.h"
#include "hx2logger.h"
#include "hx2reply.h"
#include "hx2sessiondb.h"
#include "hx2tcpserver.h"
#include "netclient.h"
#include "privatemounts.h"
#include "requestrouter.h"
#include "testutil.h"
#include "tsansuppressions.h"
#include "websocketclient.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace {

const QString Refused = QStringLiteral("接口缺失(接口名错误，或系统不支持)");

// The page's image is held back until the page's script has shown the
// reply and released it (a command of the test router): the browser's
// load event, and so its DOM dump, waits for it.
std::mutex g_gateMutex;
std::atomic<int> g_pings{0};
class GateClient;
GateClient *g_gate = nullptr;
bool g_released = false;

class GateClient : public HX2HttpClient
{
public:
    using HX2HttpClient::HX2HttpClient;

    void offline() override
    {
        std::lock_guard<std::mutex> lock(g_gateMutex);
        if (g_gate == this)
            g_gate = nullptr;
    }

    void httpRequest(const QString &, const QString &, const QString &, const QByteArray &,
                     const QHash<QByteArray, QByteArray> &, const QHash<QString, QString> &, const QByteArray &) override
    {
        std::lock_guard<std::mutex> lock(g_gateMutex);
        if (g_released)
            respond(404, QByteArray(), "text/html", false);
        else
            g_gate = this;
    }
};

// What the tree of a real appliance would add: the administrator query
// (uid "root" is one; "text" and "bool" answer in the wrong types), a light
// command for load, and the gate of the browser test.
class TestRouter : public HX2TodoRouter
{
    Q_OBJECT
public:
    TestRouter()
    {
        command("__user_isadmin", &TestRouter::__user_isadmin);
        command("test_ping", &TestRouter::test_ping);
        command("test_release", &TestRouter::test_release);
    }

private slots:
    void __user_isadmin(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *)
    {
        const QString uid = params(cmdObject).value("uid").toString();
        QJsonValue isAdmin = uid == "root" ? QJsonValue(1) : QJsonValue(0);
        if (uid == "text")
            isAdmin = QStringLiteral("1");
        else if (uid == "bool")
            isAdmin = true;
        HX2Reply::ok(retObject, QJsonObject{{"isadmin", isAdmin}});
    }
    void test_ping(QJsonObject *retObject, QJsonObject, HX2Cabinet *)
    {
        ++g_pings;
        HX2Reply::ok(retObject, QJsonObject{{"pong", true}});
    }
    void test_release(QJsonObject *retObject, QJsonObject, HX2Cabinet *)
    {
        std::lock_guard<std::mutex> lock(g_gateMutex);
        g_released = true;
        if (g_gate)
            g_gate->respond(404, QByteArray(), "text/html", false);
        g_gate = nullptr;
        HX2Reply::ok(retObject, QJsonObject());
    }
};


quint16 freePort()
{
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost, 0) ? probe.serverPort() : 0;
}

QByteArray post(const QByteArray &body) { return "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body; }

// One command over a fresh connection; the reply object, or {} when the
// connection was refused or closed without a reply.
QJsonObject command(quint16 port, const QJsonObject &object)
{
    NetClient c;
    if (!c.connectTo(port) || !c.send(post(QJsonDocument(object).toJson(QJsonDocument::Compact))))
        return QJsonObject();
    HttpReply reply;
    if (!c.readReply(reply, 20000))
        return QJsonObject();
    return QJsonDocument::fromJson(reply.body).object();
}

ToolRun curl(const QStringList &args) { return runTool("curl", QStringList{"-s", "--max-time", "30"} + args, 40000); }

} // namespace

class TestWebSocketClient : public QObject
{
    Q_OBJECT

    AppData *m_app = nullptr;
    TestRouter m_router;
    QTemporaryDir m_dir;
    quint16 m_port = 0;  // where the front end listens between tests
    QString m_adminToken;
    QString m_userToken;
    std::mutex m_recordsMutex;
    QList<QJsonObject> m_records;

    QList<QJsonObject> records()
    {
        std::lock_guard<std::mutex> lock(m_recordsMutex);
        return m_records;
    }
    QJsonObject relisten(quint16 via, const QString &token, const QJsonValue &port)
    {
        return command(via, QJsonObject{{"cmd", "httpserver_relisten"}, {"token", token},
                                        {"params", QJsonObject{{"port", port}}}});
    }

private slots:
    void initTestCase();
    void cleanupTestCase();

    void httpCommandsWithCurl_data();
    void httpCommandsWithCurl();
    void commandsCheckTheOrigin_data();
    void commandsCheckTheOrigin();
    void staticFiles_data();
    void staticFiles();
    void requestBodiesStayOutOfTheLog();
    void websocketCommandsWithPython();
    void commandFromAChromiumPage();
    void redirect_data();
    void redirect();
    void redirectWithCurl();
    void relistenRefusals_data();
    void relistenRefusals();
    void relistenSwitchesAndTheOldPortFades();
    void relistenBackToALingeringPort();
    void relistenFromManyThreads();
    void relistenUnderLoad();
    void sessionGenerateStoresNothing();
};

void TestWebSocketClient::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_app = AppData::creator();
    m_app->logger()->setFilePath(m_dir.filePath("agent.log"));
    m_app->setHttpAddress("127.0.0.1");
    m_app->requestRouter()->add(&m_router);
    m_app->appLogger()->setTap([this](const QJsonObject &record) {
        std::lock_guard<std::mutex> lock(m_recordsMutex);
        m_records.append(record);
    });
    HX2SessionDb *sessions = m_app->sessionDb();
    sessions->set(m_adminToken, QJsonObject{{"logined", "1"}, {"uid", "root"}});
    sessions->set(m_userToken, QJsonObject{{"logined", "1"}, {"uid", "user"}});
    QVERIFY(!m_adminToken.isEmpty() && !m_userToken.isEmpty());

    QCOMPARE(m_app->httpPort(), quint16(0));
    m_port = freePort();
    QCOMPARE(m_app->httpRelisten(m_port), 0);
    QCOMPARE(m_app->httpPort(), m_port);
}

void TestWebSocketClient::cleanupTestCase()
{
    m_app->appLogger()->setTap(nullptr);
    m_app->stop();
    QCOMPARE(m_app->httpPort(), quint16(0));
    QVERIFY(!NetClient().connectTo(m_port));
}

// Commands over HTTP as curl posts them: the reply, as JSON, closing the
// connection; refused names never reach a router.
void TestWebSocketClient::httpCommandsWithCurl_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QJsonObject>("expected");
    const QJsonObject refused{{"err", 9885}, {"errmsg", Refused}};
    QTest::newRow("served") << QByteArray(R"({"cmd":"test_ping"})") << QJsonObject{{"err", 0}, {"results", QJsonObject{{"pong", true}}}};
    QTest::newRow("blanks around the name") << QByteArray(R"({"cmd":" test_ping\t"})")
                                            << QJsonObject{{"err", 0}, {"results", QJsonObject{{"pong", true}}}};
    QTest::newRow("help_interfaces of one command")
        << QByteArray(R"({"cmd":"help_interfaces","params":{"cmd":"help_interfaces"}})")
        << QJsonObject{{"err", 0}, {"results", RequestRouter::helpInterfacesDescription()}};
    QTest::newRow("array") << QByteArray("[1,2]") << QJsonObject{{"err", 9972}};
    QTest::newRow("not JSON") << QByteArray("cmd=test_ping") << QJsonObject{{"err", 9972}};
    QTest::newRow("empty body") << QByteArray() << QJsonObject{{"err", 9972}};
    // Qt's parser would leak the earlier array of a repeated name.
    QTest::newRow("repeated member name") << QByteArray(R"({"cmd":"test_ping","params":[1],"params":[2]})") << QJsonObject{{"err", 9972}};
    QTest::newRow("no cmd") << QByteArray(R"({"params":{}})") << refused;
    QTest::newRow("cmd not a text") << QByteArray(R"({"cmd":7})") << refused;
    QTest::newRow("unknown") << QByteArray(R"({"cmd":"nothing_here"})") << refused;
    QTest::newRow("internal") << QByteArray(R"({"cmd":"__user_isadmin","params":{"uid":"root"}})") << refused;
    QTest::newRow("local-only slot") << QByteArray(R"({"cmd":"__LS__EkSession_set","params":{"token":"net1","values":{"logined":"1"}}})")
                                     << refused;
    QTest::newRow("local-only slot behind a blank")
        << QByteArray(R"({"cmd":" __LS__EkSession_set","params":{"token":"net1","values":{"logined":"1"}}})") << refused;
    QTest::newRow("local-only slot behind a tab") << QByteArray(R"({"cmd":"\t__LS__EkSession_get","params":{"token":"net1"}})")
                                                  << refused;
    QTest::newRow("local-only command") << QByteArray(R"({"cmd":"EkSession_set","params":{"token":"net1","values":{"logined":"1"}}})")
                                        << refused;
    QTest::newRow("maintenance slot") << QByteArray(R"({"cmd":"system_reboot"})") << refused;
    QTest::newRow("token slot") << QByteArray(R"({"cmd":"session_generate"})") << refused;
}

void TestWebSocketClient::httpCommandsWithCurl()
{
    QFETCH(QByteArray, body);
    QFETCH(QJsonObject, expected);
    const QString bodyFile = m_dir.filePath("body.json");
    QFile f(bodyFile);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(body);
    f.close();
    const ToolRun run = curl({"-D", m_dir.filePath("head.txt"), "-H", "Content-Type: application/json", "--data-binary",
                              "@" + bodyFile, QStringLiteral("http://127.0.0.1:%1/").arg(m_port)});
    QVERIFY2(run.finished && run.exitCode == 0, run.story().constData());
    QCOMPARE(QJsonDocument::fromJson(run.out).object(), expected);
    QFile head(m_dir.filePath("head.txt"));
    QVERIFY(head.open(QIODevice::ReadOnly));
    const QByteArray fields = head.readAll();
    QVERIFY2(fields.startsWith("HTTP/1.1 200 ") && fields.contains("Content-Type: application/json\r\n")
                 && fields.contains("Connection: close\r\n"),
             fields.constData());
    // Nothing sent from the network reached a local-only slot.
    QCOMPARE(m_app->sessionDb()->get(QStringLiteral("net1")), QJsonObject());
}

// A page of another site may make a browser post to the front end: a
// command whose Origin names another host than Host is refused with 403 and
// never runs, as the WebSocket upgrade is.  Field names in any case.
void TestWebSocketClient::commandsCheckTheOrigin_data()
{
    QTest::addColumn<QByteArray>("fields");
    QTest::addColumn<int>("code");
    QTest::newRow("no origin") << QByteArray("Host: 127.0.0.1\r\n") << 200;
    QTest::newRow("same origin") << QByteArray("Host: 127.0.0.1:80\r\nOrigin: http://127.0.0.1\r\n") << 200;
    QTest::newRow("other origin") << QByteArray("Host: 127.0.0.1\r\nOrigin: http://evil.example\r\n") << 403;
    QTest::newRow("same host, other port") << QByteArray("Host: 127.0.0.1:8000\r\nOrigin: http://127.0.0.1:8080\r\n")
                                           << 403;
    QTest::newRow("other origin, name in lower case") << QByteArray("host: 127.0.0.1\r\norigin: http://evil.example\r\n")
                                                      << 403;
    QTest::newRow("null origin") << QByteArray("Host: 127.0.0.1\r\nOrigin: null\r\n") << 403;
    QTest::newRow("origin without host") << QByteArray("Origin: http://127.0.0.1\r\n") << 403;
}

void TestWebSocketClient::commandsCheckTheOrigin()
{
    QFETCH(QByteArray, fields);
    QFETCH(int, code);
    const QByteArray body = R"({"cmd":"test_ping"})";
    const int pingsBefore = g_pings.load();
    NetClient c;
    QVERIFY(c.connectTo(m_port));
    QVERIFY(c.send("POST / HTTP/1.1\r\n" + fields + "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n"
                   + body));
    HttpReply reply;
    QVERIFY(c.readReply(reply, 20000));
    QCOMPARE(reply.code, code);
    QCOMPARE(g_pings.load() - pingsBefore, code == 200 ? 1 : 0);
}

void TestWebSocketClient::staticFiles_data()
{
    QTest::addColumn<bool>("webRoot");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("expected");  // "code|content type|body"
    QTest::newRow("file") << true << "/site.css" << "200|text/css|body{}";
    QTest::newRow("index") << true << "/docs/" << "200|text/html; charset=UTF-8|<p>docs</p>";
    QTest::newRow("missing") << true << "/gone.html" << "404|text/html|";
    QTest::newRow("index that cannot be read") << true << "/broken/" << "403|text/html|";
    QTest::newRow("out of the root") << true << "/../agent.log" << "404|text/html|";
    QTest::newRow("encoded way out") << true << "/%2e%2e/agent.log" << "404|text/html|";
    QTest::newRow("no web root: no files") << false << "/site.css" << "404|text/html|";
}

void TestWebSocketClient::staticFiles()
{
    QFETCH(bool, webRoot);
    QFETCH(QString, path);
    QFETCH(QString, expected);
    const QString root = m_dir.filePath("www");
    QVERIFY(QDir().mkpath(root + "/docs") && QDir().mkpath(root + "/broken/index.html"));
    for (const auto &file : {qMakePair(QString("site.css"), QByteArray("body{}")),
                             qMakePair(QString("docs/index.html"), QByteArray("<p>docs</p>"))}) {
        QFile f(root + "/" + file.first);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(file.second);
    }
    m_app->setWebRoot(webRoot ? root : QString());
    m_app->setIndexNames({"index.html"});
    const ToolRun run = curl({"--path-as-is", "-w", "%{http_code}|%{content_type}|",
                              QStringLiteral("http://127.0.0.1:%1%2").arg(m_port).arg(path)});
    m_app->setWebRoot(QString());
    m_app->setIndexNames({});
    QVERIFY2(run.finished && run.exitCode == 0, run.story().constData());
    // curl writes the body first, then the -w text.
    const QStringList parts = expected.split('|');
    QCOMPARE(QString::fromUtf8(run.out), parts.value(2) + parts.value(0) + "|" + parts.value(1) + "|");
}

// With the debug flag set, requests are traced, but never their bodies,
// which carry passwords.
void TestWebSocketClient::requestBodiesStayOutOfTheLog()
{
    m_app->setDebug(true);
    const QJsonObject request{{"cmd", "test_ping"}, {"params", QJsonObject{{"password", "S3cret-Pass-77"}}}};
    const QJsonObject reply = command(m_port, request);
    m_app->setDebug(false);
    QCOMPARE(reply.value("err").toInt(), 0);
    QVERIFY(m_app->logger()->flush());
    QFile log(m_dir.filePath("agent.log"));
    QVERIFY(log.open(QIODevice::ReadOnly));
    const QByteArray text = log.readAll();
    QVERIFY2(text.contains("Debug     cmd: POST") || text.contains("    cmd: POST"), text.constData());
    QVERIFY(text.contains("   path: /"));
    QVERIFY(text.contains("content: " + QByteArray::number(QJsonDocument(request).toJson(QJsonDocument::Compact).size())
                          + " bytes"));
    QVERIFY(!text.contains("S3cret"));
}

// Commands over WebSocket as python3-websockets sends them.  Each message
// is followed by a served command as a sentinel, so a message that gets no
// reply shows as an empty list.
void TestWebSocketClient::websocketCommandsWithPython()
{
    const QByteArray script = R"(
import asyncio, json, sys
import websockets

async def main(uri, messages):
    out = []
    async with websockets.connect(uri, max_size=None) as ws:
        for i, m in enumerate(messages):
            await ws.send(m["data"].encode() if m.get("binary") else m["data"])
            mark = "sentinel-%d" % i
            await ws.send(json.dumps({"cmd": "test_ping", "req": mark}))
            got = []
            while True:
                r = json.loads(await asyncio.wait_for(ws.recv(), 30))
                if r.get("req") == mark:
                    break
                got.append(r)
            out.append(got)
    print(json.dumps(out))

asyncio.run(main(sys.argv[1], json.loads(sys.stdin.read())))
)";
    struct Case
    {
        QByteArray data;
        bool binary;
        QJsonArray expected;
    };
    const QJsonObject pong{{"pong", true}};
    const QList<Case> cases{
        {R"({"cmd":"test_ping","req":7})", false, {QJsonObject{{"err", 0}, {"results", pong}, {"cmd", "test_ping"}, {"req", 7}}}},
        {R"({"cmd":"test_ping"})", false, {QJsonObject{{"err", 0}, {"results", pong}, {"cmd", "test_ping"}}}},
        {R"({"cmd":"test_ping","req":"bin"})", true, {QJsonObject{{"err", 0}, {"results", pong}, {"cmd", "test_ping"}, {"req", "bin"}}}},
        {R"({"cmd":"help_interfaces","params":{"cmd":"help_interfaces"},"req":[1]})", false,
         {QJsonObject{{"err", 0}, {"results", RequestRouter::helpInterfacesDescription()}, {"cmd", "help_interfaces"}, {"req", QJsonArray{1}}}}},
        {R"({"cmd":"nothing_here","req":{"x":1}})", false,
         {QJsonObject{{"err", 9885}, {"errmsg", Refused}, {"cmd", "nothing_here"}, {"req", QJsonObject{{"x", 1}}}}}},
        {R"({"cmd":" __LS__EkSession_set","params":{"token":"net2","values":{"logined":"1"}},"req":2})", false,
         {QJsonObject{{"err", 9885}, {"errmsg", Refused}, {"cmd", " __LS__EkSession_set"}, {"req", 2}}}},
        {R"({"cmd":"_anything"})", false, {QJsonObject{{"err", 9885}, {"errmsg", Refused}, {"cmd", "_anything"}}}},
        // A WebSocket caller has no session.
        {R"({"cmd":"httpserver_relisten","token":"x","params":{"port":1},"req":3})", false,
         {QJsonObject{{"err", 9984}, {"errmsg", "尚未登录"}, {"cmd", "httpserver_relisten"}, {"req", 3}}}},
        {"hello", false, {}},
        {"[1,2]", false, {}},
        {R"({"cmd":""})", false, {}},
        {R"({"req":5})", false, {}},
        {R"({"cmd":5})", false, {}},
        {R"({"cmd":"test_ping","req":[1],"req":[2]})", false, {}},
    };
    QJsonArray messages;
    for (const Case &c : cases)
        messages.append(QJsonObject{{"data", QString::fromUtf8(c.data)}, {"binary", c.binary}});
    const int before = records().size();
    const ToolRun run = runTool("/usr/bin/python3", {"-c", QString::fromUtf8(script), QStringLiteral("ws://127.0.0.1:%1/").arg(m_port)},
                                60000, QJsonDocument(messages).toJson());
    QVERIFY2(run.finished && run.exitCode == 0, run.story().constData());
    const QJsonArray got = QJsonDocument::fromJson(run.out).array();
    QCOMPARE(got.size(), cases.size());
    for (int i = 0; i < cases.size(); ++i)
        QVERIFY2(got.at(i).toArray() == cases.at(i).expected, cases.at(i).data.constData());
    QCOMPARE(m_app->sessionDb()->get(QStringLiteral("net2")), QJsonObject());
    // A refusal for want of a login is not logged.
    QCOMPARE(records().size(), before);
}

// A real browser loads a page from the front end's web root; the page's
// script sends a command over a WebSocket to the same server and writes
// the reply into the page.
void TestWebSocketClient::commandFromAChromiumPage()
{
    HX2TcpServer gate;
    gate.setNewClientMethod([](HX2TcpSocket *s) { return new GateClient(s); });
    QVERIFY(gate.start(0, "127.0.0.1"));
    {
        std::lock_guard<std::mutex> lock(g_gateMutex);
        g_released = false;
        g_gate = nullptr;
    }
    const QString root = m_dir.filePath("page");
    QVERIFY(QDir().mkpath(root));
    QFile page(root + "/command.html");
    QVERIFY(page.open(QIODevice::WriteOnly | QIODevice::Truncate));
    page.write(fixture("frontend-command.html").replace("GATEPORT", QByteArray::number(gate.port())));
    page.close();
    m_app->setWebRoot(root);

    QTemporaryDir profile;
    QVERIFY(profile.isValid());
    const QString url = QStringLiteral("http://127.0.0.1:%1/command.html").arg(m_port);
    const QStringList flags{"--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                            "--disable-background-networking", "--disable-component-update", "--disable-sync",
                            "--user-data-dir=" + profile.path()};
    const ToolRun run = runTool("chromium", flags + QStringList{"--dump-dom", url}, 90000);
    m_app->setWebRoot(QString());
    QVERIFY2(run.started && run.finished, run.err.constData());
    QVERIFY2(run.out.contains("<div id=\"result\">req=42 err=0 cmd=help_interfaces comment="
                              + RequestRouter::relistenDescription().value("comment").toString().toUtf8() + "</div>"),
             (run.out + run.err.right(2000)).constData());
    QVERIFY(gate.stop());
}

// The redirect server sends every request to the same host on the front
// end's port; a Host that is no host name or address (with an optional
// port) never reaches a Location.
void TestWebSocketClient::redirect_data()
{
    QTest::addColumn<QByteArray>("hostField");  // the whole field line, or empty for none
    QTest::addColumn<QString>("host");          // where it is sent; empty: 404
    QTest::newRow("name") << QByteArray("Host: nas.example.com") << "nas.example.com";
    QTest::newRow("name with a port") << QByteArray("Host: nas.example.com:8080") << "nas.example.com";
    QTest::newRow("IPv4 with a port") << QByteArray("Host: 192.0.2.7:80") << "192.0.2.7";
    QTest::newRow("IPv6 with a port") << QByteArray("Host: [2001:db8::7]:8080") << "[2001:db8::7]";
    QTest::newRow("IPv6") << QByteArray("Host: [::1]") << "[::1]";
    QTest::newRow("lower-case field name") << QByteArray("host: nas") << "nas";
    QTest::newRow("no Host") << QByteArray() << "";
    QTest::newRow("empty Host") << QByteArray("Host: ") << "";
    QTest::newRow("path in Host") << QByteArray("Host: evil.example/x") << "";
    QTest::newRow("user info") << QByteArray("Host: nas@evil.example") << "";
    QTest::newRow("blank inside") << QByteArray("Host: nas evil") << "";
    QTest::newRow("markup") << QByteArray("Host: nas\"><script>x</script>") << "";
    QTest::newRow("two ports") << QByteArray("Host: nas:80:90") << "";
    QTest::newRow("port out of range") << QByteArray("Host: nas:99999") << "";
    QTest::newRow("port not a number") << QByteArray("Host: nas:8o") << "";
    QTest::newRow("port alone") << QByteArray("Host: :80") << "";
    QTest::newRow("label starting with a hyphen") << QByteArray("Host: -nas.example") << "";
    QTest::newRow("empty label") << QByteArray("Host: nas..example") << "";
    QTest::newRow("unclosed IPv6") << QByteArray("Host: [::1") << "";
    QTest::newRow("IPv6 that is none") << QByteArray("Host: [nas]:80") << "";
}

void TestWebSocketClient::redirect()
{
    QFETCH(QByteArray, hostField);
    QFETCH(QString, host);
    HX2TcpServer *redirectServer = m_app->redirectServer();
    QVERIFY(redirectServer->isRunning() || redirectServer->start(0, "127.0.0.1"));
    NetClient c(quint16(redirectServer->port()));
    QVERIFY(c.send("GET /docs/a.html HTTP/1.1\r\n" + (hostField.isEmpty() ? QByteArray() : hostField + "\r\n") + "\r\n"));
    HttpReply reply;
    QVERIFY(c.readReply(reply));
    if (host.isEmpty()) {
        QCOMPARE(reply.code, 404);
        QVERIFY(!reply.hasField("Location"));
        QCOMPARE(reply.body, QByteArray());
    } else {
        QCOMPARE(reply.code, 301);
        const QByteArray location = QStringLiteral("http://%1:%2/docs/a.html").arg(host).arg(m_app->httpPort()).toUtf8();
        QCOMPARE(reply.field("Location"), location);
        QCOMPARE(reply.body, location);
    }
}

// curl follows the redirect to the front end and gets the file.
void TestWebSocketClient::redirectWithCurl()
{
    HX2TcpServer *redirectServer = m_app->redirectServer();
    QVERIFY(redirectServer->isRunning() || redirectServer->start(0, "127.0.0.1"));
    const QString root = m_dir.filePath("www");
    QVERIFY(QDir().mkpath(root));
    QFile f(root + "/hello.txt");
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write("hello from the front end\n");
    f.close();
    m_app->setWebRoot(root);
    const ToolRun run = curl({"-L", "-w", "%{http_code} %{num_redirects} %{url_effective}",
                              QStringLiteral("http://127.0.0.1:%1/hello.txt").arg(redirectServer->port())});
    m_app->setWebRoot(QString());
    QVERIFY2(run.finished && run.exitCode == 0, run.story().constData());
    QCOMPARE(QString::fromUtf8(run.out),
             QStringLiteral("hello from the front end\n200 1 http://127.0.0.1:%1/hello.txt").arg(m_app->httpPort()));
    QVERIFY(redirectServer->stop());
}

// What httpserver_relisten answers before anything moves, and what it logs.
void TestWebSocketClient::relistenRefusals_data()
{
    QTest::addColumn<QString>("who");         // admin, user, text, bool, none, stranger
    QTest::addColumn<QJsonValue>("port");     // "same" : the current port
    QTest::addColumn<int>("err");
    QTest::addColumn<QString>("errmsg");
    QTest::addColumn<int>("level");           // of the log record; 0: none
    const QString notAdmin = QStringLiteral("权限不足，只有管理员才能执行本操作: httpserver_relisten");
    const QString badPort = QStringLiteral("缺少端口号(port)，或指定范围越界");
    QTest::newRow("no token") << "none" << QJsonValue(5353) << 9984 << "尚未登录" << 0;
    QTest::newRow("unknown token") << "stranger" << QJsonValue(5353) << 9984 << "尚未登录" << 0;
    QTest::newRow("not an administrator") << "user" << QJsonValue(5353) << 9988 << notAdmin << 3;
    QTest::newRow("isadmin as a text") << "text" << QJsonValue(5353) << 9988 << notAdmin << 3;
    QTest::newRow("isadmin as a boolean") << "bool" << QJsonValue(5353) << 9988 << notAdmin << 3;
    QTest::newRow("port 0") << "admin" << QJsonValue(0) << 9995 << badPort << 3;
    QTest::newRow("port 65536") << "admin" << QJsonValue(65536) << 9995 << badPort << 3;
    QTest::newRow("no port") << "admin" << QJsonValue() << 9995 << badPort << 3;
    QTest::newRow("the port in use") << "admin" << QJsonValue("same") << 9931 << "与当前端口一致，无需切换" << 3;
    QTest::newRow("a port another program holds") << "admin" << QJsonValue("held") << 9999 << "新端口侦听失败" << 3;
}

void TestWebSocketClient::relistenRefusals()
{
    QFETCH(QString, who);
    QFETCH(QJsonValue, port);
    QFETCH(int, err);
    QFETCH(QString, errmsg);
    QFETCH(int, level);
    QString token = who == "admin" ? m_adminToken : who == "user" ? m_userToken : who == "stranger" ? "nobody" : "";
    if (who == "text" || who == "bool")
        m_app->sessionDb()->set(token, QJsonObject{{"logined", "1"}, {"uid", who}});
    QTcpServer other;
    if (port == QJsonValue("same")) {
        port = m_port;
    } else if (port == QJsonValue("held")) {
        QVERIFY(other.listen(QHostAddress::LocalHost, 0));
        port = other.serverPort();
    }
    const int before = records().size();
    const QJsonObject reply = relisten(m_port, token, port);
    QCOMPARE(reply, (QJsonObject{{"err", err}, {"errmsg", errmsg}}));
    QCOMPARE(m_app->httpPort(), m_port);
    QCOMPARE(command(m_port, QJsonObject{{"cmd", "test_ping"}}).value("err").toInt(), 0);
    const QList<QJsonObject> now = records();
    QCOMPARE(now.size(), before + (level ? 1 : 0));
    if (level) {
        QCOMPARE(now.last(), (QJsonObject{{"app", "hx20vov"}, {"module", "server"}, {"method", "httpserver_relisten"},
                                          {"level", level}, {"err", err}, {"content", "127.0.0.1"},
                                          {"description", errmsg}}));
    }
    // A help request is answered with the description alone.
    QCOMPARE(command(m_port, QJsonObject{{"cmd", "httpserver_relisten"}, {"help", 1}, {"token", token}}),
             RequestRouter::relistenDescription());
}

// A switch answers on the new port at once; the old one goes on answering
// for about five seconds and is then closed.
void TestWebSocketClient::relistenSwitchesAndTheOldPortFades()
{
    const quint16 oldPort = m_port;
    const quint16 newPort = freePort();
    const int before = records().size();
    QCOMPARE(relisten(oldPort, m_adminToken, newPort), (QJsonObject{{"err", 0}, {"errmsg", "已成功切换侦听端口"}}));
    QElapsedTimer since;
    since.start();
    m_port = newPort;
    QCOMPARE(m_app->httpPort(), newPort);
    QCOMPARE(records().size(), before + 1);
    QCOMPARE(records().last().value("level").toInt(), 2);
    QCOMPARE(records().last().value("err").toInt(), 0);
    QCOMPARE(command(newPort, QJsonObject{{"cmd", "test_ping"}}).value("err").toInt(), 0);
    QCOMPARE(command(oldPort, QJsonObject{{"cmd", "test_ping"}}).value("err").toInt(), 0);
    QVERIFY(m_app->logger()->flush());
    QFile log(m_dir.filePath("agent.log"));
    QVERIFY(log.open(QIODevice::ReadOnly));
    QVERIFY(log.readAll().contains("http 侦听端口已切换到: " + QByteArray::number(newPort)));
    QTRY_VERIFY_WITH_TIMEOUT(!NetClient().connectTo(oldPort), 8000);
    QVERIFY2(since.elapsed() >= 4500, qPrintable(QString::number(since.elapsed())));
    QCOMPARE(command(newPort, QJsonObject{{"cmd", "test_ping"}}).value("err").toInt(), 0);
}

// Back to a port whose replaced server still answers: that server is
// stopped and joined before the port is listened on again.  A request that
// came in through that very server cannot stop it and is refused.
void TestWebSocketClient::relistenBackToALingeringPort()
{
    const quint16 first = m_port;
    const quint16 second = freePort();
    QCOMPARE(relisten(first, m_adminToken, second).value("err").toInt(), 0);
    QCOMPARE(relisten(first, m_adminToken, first), (QJsonObject{{"err", 9999}, {"errmsg", "新端口侦听失败"}}));
    QCOMPARE(m_app->httpPort(), second);
    QCOMPARE(relisten(second, m_adminToken, first), (QJsonObject{{"err", 0}, {"errmsg", "已成功切换侦听端口"}}));
    QCOMPARE(m_app->httpPort(), first);
    QCOMPARE(command(first, QJsonObject{{"cmd", "test_ping"}}).value("err").toInt(), 0);
    m_port = first;
    // The second server lingers and fades; the first stays.
    QTRY_VERIFY_WITH_TIMEOUT(!NetClient().connectTo(second), 8000);
    QCOMPARE(command(first, QJsonObject{{"cmd", "test_ping"}}).value("err").toInt(), 0);
}

// Switches from many threads run one at a time: each answers 0 or 9931,
// and in the end the port in use is the one that answers.
void TestWebSocketClient::relistenFromManyThreads()
{
    QList<quint16> ports{m_port};
    for (int i = 0; i < 3; ++i)
        ports.append(freePort());
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 4; ++i) {
                const int code = m_app->httpRelisten(ports.at((t + i) % ports.size()));
                if (code != 0 && code != 9931)
                    ++bad;
            }
        });
    }
    for (std::thread &t : threads)
        t.join();
    QCOMPARE(bad.load(), 0);
    m_port = m_app->httpPort();
    QVERIFY(ports.contains(m_port));
    QCOMPARE(command(m_port, QJsonObject{{"cmd", "test_ping"}}).value("err").toInt(), 0);
    for (quint16 p : ports) {
        if (p != m_port)
            QTRY_VERIFY_WITH_TIMEOUT(!NetClient().connectTo(p), 8000);
    }
}

// Clients busy on both ports while the server moves back and forth: every
// request gets its reply or a clean close (refused, or closed before any
// byte), never a broken reply; and nothing crashes.
void TestWebSocketClient::relistenUnderLoad()
{
    const quint16 a = m_port;
    const quint16 b = freePort();
    std::atomic<bool> done{false};
    std::atomic<int> answered{0};
    std::atomic<int> closed{0};
    std::atomic<int> broken{0};
    std::mutex brokenMutex;
    QByteArray firstBroken;
    const QByteArray request = post(R"({"cmd":"test_ping"})");
    std::vector<std::thread> clients;
    for (int t = 0; t < 6; ++t) {
        clients.emplace_back([&, t] {
            QElapsedTimer limit;
            limit.start();
            for (int i = 0; !done.load() && limit.elapsed() < 60000; ++i) {
                NetClient c;
                if (!c.connectTo((i + t) % 2 ? a : b) || !c.send(request)) {
                    ++closed;
                    continue;
                }
                QByteArray bytes;
                if (!c.receiveUntilClosed(bytes, 20000)) {
                    ++broken;
                    continue;
                }
                if (bytes.isEmpty()) {
                    ++closed;
                } else if (bytes.startsWith("HTTP/1.1 200 ") && bytes.endsWith(R"({"err":0,"results":{"pong":true}})")) {
                    ++answered;
                } else {
                    ++broken;
                    std::lock_guard<std::mutex> lock(brokenMutex);
                    if (firstBroken.isEmpty())
                        firstBroken = bytes;
                }
            }
        });
    }
    // a -> b -> a -> b -> a, each switch back within the grace period of
    // the server it replaces.
    quint16 to = b;
    for (int i = 0; i < 4; ++i) {
        QThread::msleep(700);
        QCOMPARE(m_app->httpRelisten(to), 0);
        to = to == a ? b : a;
    }
    QThread::msleep(700);
    done = true;
    for (std::thread &t : clients)
        t.join();
    QVERIFY2(broken.load() == 0, firstBroken.constData());
    QVERIFY(answered.load() > 50);
    qInfo("answered %d, closed or refused %d", answered.load(), closed.load());
    m_port = m_app->httpPort();
    QCOMPARE(m_port, a);
    QCOMPARE(command(m_port, QJsonObject{{"cmd", "test_ping"}}).value("err").toInt(), 0);
}

// The token slot, reached only from inside the program: a new token, no
// session behind it.
void TestWebSocketClient::sessionGenerateStoresNothing()
{
    QJsonObject reply;
    QJsonObject environment;
    const QJsonObject cmd;
    QVERIFY(QMetaObject::invokeMethod(m_app->requestRouter(), "session_generate", Qt::DirectConnection,
                                      Q_ARG(QJsonObject *, &reply), Q_ARG(QJsonObject, cmd), Q_ARG(QJsonObject &, environment)));
    QCOMPARE(reply.value("err").toInt(), 0);
    const QString token = reply.value("results").toObject().value("token").toString();
    QVERIFY(QRegularExpression("^[0-9A-Za-z]{20,}$").match(token).hasMatch());
    QCOMPARE(m_app->sessionDb()->get(token), QJsonObject());
}

// The agent's log and configuration directories of this process are its own.
EK_TEST_MAIN_PRIVATE_MOUNTS(TestWebSocketClient, "/var/log", "/etc")
#include "tst_websocketclient.moc"
