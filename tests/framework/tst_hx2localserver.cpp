// The local channel over a real socket: framing, dispatch, replies byte for
// byte, broken input, peer credentials and the lifetime of connections.
#include "frameclient.h"
#include "hx2eventdispatcher.h"
#include "hx2localclient.h"
#include "hx2localserver.h"
#include "hx2rpcpacket.h"
#include "peerclient.h"
#include "privatemounts.h"
#include "tsansuppressions.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <cstring>
#include <poll.h>
#include <functional>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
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

// An echo command carrying `size` bytes of text.
QByteArray bigEcho(int size, char fill)
{
    return HX2RpcPacket(QJsonObject{{"cmd", "echo"}, {"params", QJsonObject{{"s", QString(size, QLatin1Char(fill))}}}})
        .toDatagram();
}

// Runs each client on its own thread while this thread serves, calling
// `eachTurn` between event-loop passes.
void withClients(const QList<std::function<void()>> &clients, const std::function<void()> &eachTurn = nullptr)
{
    std::atomic<int> done{0};
    std::vector<std::thread> threads;
    for (const auto &client : clients) {
        threads.emplace_back([&done, client] {
            client();
            ++done;
        });
    }
    QElapsedTimer timer;
    timer.start();
    while (done < clients.size() && timer.elapsed() < 30000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        if (eachTurn)
            eachTurn();
    }
    for (std::thread &t : threads)
        t.join();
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
    void peersAreJudgedByWhatTheyHold_data();
    void peersAreJudgedByWhatTheyHold();
    void staleSocketReclaimedLiveOneKept();
    void startRefusesWhatIsNotASocket_data();
    void startRefusesWhatIsNotASocket();
    void keepAliveFloodDoesNotStallOthers();
    void connectionCapGivesWayToIdlePartialFrames();
    void stalledConnectionsAreClosed();
    void inputBudgetAdmitsWholeFrames();
    void repliesLargerThanTheSocketTakes();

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
    const int fdsBefore = QDir("/proc/self/fd").count();
    withClient([&] {
        for (int i = 0; i < 20; ++i) {
            FrameClient c;
            QVERIFY(c.connectTo(path));
            QCOMPARE(c.call(QJsonObject{{"cmd", "echo"}}, 5000).value("err").toInt(), 0);
        }
    });
    QTRY_COMPARE_WITH_TIMEOUT(server->clientCount(), 0, 5000);
    QTRY_COMPARE_WITH_TIMEOUT(server->findChildren<HX2LocalClient *>().size(), 0, 5000);
    QCOMPARE(QDir("/proc/self/fd").count(), fdsBefore);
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

void TestHx2LocalServer::peersAreJudgedByWhatTheyHold_data()
{
    // The group file (private to this suite) lists "nobody" (65534) as a
    // member of ekpeers (4242).  What counts is what the peer's process
    // holds when it connects: its gid and its supplementary groups.
    QTest::addColumn<QString>("group");
    QTest::addColumn<uint>("uid");
    QTest::addColumn<uint>("gid");
    QTest::addColumn<QList<unsigned>>("groups");
    QTest::addColumn<bool>("allowed");
    QTest::newRow("root") << QString() << 0u << 0u << QList<unsigned>() << true;
    QTest::newRow("no group configured") << QString() << 65533u << 4242u << QList<unsigned>{4242} << false;
    QTest::newRow("gid is the group") << "ekpeers" << 65533u << 4242u << QList<unsigned>() << true;
    QTest::newRow("supplementary group") << "ekpeers" << 65533u << 65533u << QList<unsigned>{100, 4242} << true;
    QTest::newRow("listed in the group file, every group dropped")
        << "ekpeers" << 65534u << 65534u << QList<unsigned>() << false;
    QTest::newRow("other groups only") << "ekpeers" << 65533u << 65533u << QList<unsigned>{100, 4243} << false;
    QTest::newRow("unknown group name") << "no-such-group-here" << 65533u << 4242u << QList<unsigned>{4242} << false;
}

void TestHx2LocalServer::peersAreJudgedByWhatTheyHold()
{
    QFETCH(QString, group);
    QFETCH(uint, uid);
    QFETCH(uint, gid);
    QFETCH(QList<unsigned>, groups);
    QFETCH(bool, allowed);
    QFile groupFile("/etc/group");
    QVERIFY(groupFile.open(QIODevice::ReadOnly));
    QByteArray original;
    for (const QByteArray &line : groupFile.readAll().split('\n')) {
        if (!line.isEmpty() && !line.startsWith("ekpeers:"))
            original += line + '\n';
    }
    groupFile.close();
    auto writeGroups = [](const QByteArray &bytes) {
        QFile f("/etc/group");
        return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
    };
    QVERIFY(writeGroups(original + "ekpeers:x:4242:nobody\n"));
    server->setPeerGroup(group);
    // The group is looked up when it is configured, never per connection:
    // a later change of its number is not seen.
    QVERIFY(writeGroups(original + "ekpeers:x:4243:nobody\n"));

    QJsonObject reply;
    const PeerOutcome outcome = callAsUser(path, uid, gid, QJsonObject{{"cmd", "echo"}}, &reply, 5000, groups);
    QCOMPARE(outcome, allowed ? PeerOutcome::Answered : PeerOutcome::ClosedSilently);
    QCOMPARE(router->runs.load(), allowed ? 1 : 0);
    if (allowed)
        QCOMPARE(reply.value("err").toInt(), 0);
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

void TestHx2LocalServer::startRefusesWhatIsNotASocket_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("regular file") << "file";
    QTest::newRow("directory") << "dir";
    QTest::newRow("link to a file") << "link";
    QTest::newRow("dangling link") << "dangling";
    QTest::newRow("fifo") << "fifo";
}

void TestHx2LocalServer::startRefusesWhatIsNotASocket()
{
    // Only a socket left behind by an earlier run may be replaced; anything
    // else at the name belongs to someone and stays as it is.
    QFETCH(QString, kind);
    const QString name = dir->path() + "/taken";
    const QByteArray target = QFile::encodeName(dir->path() + "/target");
    const QByteArray at = QFile::encodeName(name);
    QFile file(dir->path() + "/target");
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("keep me\n");
    file.close();
    if (kind == "file")
        QVERIFY(QFile::copy(file.fileName(), name));
    else if (kind == "dir")
        QVERIFY(QDir().mkdir(name));
    else if (kind == "link")
        QCOMPARE(::symlink(target.constData(), at.constData()), 0);
    else if (kind == "dangling")
        QCOMPARE(::symlink("/nonexistent/nothing", at.constData()), 0);
    else
        QCOMPARE(::mkfifo(at.constData(), 0600), 0);
    struct stat before {};
    QCOMPARE(::lstat(at.constData(), &before), 0);

    HX2LocalServer other;
    QVERIFY(!other.start(name));
    QVERIFY(!other.isListening());
    struct stat after {};
    QCOMPARE(::lstat(at.constData(), &after), 0);
    QCOMPARE(after.st_ino, before.st_ino);
    QCOMPARE(after.st_mode, before.st_mode);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray("keep me\n"));
}

