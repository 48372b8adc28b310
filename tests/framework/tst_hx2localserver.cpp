// The local channel over a real socket: framing, dispatch, replies byte for
// byte, broken input, peer credentials and the lifetime of connections.
#include "frameclient.h"
#include "hx2descriptors.h"
#include "hx2eventdispatcher.h"
#include "hx2localclient.h"
#include "hx2localserver.h"
#include "hx2todorouter.h"
#include "hx2outputbudget.h"
#include "hx2rpcpacket.h"
#include "hx2tcpclient.h"
#include "hx2tcpserver.h"
#include "latencyfactor.h"
#include "netclient.h"
#include "peerclient.h"
#include "privatemounts.h"
#include "tsansuppressions.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QtEndian>
#include <QtTest>

#include <atomic>
#include <cstring>
#include <poll.h>
#include <functional>
#include <grp.h>
#include <sys/resource.h>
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
    EchoRouter()
    {
        command("echo", &EchoRouter::echo);
        command("silent", &EchoRouter::silent);
        command("whoami", &EchoRouter::__LS__whoami, LocalOnly);
        command("size", &EchoRouter::size);
        command("fill", &EchoRouter::fill);
    }
    std::atomic<int> runs{0};

private slots:
    void echo(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *cabinet)
    {
        ++runs;
        retObject->insert("err", 0);
        retObject->insert("results", QJsonObject{{"params", params(cmdObject)}, {"protocol", cabinet->value("protocol")}});
    }
    void silent(QJsonObject *, QJsonObject, HX2Cabinet *) { ++runs; }
    void __LS__whoami(QJsonObject *retObject, QJsonObject, HX2Cabinet *)
    {
        ++runs;
        retObject->insert("results", "local");
    }
    // The number of members of "params": a long command, a short reply.
    void size(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *)
    {
        ++runs;
        retObject->insert("err", 0);
        retObject->insert("results", params(cmdObject).size());
    }
    // A reply of "n" bytes of text: a short command, a long reply.
    void fill(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *)
    {
        ++runs;
        retObject->insert("err", 0);
        retObject->insert("results", QString(params(cmdObject).value("n").toInt(), QLatin1Char('f')));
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

// A "size" command whose "params" hold `members` distinct names of 40
// characters, in no order: Qt's parse of it takes a while.
QByteArray wideCommand(int members)
{
    QByteArray text = R"({"cmd":"size","params":{)";
    for (quint32 i = 0; i < quint32(members); ++i) {
        const QByteArray name = QByteArray::number(i * 2654435761u, 16);
        text += (i ? ",\"" : "\"") + QByteArray(40 - name.size(), '_') + name + "\":0";
    }
    text += "}}";
    QByteArray frame = HX2RpcPacket(QJsonObject{{"x", 1}}).toDatagram().left(HX2RpcPacket::HeaderSize);
    qToLittleEndian<quint32>(quint32(text.size()), frame.data() + 5);
    return frame + text;
}

// A "fill" command: a reply of n bytes of text.
QByteArray fillCommand(int n)
{
    return HX2RpcPacket(QJsonObject{{"cmd", "fill"}, {"params", QJsonObject{{"n", n}}}}).toDatagram();
}

// Holds the process's descriptor limit at `limit` while it lives.
class DescriptorLimit
{
public:
    explicit DescriptorLimit(rlim_t limit)
    {
        ::getrlimit(RLIMIT_NOFILE, &m_saved);
        rlimit lowered = m_saved;
        lowered.rlim_cur = limit;
        m_ok = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &m_saved); }
    bool ok() const { return m_ok; }

private:
    rlimit m_saved{};
    bool m_ok = false;
};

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
    void keepAlivesHoldNoPlace();
    void rootTakesThePlaceOfOtherPeers();
    void unreadRepliesDoNotExtendAFrame();
    void unsentRepliesShareOneBudget();
    void networkLeavesTheLocalShare();
    // Last: its big parse leaves the sanitizer's heap slow for a while.
    void longTextsAreParsedAway();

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
    server->setRouter(router);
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
    // connection whose partial frame has been idle longest (one that has
    // just run a command keeps its place); with none left, it is closed at
    // once and the others go on.
    HX2LocalServer::Limits limits;
    limits.maxClients = 3;
    limits.evictIdleMs = 400;
    server->setLimits(limits);
    QCOMPARE(server->maxClients(), 3);
    const QByteArray frame = frameOf(R"({"cmd":"echo"})");
    withClient([&] {
        FrameClient idle, older, newer, first, second, excess;
        QVERIFY(idle.connectTo(path));
        QVERIFY(older.connectTo(path));
        QVERIFY(older.sendRaw(frame.left(10)));
        QThread::msleep(50);
        QVERIFY(newer.connectTo(path));
        QVERIFY(newer.sendRaw(frame.left(10)));
        QThread::msleep(600);
        QCOMPARE(idle.call(QJsonObject{{"cmd", "echo"}}, 5000).value("err").toInt(), 0);
        QVERIFY(first.connectTo(path));
        QCOMPARE(first.call(QJsonObject{{"cmd", "echo"}}, 5000).value("err").toInt(), 0);
        QVERIFY(older.waitClosedSilently(2000));
        QVERIFY(second.connectTo(path));
        QCOMPARE(second.call(QJsonObject{{"cmd", "echo"}}, 5000).value("err").toInt(), 0);
        QVERIFY(newer.waitClosedSilently(2000));
        // Every place is taken by a connection that has just run a command.
        for (FrameClient *c : {&idle, &first, &second})
            QCOMPARE(c->call(QJsonObject{{"cmd", "echo"}}, 5000).value("err").toInt(), 0);
        QVERIFY(excess.connectTo(path));
        QVERIFY(excess.waitClosedSilently(2000));
        for (FrameClient *c : {&idle, &first, &second})
            QCOMPARE(c->call(QJsonObject{{"cmd", "echo"}}, 5000).value("err").toInt(), 0);
    });
    QVERIFY(server->isListening());
    QCOMPARE(router->runs.load(), 9);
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

