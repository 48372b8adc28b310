// The local channel over a real socket: framing, dispatch, replies byte for
// byte, broken input, peer credentials and the lifetime of connections.
#include "frameclient.h"
#include "hx2localserver.h"
#include "hx2rpcpacket.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLocalServer>
#include <QTemporaryDir>
#include <QtTest>

#include <QLocalSocket>

#include <atomic>
#include <cstring>
#include <poll.h>
#include <functional>
#include <grp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

class EchoRouter : public HX2TodoRouter
{
    Q_OBJECT
public:
    std::atomic<int> runs{0};

private slots:
    void echo(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *cabinet)
    {
        if (isHelpRequest(cmdObject))
            return;
        ++runs;
        retObject->insert("err", 0);
        retObject->insert("results", QJsonObject{{"params", params(cmdObject)}, {"protocol", cabinet->value("protocol")}});
    }
    void silent(QJsonObject *, QJsonObject cmdObject, HX2Cabinet *)
    {
        if (!isHelpRequest(cmdObject))
            ++runs;
    }
    void __LS__whoami(QJsonObject *retObject, QJsonObject, HX2Cabinet *)
    {
        ++runs;
        retObject->insert("results", "local");
    }
};

// Runs a blocking client on its own thread while this thread serves.
void withClient(const std::function<void()> &client)
{
    std::atomic<bool> done{false};
    std::thread t([&] {
        client();
        done = true;
    });
    QElapsedTimer timer;
    timer.start();
    while (!done && timer.elapsed() < 30000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    t.join();
}

QByteArray frameOf(const char *json)
{
    HX2RpcPacket p(QJsonDocument::fromJson(json).object());
    return p.toDatagram();
}

} // namespace

class TestHx2LocalServer : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void repliesByteExact();
    void keepAliveAndEmptyFrames();
    void splitFramesAndTwoInOneWrite();
    void brokenInputEndsOnlyThatConnection_data();
    void brokenInputEndsOnlyThatConnection();
    void connectionsAreReleased();
    void refusedPeerGetsNothing();
    void peerGroupRule();
    void staleSocketReclaimedLiveOneKept();

private:
    QTemporaryDir *dir = nullptr;
    HX2LocalServer *server = nullptr;
    EchoRouter *router = nullptr;
    QString path;
};

void TestHx2LocalServer::init()
{
    dir = new QTemporaryDir;
    QFile::setPermissions(dir->path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                           | QFileDevice::ReadOther | QFileDevice::ExeOther);
    path = dir->path() + "/agent.sock";
    server = new HX2LocalServer;
    router = new EchoRouter;
    server->add(router);
    QVERIFY(server->start(path));
    QVERIFY(server->start(path));  // already listening: fine
}

void TestHx2LocalServer::cleanup()
{
    delete server;
    delete router;
    delete dir;
}

void TestHx2LocalServer::repliesByteExact()
{
    QList<QByteArray> replies;
    withClient([&] {
        FrameClient c;
        QVERIFY(c.connectTo(path));
        const char *commands[] = {
            R"({"cmd":"echo","params":{"a":1}})",
            R"({"cmd":"  echo  "})",
            R"({"cmd":""})",
            R"({"params":{}})",
            R"({"cmd":"no_such_command"})",
            R"({"cmd":"silent"})",
            R"({"cmd":"whoami"})",
        };
        for (const char *cmd : commands) {
            QVERIFY(c.sendRaw(frameOf(cmd)));
            QByteArray frame;
            QVERIFY(c.readFrameBytes(frame, 5000));
            replies << frame;
        }
    });
    QCOMPARE(replies.size(), 7);
    QCOMPARE(replies[0], frameOf(R"({"err":0,"results":{"params":{"a":1},"protocol":128}})"));
    QCOMPARE(replies[1], frameOf(R"({"err":0,"results":{"params":{},"protocol":128}})"));
    QCOMPARE(replies[2], frameOf(R"({"err":9999})"));
    QCOMPARE(replies[3], frameOf(R"({"err":9999})"));
    QCOMPARE(replies[4], frameOf(R"({"err":9972})"));
    QCOMPARE(replies[5], frameOf(R"({"err":9972})"));
    QCOMPARE(replies[6], frameOf(R"({"err":9999,"results":"local"})"));
}

void TestHx2LocalServer::keepAliveAndEmptyFrames()
{
    QJsonObject reply;
    withClient([&] {
        FrameClient c;
        QVERIFY(c.connectTo(path));
        // keep-alive, {} and an array are taken without a reply; the echo after them is answered.
        QVERIFY(c.sendRaw(PACKET_KEEPALIVE + frameOf("{}") + HX2RpcPacket().toDatagram()));
        QByteArray arrayFrame = frameOf(R"({"x":1})");
        arrayFrame = arrayFrame.left(5) + QByteArray("\x03\x00\x00\x00", 4) + arrayFrame.mid(9, 7) + "[1]";
        QVERIFY(c.sendRaw(arrayFrame));
        QVERIFY(c.send(QJsonObject{{"cmd", "echo"}}));
        QVERIFY(c.readReply(reply, 5000));
    });
    QCOMPARE(reply.value("err").toInt(), 0);
    QCOMPARE(router->runs.load(), 1);
}