void TestHx2LocalServer::keepAliveFloodDoesNotStallOthers()
{
    // A million keep-alives in one write, then a command: the flood is
    // consumed in one pass, and another client is answered meanwhile.
    std::atomic<bool> flooding{false};
    std::atomic<bool> floodDone{false};
    std::atomic<bool> otherDone{false};
    QJsonObject floodReply;
    qint64 slowest = -1;
    std::thread flood([&] {
        FrameClient c;
        if (!c.connectTo(path))
            return;
        flooding = true;
        c.sendRaw(PACKET_KEEPALIVE.repeated(1000000) + frameOf(R"({"cmd":"echo","params":{"n":1}})"));
        c.readReply(floodReply, 60000);
        floodDone = true;
    });
    std::thread other([&] {
        while (!flooding)
            QThread::msleep(1);
        QThread::msleep(20);
        FrameClient c;
        if (c.connectTo(path)) {
            for (int i = 0; i < 5; ++i) {
                QElapsedTimer t;
                t.start();
                if (c.call(QJsonObject{{"cmd", "echo"}}, 30000).value("err").toInt() != 0)
                    break;
                slowest = qMax(slowest, t.elapsed());
            }
        }
        otherDone = true;
    });
    QElapsedTimer timer;
    timer.start();
    while ((!floodDone || !otherDone) && timer.elapsed() < 90000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    const qint64 took = timer.elapsed();
    flood.join();
    other.join();
    qInfo("flood handled in %lld ms; the other client waited at most %lld ms", took, slowest);
    QCOMPARE(floodReply.value("results").toObject().value("params").toObject().value("n").toInt(), 1);
    QVERIFY2(slowest >= 0 && slowest < 1000, qPrintable(QString::number(slowest)));
    QVERIFY2(took < 10000, qPrintable(QString::number(took)));
}

void TestHx2LocalServer::connectionCapGivesWayToIdlePartialFrames()
{
    // Three connections at most: a newcomer takes the place of the
    // connection whose partial frame has been idle longest; with none left,
    // it is closed at once and the others go on.
    HX2LocalServer::Limits limits;
    limits.maxClients = 3;
    limits.evictIdleMs = 200;
    server->setLimits(limits);
    QCOMPARE(server->maxClients(), 3);
    const QByteArray frame = frameOf(R"({"cmd":"echo"})");
    withClient([&] {
        FrameClient idle, older, newer, first, second, excess;
        QVERIFY(idle.connectTo(path));
        QCOMPARE(idle.call(QJsonObject{{"cmd", "echo"}}, 5000).value("err").toInt(), 0);
        QVERIFY(older.connectTo(path));
        QVERIFY(older.sendRaw(frame.left(10)));
        QThread::msleep(50);
        QVERIFY(newer.connectTo(path));
        QVERIFY(newer.sendRaw(frame.left(10)));
        QThread::msleep(300);
        QVERIFY(first.connectTo(path));
        QCOMPARE(first.call(QJsonObject{{"cmd", "echo"}}, 5000).value("err").toInt(), 0);
        QVERIFY(older.waitClosedSilently(2000));
        QVERIFY(second.connectTo(path));
        QCOMPARE(second.call(QJsonObject{{"cmd", "echo"}}, 5000).value("err").toInt(), 0);
        QVERIFY(newer.waitClosedSilently(2000));
        QVERIFY(excess.connectTo(path));
        QVERIFY(excess.waitClosedSilently(2000));
        for (FrameClient *c : {&idle, &first, &second})
            QCOMPARE(c->call(QJsonObject{{"cmd", "echo"}}, 5000).value("err").toInt(), 0);
    });
    QVERIFY(server->isListening());
    QCOMPARE(router->runs.load(), 6);
}

void TestHx2LocalServer::stalledConnectionsAreClosed()
{
    // A partial frame that stops growing and replies that are not read end
    // their connections; a frame that arrives slowly but steadily does not.
    HX2LocalServer::Limits limits;
    limits.stallMs = 300;
    limits.outputPause = 64 * 1024;
    server->setLimits(limits);
    const QByteArray frame = frameOf(R"({"cmd":"echo","params":{"n":1}})");
    bool stuckClosed = false;
    bool deafClosed = false;
    QJsonObject trickled;
    withClients({
        [&] {
            FrameClient c;
            if (c.connectTo(path) && c.sendRaw(frame.left(20)))
                stuckClosed = c.waitClosedSilently(5000);
        },
        [&] {
            FrameClient c;
            if (!c.connectTo(path))
                return;
            const timeval patience{1, 0};
            ::setsockopt(c.descriptor(), SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
            const QByteArray big = bigEcho(200 * 1024, 'x');
            for (int i = 0; i < 5 && c.sendRaw(big); ++i) {
            }
            // Never reads: the end shows without taking the replies.
            pollfd p{c.descriptor(), POLLRDHUP, 0};
            deafClosed = ::poll(&p, 1, 5000) == 1 && (p.revents & POLLRDHUP);
        },
        [&] {
            FrameClient c;
            if (!c.connectTo(path))
                return;
            for (int i = 0; i < frame.size(); ++i) {
                c.sendRaw(frame.mid(i, 1));
                QThread::msleep(30);
            }
            c.readReply(trickled, 5000);
        },
    });
    QVERIFY(stuckClosed);
    QVERIFY(deafClosed);
    QCOMPARE(trickled.value("results").toObject().value("params").toObject().value("n").toInt(), 1);
    QTRY_COMPARE_WITH_TIMEOUT(server->clientCount(), 0, 5000);
    QCOMPARE(server->bufferedInput(), 0);
}

void TestHx2LocalServer::inputBudgetAdmitsWholeFrames()
{
    // A budget of 1 MiB for all input: a second 700 KiB frame waits, unread,
    // until the first is answered; a frame larger than the whole budget ends
    // its connection.
    HX2LocalServer::Limits limits;
    limits.inputBudget = 1024 * 1024;
    server->setLimits(limits);
    const QByteArray a = bigEcho(700 * 1024, 'a');
    const QByteArray b = bigEcho(700 * 1024, 'b');
    std::atomic<int> stage{0};
    QJsonObject replyA, replyB;
    bool hugeClosed = false;
    qint64 mostBuffered = 0;
    int runsWhileWaiting = -1;
    QElapsedTimer waited;
    withClients({
        [&] {
            FrameClient c;
            if (!c.connectTo(path) || !c.sendRaw(a.left(a.size() - 1)))
                return;
            stage = 1;
            while (stage < 2)
                QThread::msleep(5);
            c.sendRaw(a.right(1));
            c.readReply(replyA, 10000);
        },
        [&] {
            while (stage < 1)
                QThread::msleep(5);
            FrameClient c;
            if (c.connectTo(path) && c.sendRaw(b))
                c.readReply(replyB, 10000);
        },
        [&] {
            FrameClient c;
            QByteArray huge = frameOf(R"({"cmd":"echo"})").left(16);
            huge[7] = '\x20';  // 2 MiB of JSON announced
            if (c.connectTo(path) && c.sendRaw(huge))
                hugeClosed = c.waitClosedSilently(5000);
        },
    }, [&] {
        // While B's frame waits, nothing runs and the budget holds.
        mostBuffered = qMax(mostBuffered, server->bufferedInput());
        if (stage == 1 && !waited.isValid())
            waited.start();
        if (stage == 1 && waited.elapsed() > 400) {
            runsWhileWaiting = router->runs;
            stage = 2;
        }
    });
    QCOMPARE(runsWhileWaiting, 0);
    QVERIFY2(mostBuffered <= limits.inputBudget, qPrintable(QString::number(mostBuffered)));
    QCOMPARE(replyA.value("results").toObject().value("params").toObject().value("s").toString().size(), 700 * 1024);
    QCOMPARE(replyB.value("results").toObject().value("params").toObject().value("s").toString().size(), 700 * 1024);
    QVERIFY(hugeClosed);
    QCOMPARE(server->bufferedInput(), 0);
}

// Replies go to the socket in pieces (header, JSON text); whatever the
// socket does not take at once waits and follows in order.  A reader that
// starts late makes the agent's sends stop at arbitrary bytes of the
// pipelined replies, some larger than the socket holds.
void TestHx2LocalServer::repliesLargerThanTheSocketTakes()
{
    const QList<int> sizes{1, 300, 70000, 5, 400000, 17, 150000, 2, 1000, 250000, 3, 90000};
    QByteArray commands;
    QList<QByteArray> expected;
    for (int i = 0; i < sizes.size(); ++i) {
        const QString text(sizes[i], QLatin1Char(char('a' + i)));
        commands += bigEcho(sizes[i], char('a' + i));
        expected << HX2RpcPacket(QJsonObject{{"err", 0},
                                             {"results", QJsonObject{{"params", QJsonObject{{"s", text}}},
                                                                     {"protocol", 128}}}})
                        .toDatagram();
    }
    QList<QByteArray> replies;
    withClient([&] {
        FrameClient c;
        QVERIFY(c.connectTo(path));
        std::thread writer([&] { c.sendRaw(commands); });
        QThread::msleep(300); // the agent answers into a socket nobody reads
        for (int i = 0; i < sizes.size(); ++i) {
            QByteArray frame;
            if (!c.readFrameBytes(frame, 10000))
                break;
            replies << frame;
        }
        writer.join();
    });
    QCOMPARE(replies.size(), expected.size());
    for (int i = 0; i < replies.size(); ++i)
        QVERIFY2(replies[i] == expected[i], qPrintable(QString("reply %1").arg(i)));
    QCOMPARE(router->runs.load(), sizes.size());
}

// The server runs on the dispatcher the agent's main thread uses.
int main(int argc, char *argv[])
{
    if (!enterPrivateMounts())
        return 77;
    if (!overlayOver(QStringLiteral("/etc")))
        return 78;
    QCoreApplication::setEventDispatcher(new HX2EventDispatcher);
    QCoreApplication app(argc, argv);
    TestHx2LocalServer tc;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&tc, argc, argv);
}
#include "tst_hx2localserver.moc"