// A command of 12 MiB that Qt takes a while to parse is parsed on a
// thread of its own: a short command sent after it on another connection
// is answered first, promptly, and the long one after it.
void TestHx2LocalServer::longTextsAreParsedAway()
{
    const QByteArray wide = wideCommand(280000);
    QVERIFY(wide.size() > 12 * 1024 * 1024);
    std::atomic<bool> sent{false};
    QElapsedTimer clock;
    clock.start();
    qint64 wideAt = -1, shortAt = -1, shortTook = -1;
    QJsonObject wideReply, shortReply;
    withClients({
        [&] {
            FrameClient c;
            if (!c.connectTo(path) || !c.sendRaw(wide))
                return;
            sent = true;
            if (c.readReply(wideReply, 20000))
                wideAt = clock.elapsed();
        },
        [&] {
            FrameClient c;
            if (!c.connectTo(path))
                return;
            while (!sent)
                QThread::msleep(1);
            QElapsedTimer rtt;
            rtt.start();
            shortReply = c.call(QJsonObject{{"cmd", "echo"}}, 20000);
            shortTook = rtt.elapsed();
            shortAt = clock.elapsed();
        },
    });
    qInfo("a 12 MiB command answered after %lld ms; a short one sent after it answered in %lld ms, at %lld ms",
          wideAt, shortTook, shortAt);
    QCOMPARE(wideReply.value("results").toInt(), 280000);
    QCOMPARE(shortReply.value("err").toInt(-1), 0);
    QVERIFY2(shortAt < wideAt, "the short command waited for the long one's parse");
    QVERIFY2(shortTook < 1000, qPrintable(QString::number(shortTook)));
}

// At the cap, connections that keep themselves alive with keep-alives but
// run no command give their places: the one longest without a command first.
void TestHx2LocalServer::keepAlivesHoldNoPlace()
{
    HX2LocalServer::Limits limits;
    limits.maxClients = 3;
    limits.evictIdleMs = 300;
    server->setLimits(limits);
    std::atomic<bool> stop{false};
    std::atomic<int> ready{0};
    std::vector<char> closed(3, 0);
    QJsonObject newcomerReply;
    QList<std::function<void()>> clients;
    for (int i = 0; i < 3; ++i) {
        clients << [&, i] {
            FrameClient c;
            if (!c.connectTo(path) || c.call(QJsonObject{{"cmd", "echo"}}, 5000).value("err").toInt() != 0)
                return;
            ++ready;
            while (!stop) {
                if (!c.sendRaw(PACKET_KEEPALIVE) || c.waitClosedSilently(50)) {
                    closed[size_t(i)] = 1;
                    return;
                }
            }
        };
    }
    clients << [&] {
        while (ready < 3)
            QThread::msleep(5);
        QThread::msleep(600);
        FrameClient c;
        if (c.connectTo(path))
            newcomerReply = c.call(QJsonObject{{"cmd", "echo"}}, 5000);
        stop = true;
    };
    withClients(clients);
    qInfo("keep-alive holders closed: %d %d %d", closed[0], closed[1], closed[2]);
    QCOMPARE(newcomerReply.value("err").toInt(-1), 0);
    QCOMPARE(closed[0] + closed[1] + closed[2], 1);
}