void TestHx2LocalServer::splitFramesAndTwoInOneWrite()
{
    QList<QJsonObject> replies;
    withClient([&] {
        FrameClient c;
        QVERIFY(c.connectTo(path));
        const QByteArray one = frameOf(R"({"cmd":"echo","params":{"n":1}})");
        // Split inside the mark, inside the header and inside the JSON.
        for (int cut : {1, 2, 7, 14, 20}) {
            QVERIFY(c.sendRaw(one.left(cut)));
            QThread::msleep(30);
            QVERIFY(c.sendRaw(one.mid(cut)));
            QJsonObject r;
            QVERIFY(c.readReply(r, 5000));
            replies << r;
        }
        QVERIFY(c.sendRaw(frameOf(R"({"cmd":"echo","params":{"n":2}})") + frameOf(R"({"cmd":"echo","params":{"n":3}})")));
        for (int i = 0; i < 2; ++i) {
            QJsonObject r;
            QVERIFY(c.readReply(r, 5000));
            replies << r;
        }
    });
    QCOMPARE(replies.size(), 7);
    for (int i = 0; i < 5; ++i)
        QCOMPARE(replies[i].value("results").toObject().value("params").toObject().value("n").toInt(), 1);
    QCOMPARE(replies[5].value("results").toObject().value("params").toObject().value("n").toInt(), 2);
    QCOMPARE(replies[6].value("results").toObject().value("params").toObject().value("n").toInt(), 3);
}

void TestHx2LocalServer::brokenInputEndsOnlyThatConnection_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QByteArray oversize = frameOf(R"({"cmd":"echo"})").left(16);
    oversize[5] = '\x00';
    oversize[6] = '\x00';
    oversize[7] = '\x00';
    oversize[8] = '\x08';  // 128 MiB of JSON announced
    QByteArray badJson = frameOf(R"({"cmd":"echo"})");
    badJson[16] = '#';
    QTest::newRow("bad magic") << QByteArray("GET / HTTP/1.1\r\n\r\n");
    QTest::newRow("oversize") << oversize;
    QTest::newRow("json that does not parse") << badJson;
}

void TestHx2LocalServer::brokenInputEndsOnlyThatConnection()
{
    QFETCH(QByteArray, bytes);
    bool closed = false;
    QJsonObject otherReply;
    withClient([&] {
        FrameClient bad, good;
        QVERIFY(bad.connectTo(path));
        QVERIFY(good.connectTo(path));
        QVERIFY(bad.sendRaw(bytes));
        closed = bad.waitClosedSilently(5000);
        otherReply = good.call(QJsonObject{{"cmd", "echo"}}, 5000);
    });
    QVERIFY(closed);
    QCOMPARE(otherReply.value("err").toInt(), 0);
    QCOMPARE(router->runs.load(), 1);
}

void TestHx2LocalServer::connectionsAreReleased()
{
    withClient([&] {
        for (int i = 0; i < 20; ++i) {
            FrameClient c;
            QVERIFY(c.connectTo(path));
            QCOMPARE(c.call(QJsonObject{{"cmd", "echo"}}, 5000).value("err").toInt(), 0);
        }
    });
    QTRY_COMPARE_WITH_TIMEOUT(server->clientCount(), 0, 5000);
    QCOMPARE(server->findChildren<QLocalSocket *>().size(), 0);
}

void TestHx2LocalServer::refusedPeerGetsNothing()
{
    // A client running as "nobody" is dropped without a reply; nothing runs.
    const QByteArray frame = frameOf(R"({"cmd":"echo"})");
    const QByteArray socketPath = QFile::encodeName(path);
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(3);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, socketPath.constData(), static_cast<size_t>(socketPath.size()));
        if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
            ::_exit(4);
        (void)::send(fd, frame.constData(), static_cast<size_t>(frame.size()), MSG_NOSIGNAL);
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0)
            ::_exit(5);  // neither closed nor answered
        char buf[64];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        ::_exit(n <= 0 ? 0 : 6);
    }
    int status = -1;
    QElapsedTimer timer;
    timer.start();
    while (::waitpid(child, &status, WNOHANG) == 0 && timer.elapsed() < 15000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QVERIFY(WIFEXITED(status));
    QCOMPARE(WEXITSTATUS(status), 0);
    QCOMPARE(router->runs.load(), 0);
    QCOMPARE(server->clientCount(), 0);
}

void TestHx2LocalServer::peerGroupRule()
{
    QVERIFY(HX2LocalServer::peerAllowed(0, 0, QString()));
    QVERIFY(!HX2LocalServer::peerAllowed(65534, 65534, QString()));
    const group *nog = ::getgrnam("nogroup");
    QVERIFY(nog);
    QVERIFY(HX2LocalServer::peerAllowed(65534, nog->gr_gid, "nogroup"));
    QVERIFY(!HX2LocalServer::peerAllowed(65534, nog->gr_gid, "no-such-group-here"));
    QVERIFY(!HX2LocalServer::peerAllowed(65534, nog->gr_gid, "root"));
}

void TestHx2LocalServer::staleSocketReclaimedLiveOneKept()
{
    // A second server on the live name fails and the first keeps serving.
    HX2LocalServer second;
    QVERIFY(!second.start(path));
    QJsonObject reply;
    withClient([&] {
        FrameClient c;
        QVERIFY(c.connectTo(path));
        reply = c.call(QJsonObject{{"cmd", "echo"}}, 5000);
    });
    QCOMPARE(reply.value("err").toInt(), 0);

    // A dead socket file left behind is reclaimed.
    const QString stale = dir->path() + "/stale.sock";
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const QByteArray name = QFile::encodeName(stale);
    std::memcpy(addr.sun_path, name.constData(), static_cast<size_t>(name.size()));
    QCOMPARE(::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ::close(fd);
    QVERIFY(QFile::exists(stale));
    HX2LocalServer third;
    QVERIFY(third.start(stale));
    QCOMPARE(third.name(), stale);
}

QTEST_GUILESS_MAIN(TestHx2LocalServer)
#include "tst_hx2localserver.moc"