// Root's newcomer is never refused while a connection of another peer holds
// a place, however busy that one is; another peer's newcomer is refused.
void TestHx2LocalServer::rootTakesThePlaceOfOtherPeers()
{
    QFile groupFile("/etc/group");
    QVERIFY(groupFile.open(QIODevice::ReadOnly));
    QByteArray original;
    for (const QByteArray &line : groupFile.readAll().split('\n')) {
        if (!line.isEmpty() && !line.startsWith("ekpeers:"))
            original += line + '\n';
    }
    groupFile.close();
    QFile groups("/etc/group");
    QVERIFY(groups.open(QIODevice::WriteOnly | QIODevice::Truncate));
    groups.write(original + "ekpeers:x:4242:\n");
    groups.close();
    server->setPeerGroup("ekpeers");
    HX2LocalServer::Limits limits;
    limits.maxClients = 2;
    server->setLimits(limits);

    // Another peer holds both places, a command on each every 50 ms.
    const QByteArray socketPath = QFile::encodeName(path);
    const pid_t holder = ::fork();
    if (holder == 0) {
        const gid_t group = 4242;
        if (::setgroups(1, &group) != 0 || ::setgid(4242) != 0 || ::setuid(65533) != 0)
            ::_exit(3);
        FrameClient a, b;
        if (!a.connectTo(path, 2000) || !b.connectTo(path, 2000))
            ::_exit(4);
        QElapsedTimer busy;
        busy.start();
        while (busy.elapsed() < 4000) {
            for (FrameClient *c : {&a, &b}) {
                if (c->call(QJsonObject{{"cmd", "echo"}}, 2000).value("err").toInt(-1) != 0)
                    ::_exit(c == &a ? 10 : 11);  // gave its place
            }
            QThread::msleep(50);
        }
        ::_exit(0);
    }
    QTRY_VERIFY_WITH_TIMEOUT(server->clientCount() == 2 && router->runs.load() >= 2, 10000);
    QJsonObject peerReply;
    const PeerOutcome peer = callAsUser(path, 65533, 4242, QJsonObject{{"cmd", "echo"}}, &peerReply, 3000, {4242});
    QJsonObject rootReply;
    const PeerOutcome root = callAsUser(path, 0, 0, QJsonObject{{"cmd", "echo"}}, &rootReply, 3000);
    int status = -1;
    QElapsedTimer timer;
    timer.start();
    while (::waitpid(holder, &status, WNOHANG) == 0 && timer.elapsed() < 15000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    qInfo("at the cap: another peer's newcomer %s, root's %s; the holder ended with %d",
          peer == PeerOutcome::Answered ? "answered" : "refused", root == PeerOutcome::Answered ? "answered" : "refused",
          WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    QCOMPARE(peer, PeerOutcome::ClosedSilently);
    QCOMPARE(root, PeerOutcome::Answered);
    QCOMPARE(rootReply.value("err").toInt(-1), 0);
    QVERIFY(WIFEXITED(status) && (WEXITSTATUS(status) == 10 || WEXITSTATUS(status) == 11));
}

// A frame that has begun must keep coming whether or not the connection's
// replies are read: replies its peer leaves unread do not move the frame's
// deadline (they only stop the reading of further frames past the pause).
void TestHx2LocalServer::unreadRepliesDoNotExtendAFrame()
{
    HX2LocalServer::Limits limits;
    limits.floorGraceMs = 300;
    limits.floorWindowMs = 300;
    server->setLimits(limits);
    bool closed = false;
    qint64 closedAfter = -1;
    withClient([&] {
        FrameClient c;
        QVERIFY(c.connectTo(path));
        // A reply larger than the socket holds stays partly unsent.
        QVERIFY(c.sendRaw(fillCommand(1024 * 1024)));
        for (int i = 0; i < 500 && router->runs.load() == 0; ++i)
            QThread::msleep(10);
        QByteArray started = frameOf(R"({"cmd":"echo"})").left(16);
        started[5] = '\x00';
        started[7] = '\x10';  // 1 MiB of JSON announced; a byte comes
        QVERIFY(c.sendRaw(started + "{"));
        QElapsedTimer clock;
        clock.start();
        // The end shows without taking the replies.
        pollfd p{c.descriptor(), POLLRDHUP, 0};
        closed = ::poll(&p, 1, 8000) == 1 && (p.revents & POLLRDHUP);
        closedAfter = clock.elapsed();
    });
    qInfo("a stalled frame behind 1 MiB of unread replies was closed after %lld ms", closedAfter);
    QVERIFY(closed);
    QVERIFY2(closedAfter < 5000, qPrintable(QString::number(closedAfter)));
}

// All connections together hold at most the output budget of unsent
// replies: peers that never read give way, the longest waiting first, and
// past half the budget a connection holding any runs no further command.
// A reader is answered throughout.
void TestHx2LocalServer::unsentRepliesShareOneBudget()
{
    const qint64 budget = 4 * 1024 * 1024;
    const int deaf = 6;
    // The process's budget, lowered for this test only.
    struct Lowered
    {
        explicit Lowered(qint64 bytes) { HX2OutputBudget::setLimit(bytes); }
        ~Lowered() { HX2OutputBudget::setLimit(HX2OutputBudget::DefaultLimit); }
    } lowered(budget);
    const QByteArray burst = fillCommand(128 * 1024).repeated(64);
    const qint64 heapBefore = heapInUse();
    qint64 mostHeap = 0;
    qint64 mostUnsent = 0;
    std::atomic<int> deafDone{0};
    qint64 slowest = -1;
    int answered = 0;
    QList<std::function<void()>> clients;
    for (int i = 0; i < deaf; ++i) {
        clients << [&] {
            FrameClient c;
            if (c.connectTo(path)) {
                const timeval patience{2, 0};
                ::setsockopt(c.descriptor(), SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
                c.sendRaw(burst);
                QThread::msleep(3000);  // never reads
            }
            ++deafDone;
        };
    }
    clients << [&] {
        FrameClient c;
        if (!c.connectTo(path))
            return;
        while (deafDone < deaf) {
            QElapsedTimer rtt;
            rtt.start();
            if (c.call(QJsonObject{{"cmd", "echo"}}, 5000).value("err").toInt() == 0)
                ++answered;
            slowest = qMax(slowest, rtt.elapsed());
            QThread::msleep(20);
        }
    };
    withClients(clients, [&] {
        mostHeap = qMax(mostHeap, heapInUse() - heapBefore);
        mostUnsent = qMax(mostUnsent, HX2OutputBudget::total());
    });
    qInfo("%d peers asked for 8 MiB of replies each and read none: at most %lld kB unsent (budget %lld kB), the heap "
          "grew by %lld kB at most; a reader got %d answers, the slowest in %lld ms",
          deaf, mostUnsent / 1024, budget / 1024, mostHeap / 1024, answered, slowest);
    QVERIFY(answered > 0);
    QVERIFY2(slowest < 1000 * kLatencyFactor, qPrintable(QString::number(slowest)));
    // Past the budget the connections give way at the server's next turn:
    // what the turn before it answered is still counted meanwhile.
    QVERIFY2(mostUnsent <= budget + 4 * 1024 * 1024, qPrintable(QString::number(mostUnsent)));
    QVERIFY2(mostHeap < 16 * 1024 * 1024, qPrintable(QString::number(mostHeap)));
    QTRY_COMPARE_WITH_TIMEOUT(server->clientCount(), 0, 5000);
    QCOMPARE(HX2OutputBudget::total(), qint64(0));
}

// The local channel and a TCP server share the room below the descriptor
// limit, but network connections never take the channel's share: however
// many a network peer holds, a local client is answered.
void TestHx2LocalServer::networkLeavesTheLocalShare()
{
    const int open = HX2Descriptors::openNow();
    HX2TcpServer tcp;
    tcp.setNewClientMethod([](HX2TcpSocket *s) { return new HX2TcpClient(s); });
    tcp.setWorkerCount(2);
    std::vector<std::unique_ptr<NetClient>> network;
    int held = 0;
    QJsonObject reply;
    {
        // Room for about 40 connections beside what is open now, the tool
        // reserve and the server's own descriptors.
        DescriptorLimit limit(rlim_t(open + 64 + 50));
        QVERIFY(limit.ok());
        server->setLimits(server->limits());  // measures the room anew
        QVERIFY(tcp.start(0, "127.0.0.1"));
        const int share = HX2Descriptors::localShare();
        for (int i = 0; i < 60; ++i)
            network.emplace_back(new NetClient(quint16(tcp.port())));
        QTest::qWait(500);
        held = tcp.connectionCount();
        withClient([&] {
            FrameClient c;
            if (c.connectTo(path))
                reply = c.call(QJsonObject{{"cmd", "echo"}}, 5000);
        });
        qInfo("a network peer holds %d connections of %d tried; the local share is %d places; a local client %s",
              held, int(network.size()), share, reply.isEmpty() ? "was refused" : "was answered");
        network.clear();
        tcp.stop();
    }
    server->setLimits(server->limits());
    QVERIFY(held > 0 && held < 60);
    QCOMPARE(reply.value("err").toInt(-1), 0);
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
