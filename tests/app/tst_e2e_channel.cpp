// The real ekagent binary's command channel under hostile load from an
// allowed peer: descriptor exhaustion, huge partial frames and replies that
// are never read.  Resident memory and open descriptors are read from
// /proc/PID before and after each attack.
#include "agentprocess.h"
#include "frameclient.h"
#include "hx2rpcpacket.h"
#include "probeclient.h"
#include "testutil.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QThread>
#include <QtEndian>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <thread>
#include <memory>
#include <poll.h>
#include <sys/socket.h>
#include <vector>

namespace {

constexpr qint64 MiB = 1024 * 1024;

AgentProcess::Options isolated()
{
    AgentProcess::Options o;
    o.privateMounts = true;
    o.overlays = QStringList{"/etc"};
    return o;
}

QByteArray dataHeader(quint32 jsonLength)
{
    QByteArray h = PACKET_MARK + QByteArray("\x01\x01", 2);
    uchar b[4];
    qToLittleEndian(jsonLength, b);
    h.append(reinterpret_cast<char *>(b), 4);
    h.append(QByteArray(4, '\0'));
    return h + QByteArray("\xFF\xFF\xFF", 3);
}

// One connection pushing `bytes` without blocking.
struct Push
{
    std::unique_ptr<FrameClient> client{new FrameClient};
    QByteArray bytes;
    qint64 sent = 0;
};

// Writes every push until all is sent, nothing moved for `stallMs` or
// `totalMs` have passed; returns the bytes the agent took.
qint64 pushAll(std::vector<Push> &pushes, int stallMs, int totalMs)
{
    for (Push &p : pushes)
        ::fcntl(p.client->descriptor(), F_SETFL, O_NONBLOCK);
    qint64 total = 0;
    QElapsedTimer still, elapsed;
    still.start();
    elapsed.start();
    while (still.elapsed() < stallMs && elapsed.elapsed() < totalMs) {
        std::vector<pollfd> fds;
        std::vector<Push *> owners;
        for (Push &p : pushes) {
            if (p.sent < p.bytes.size()) {
                fds.push_back(pollfd{p.client->descriptor(), POLLOUT, 0});
                owners.push_back(&p);
            }
        }
        if (fds.empty())
            break;
        if (::poll(fds.data(), fds.size(), 50) <= 0)
            continue;
        for (size_t i = 0; i < fds.size(); ++i) {
            if (!(fds[i].revents & POLLOUT))
                continue;
            Push &p = *owners[i];
            const qint64 chunk = qMin<qint64>(p.bytes.size() - p.sent, MiB);
            const ssize_t n = ::send(p.client->descriptor(), p.bytes.constData() + p.sent, static_cast<size_t>(chunk),
                                     MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                p.sent += n;
                total += n;
                still.restart();
            } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                p.sent = p.bytes.size();  // the agent closed it
            }
        }
    }
    return total;
}

// How many of the connections the agent has closed (end of file waiting).
int countClosed(const std::vector<std::unique_ptr<FrameClient>> &clients)
{
    std::vector<pollfd> fds;
    for (const auto &c : clients)
        fds.push_back(pollfd{c->descriptor(), POLLIN, 0});
    ::poll(fds.data(), fds.size(), 0);
    int closed = 0;
    for (const pollfd &p : fds) {
        char byte;
        if ((p.revents & (POLLIN | POLLHUP)) && ::recv(p.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0)
            ++closed;
    }
    return closed;
}

bool closedByAgent(const FrameClient &client)
{
    pollfd p{client.descriptor(), POLLIN, 0};
    char byte;
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP))
           && ::recv(p.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

// A fresh client's round trip, as a witness that the channel still serves.
bool answersPromptly(AgentProcess &agent, int timeoutMs)
{
    FrameClient c;
    return c.connectTo(agent.socketPath(), timeoutMs)
           && c.call(QJsonObject{{"cmd", "no_such_command"}}, timeoutMs).value("err").toInt() == 9972;
}

// One flat object of `size` bytes whose members are `member`, or members
// of distinct names of `nameLength` characters in no order, inside the
// "params" of a command no router serves.
QByteArray wideFrame(const QByteArray &member, int size, int nameLength = 0)
{
    QByteArray json = R"({"cmd":"no_such_command","params":{)";
    for (quint32 i = 0; json.size() < size; ++i) {
        if (i)
            json += ',';
        if (nameLength == 0) {
            json += member;
        } else {
            const QByteArray name = QByteArray::number(i * 2654435761u, 16);
            json += '"' + QByteArray(qMax(0, nameLength - name.size()), '_') + name + "\":0";
        }
    }
    json += "}}";
    return dataHeader(quint32(json.size())) + json;
}

} // namespace

class TestE2eChannel : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void descriptorExhaustionKeepsListening();
    void attacksStayWithinMemoryBounds_data();
    void attacksStayWithinMemoryBounds();
    void deepNestingStaysSmall_data();
    void deepNestingStaysSmall();
    void wideObjectsStaySmall_data();
    void wideObjectsStaySmall();
    void unreadRepliesShareOneBudget();
    void newcomersTakeTurns();
    void keepAliveHoldersGiveWay();
    void tricklingFramesGiveWay();
    void silentConnectionsGiveWay();
    void toolsRunAtTheConnectionCap();
    void outsideTextInTheLogIsCut();
    void longParametersStaySmall_data();
    void longParametersStaySmall();
};

void TestE2eChannel::initTestCase()
{
    // Under AddressSanitizer, freed memory waits in a quarantine of up to
    // 256 MiB and would count as the agent's own: keep it small for the agent.
    QByteArray asan = qgetenv("ASAN_OPTIONS");
    qputenv("ASAN_OPTIONS", asan + (asan.isEmpty() ? "" : ":") + "quarantine_size_mb=4");
}

void TestE2eChannel::descriptorExhaustionKeepsListening()
{
    // Under a limit of 256 descriptors, 300 idle connections: the agent keeps
    // room for the tools it runs, closes the excess at once and never stops
    // listening.
    AgentProcess agent;
    agent.addStub("lsblk", QString("cat '%1'").arg(fixturePath("lsblk-allist-full.json")));
    AgentProcess::Options o = isolated();
    o.useStubs = true;
    o.launcher = QStringList{"prlimit", "--nofile=256:256", "--"};
    // The held connections never give their places to newcomers here (see
    // silentConnectionsGiveWay for that).
    o.config = QJsonObject{{"channel", QJsonObject{{"evictIdleMs", 60000}}}};
    QVERIFY(agent.start(o));
    const int fdsBefore = agent.fdCount();
    QVERIFY(fdsBefore > 0);

    std::vector<std::unique_ptr<FrameClient>> held;
    for (int i = 0; i < 300; ++i) {
        held.emplace_back(new FrameClient);
        QVERIFY(held.back()->connectTo(agent.socketPath(), 2000));
    }
    // By the time the first connection is answered every pending one has
    // been taken; the tool still starts.
    const QJsonObject inventory = held.front()->call("disk_allist", QJsonObject(), 20000);
    QCOMPARE(inventory.value("err").toInt(), 0);
    QVERIFY2(inventory.value("results").toObject().contains("/dev/sdb"), QJsonDocument(inventory).toJson().constData());

    const int kept = 300 - countClosed(held);
    qInfo("kept %d of 300 connections with %d descriptors open", kept, agent.fdCount());
    QVERIFY2(kept >= 100 && kept <= 256 - 48, qPrintable(QString::number(kept)));
    QVERIFY2(agent.fdCount() <= 256 - 48, qPrintable(QString::number(agent.fdCount())));
    // One more while at the cap is closed at once, unanswered.  A peer that
    // has hung up (the start-up readiness probe) keeps its place until the
    // agent reads its end of file; on a loaded machine the accept loop can
    // run first, and the agent then holds a place or two fewer than its cap
    // when the count is taken.  Those places are filled first.
    bool excessClosed = false;
    for (int i = 0; i < 8 && !excessClosed; ++i) {
        held.emplace_back(new FrameClient);
        QVERIFY(held.back()->connectTo(agent.socketPath(), 2000));
        excessClosed = held.back()->waitClosedSilently(3000);
    }
    QVERIFY(excessClosed);
    QVERIFY2(agent.fdCount() <= 256 - 48, qPrintable(QString::number(agent.fdCount())));
    QVERIFY(agent.isRunning());
    QVERIFY(QFileInfo(agent.socketPath()).exists());

    held.clear();
    QTRY_VERIFY_WITH_TIMEOUT(answersPromptly(agent, 2000), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(agent.fdCount() <= fdsBefore, 10000);
    QCOMPARE(agent.stop(), 0);
}

void TestE2eChannel::attacksStayWithinMemoryBounds_data()
{
    QTest::addColumn<int>("connections");
    QTest::addColumn<QByteArray>("stream");  // what each connection sends
    QTest::addColumn<int>("boundMiB");       // the most the agent's RSS may grow
    // Each announces a 63 MiB frame and sends all of it but the last byte.
    const quint32 length = 63 * MiB;
    QTest::newRow("eight 63 MiB partial frames") << 8 << dataHeader(length) + QByteArray(length - 1, ' ') << 112;
    QTest::newRow("400,000 requests whose replies are never read")
        << 1 << HX2RpcPacket(QJsonObject{{"cmd", "help_interfaces"}}).toDatagram().repeated(400000) << 40;
}

void TestE2eChannel::attacksStayWithinMemoryBounds()
{
    QFETCH(int, connections);
    QFETCH(QByteArray, stream);
    QFETCH(int, boundMiB);
    AgentProcess agent;
    QVERIFY(agent.start(isolated()));
    QVERIFY(answersPromptly(agent, 5000));
    const qint64 rssBefore = agent.rssKb();
    const int fdsBefore = agent.fdCount();

    std::vector<Push> pushes(static_cast<size_t>(connections));
    for (Push &p : pushes) {
        QVERIFY(p.client->connectTo(agent.socketPath(), 2000));
        p.bytes = stream;
    }
    // The agent stops taking what it cannot hold; five seconds without
    // progress tell that apart from an agent merely busy answering.
    const qint64 taken = pushAll(pushes, 5000, 60000);
    QVERIFY2(taken < qint64(stream.size()) * connections, "the agent took in more than it can hold");
    // Other clients are still served meanwhile.
    QVERIFY(answersPromptly(agent, 5000));
    const qint64 grown = agent.rssKb() - rssBefore;
    qInfo("took %lld of %lld bytes; RSS grew by %lld kB", taken, qint64(stream.size()) * connections, grown);
    QVERIFY2(grown < boundMiB * 1024, qPrintable(QStringLiteral("grew by %1 kB").arg(grown)));

    pushes.clear();
    QTRY_VERIFY_WITH_TIMEOUT(agent.fdCount() <= fdsBefore, 10000);
    QVERIFY(answersPromptly(agent, 5000));
    QCOMPARE(agent.stop(), 0);
}

void TestE2eChannel::deepNestingStaysSmall_data()
{
    QTest::addColumn<QByteArray>("unit");  // repeated to fill the frame's JSON
    QTest::newRow("objects") << QByteArray(R"({"a":)");
    QTest::newRow("arrays") << QByteArray("[");
}

// A frame of 8 MiB that opens an object or an array at every step: the
// JSON check refuses it past the parser's own nesting limit, before it
// keeps anything per level, and the connection is closed unanswered.  Its
// cost is measured beside a frame of the same size that is no JSON at all,
// refused as soon as it is read, in an agent of its own: holding the frame
// is all either costs.  (Records kept per level, even only until the parse
// estimate stops the walk, would add 6 MiB for the arrays and 13 MiB for the
// objects.)
void TestE2eChannel::deepNestingStaysSmall()
{
    QFETCH(QByteArray, unit);
    const QByteArray json = unit.repeated(int(8 * MiB / unit.size()));
    // The agent's growth while it takes the frame and closes the connection
    // unanswered: after it, and at its peak.
    const auto refused = [](const QByteArray &text, qint64 &grown, qint64 &peakGrown) {
        grown = peakGrown = -1;
        AgentProcess agent;
        QVERIFY(agent.start(isolated()));
        QVERIFY(answersPromptly(agent, 5000));
        QVERIFY(agent.resetPeakRss());
        const qint64 rssBefore = agent.rssKb();
        const qint64 peakBefore = agent.peakRssKb();
        FrameClient client;
        QVERIFY(client.connectTo(agent.socketPath(), 2000));
        QElapsedTimer clock;
        clock.start();
        QVERIFY(client.sendRaw(dataHeader(quint32(text.size())) + text));
        QVERIFY(client.waitClosedSilently(60000));
        const qint64 refusedMs = clock.elapsed();
        QVERIFY(answersPromptly(agent, 5000));
        grown = agent.rssKb() - rssBefore;
        peakGrown = agent.peakRssKb() - peakBefore;
        qInfo("%d bytes refused in %lld ms; RSS grew by %lld kB, its peak by %lld kB", text.size(), refusedMs, grown,
              peakGrown);
        QCOMPARE(agent.stop(), 0);
    };
    qint64 plainGrown = 0, plainPeak = 0;
    refused(QByteArray(json.size(), 'x'), plainGrown, plainPeak);
    if (QTest::currentTestFailed())
        return;
    qint64 grown = 0, peakGrown = 0;
    refused(json, grown, peakGrown);
    if (QTest::currentTestFailed())
        return;
    QVERIFY2(grown < 16 * 1024, qPrintable(QStringLiteral("grew by %1 kB").arg(grown)));
    QVERIFY2(peakGrown < plainPeak + 2 * 1024,
             qPrintable(QStringLiteral("peak grew by %1 kB, %2 kB for a frame of no JSON").arg(peakGrown).arg(plainPeak)));
}

void TestE2eChannel::wideObjectsStaySmall_data()
{
    QTest::addColumn<QByteArray>("frame");
    QTest::addColumn<bool>("answered");
    const int size = int(16 * MiB);
    QTest::newRow("one name repeated") << wideFrame(R"("a":0)", size) << false;
    QTest::newRow("five names in turn") << wideFrame(R"("a":0,"b":0,"c":0,"d":0,"e":0)", size) << false;
    QTest::newRow("distinct short names") << wideFrame(QByteArray(), size, 6) << false;
    // Parsed (by Qt, in a second or more) and answered.
    QTest::newRow("distinct long names") << wideFrame(QByteArray(), int(12 * MiB), 40) << true;
}

// A frame of one wide object: whatever its names, the agent holds at most
// three times the frame plus a constant, and another client's command is
// answered within a second all the while.  A frame whose parse would pass
// its limit (twice its text plus 32 MiB) is refused, the connection closed;
// one within it is parsed beside the other clients and answered.
void TestE2eChannel::wideObjectsStaySmall()
{
    QFETCH(QByteArray, frame);
    QFETCH(bool, answered);
    AgentProcess agent;
    QVERIFY(agent.start(isolated()));
    QVERIFY(answersPromptly(agent, 5000));
    const qint64 peakBefore = agent.peakRssKb();
    ProbeClient probe(agent.socketPath());
    QThread::msleep(200);
    FrameClient wide;
    QVERIFY(wide.connectTo(agent.socketPath(), 2000));
    QElapsedTimer clock;
    clock.start();
    QVERIFY(wide.sendRaw(frame));
    QJsonObject reply;
    const bool replied = answered ? wide.readReply(reply, 60000) : !wide.waitClosedSilently(60000);
    const qint64 tookMs = clock.elapsed();
    QThread::msleep(300);
    probe.finish();
    const qint64 peakGrown = agent.peakRssKb() - peakBefore;
    qInfo("%d bytes %s after %lld ms; the agent's peak RSS grew by %lld kB (%.2f times the frame); another client: %d "
          "commands, %d unanswered, the slowest in %lld ms",
          frame.size(), answered ? "answered" : "refused", tookMs, peakGrown, peakGrown * 1024.0 / frame.size(),
          probe.calls(), probe.unanswered(), probe.slowestMs());
    QCOMPARE(replied, answered);
    if (answered)
        QCOMPARE(reply.value("err").toInt(), 9972);
    QCOMPARE(probe.unanswered(), 0);
    QVERIFY2(probe.slowestMs() < 1000, qPrintable(QString::number(probe.slowestMs())));
    // Three times the frame plus the parse's allowance of 32 MiB (under the
    // sanitizer, whose reallocations hold old and new blocks at once).
    QVERIFY2(peakGrown * 1024 < 3 * qint64(frame.size()) + 32 * MiB, qPrintable(QString::number(peakGrown)));
    QCOMPARE(agent.stop(), 0);
}

// Twelve connections ask for help_interfaces over and over and never read
// the replies: all of them together hold no more than the agent's budget of
// unsent replies (8 MiB here), and another client is answered throughout.
void TestE2eChannel::unreadRepliesShareOneBudget()
{
    AgentProcess agent;
    AgentProcess::Options o = isolated();
    o.config = QJsonObject{{"channel", QJsonObject{{"outputBudgetMiB", 8}}}};
    QVERIFY(agent.start(o));
    QVERIFY(answersPromptly(agent, 5000));
    const qint64 rssBefore = agent.rssKb();
    const qint64 peakBefore = agent.peakRssKb();
    ProbeClient probe(agent.socketPath());
    std::vector<Push> pushes(12);
    const QByteArray stream = HX2RpcPacket(QJsonObject{{"cmd", "help_interfaces"}}).toDatagram().repeated(2000);
    for (Push &p : pushes) {
        QVERIFY(p.client->connectTo(agent.socketPath(), 2000));
        p.bytes = stream;
    }
    const qint64 taken = pushAll(pushes, 3000, 20000);
    // The agent answers what it took, as far as its budget lets it.
    QThread::msleep(4000);
    probe.finish();
    const qint64 grown = agent.rssKb() - rssBefore;
    const qint64 peakGrown = agent.peakRssKb() - peakBefore;
    const int closed = int(std::count_if(pushes.begin(), pushes.end(), [](const Push &p) { return closedByAgent(*p.client); }));
    qInfo("12 connections sent %lld bytes of commands and read no reply; %d were closed; RSS grew by %lld kB, its peak "
          "by %lld kB; another client: %d commands, %d unanswered, the slowest in %lld ms",
          taken, closed, grown, peakGrown, probe.calls(), probe.unanswered(), probe.slowestMs());
    QCOMPARE(probe.unanswered(), 0);
    QVERIFY2(probe.slowestMs() < 1000, qPrintable(QString::number(probe.slowestMs())));
    QVERIFY2(peakGrown < 32 * 1024, qPrintable(QString::number(peakGrown)));
    pushes.clear();
    QVERIFY(answersPromptly(agent, 5000));
    QCOMPARE(agent.stop(), 0);
}

// Many new connections that each ask twice for a long reply and read none:
// each one's first command runs before it can be known as one that does
// not read.  While their replies crowd the budget, the newcomers take turns
// of their own, so that a client already served is answered promptly
// throughout (bench_hostile gives the figure; the bound here leaves room
// for a loaded two-processor machine).
void TestE2eChannel::newcomersTakeTurns()
{
    AgentProcess agent;
    AgentProcess::Options o = isolated();
    o.config = QJsonObject{{"channel", QJsonObject{{"outputBudgetMiB", 4}}}};
    QVERIFY(agent.start(o));
    // Four values of 64 KiB: a get answers a quarter of a MiB.
    QJsonObject values;
    const QString text(65000, QLatin1Char('v'));
    for (int i = 0; i < 4; ++i)
        values.insert(QString("v%1").arg(i), text);
    QCOMPARE(agent.call("EkSession_set", QJsonObject{{"token", "t"}, {"values", values}}).value("err").toInt(-1), 0);
    ProbeClient probe(agent.socketPath());
    const QByteArray get = HX2RpcPacket(QJsonObject{{"cmd", "EkSession_get"}, {"params", QJsonObject{{"token", "t"}}}}).toDatagram();
    std::vector<std::unique_ptr<FrameClient>> deaf;
    for (int i = 0; i < 200; ++i) {
        deaf.emplace_back(new FrameClient);
        QVERIFY(deaf.back()->connectTo(agent.socketPath(), 2000));
        QVERIFY(deaf.back()->sendRaw(get + get));
    }
    QThread::msleep(5000);
    probe.finish();
    const int closed = int(std::count_if(deaf.begin(), deaf.end(), [](const std::unique_ptr<FrameClient> &c) { return closedByAgent(*c); }));
    qInfo("200 new connections asked twice for 256 KiB each and read nothing; %d were closed; another client: %d commands, "
          "%d unanswered, the slowest in %lld ms",
          closed, probe.calls(), probe.unanswered(), probe.slowestMs());
    QCOMPARE(probe.unanswered(), 0);
    QVERIFY2(probe.slowestMs() < 2000, qPrintable(QString::number(probe.slowestMs())));
    deaf.clear();
    QVERIFY(answersPromptly(agent, 5000));
    QCOMPARE(agent.stop(), 0);
}

// Under a limit of 256 descriptors every place is held by a connection that
// ran one command and then only sends keep-alives: newcomers take the
// places of those longest without a command, and are answered at once.
void TestE2eChannel::keepAliveHoldersGiveWay()
{
    AgentProcess agent;
    AgentProcess::Options o = isolated();
    o.launcher = QStringList{"prlimit", "--nofile=256:256", "--"};
    QVERIFY(agent.start(o));
    QVERIFY(answersPromptly(agent, 5000));
    const qint64 rssBefore = agent.rssKb();
    std::vector<std::unique_ptr<FrameClient>> holders;
    for (int i = 0; i < 220; ++i) {
        holders.emplace_back(new FrameClient);
        if (!holders.back()->connectTo(agent.socketPath(), 2000))
            break;
        // Those past the cap are closed before they are answered.
        holders.back()->call(QJsonObject{{"cmd", "no_such_command"}}, 2000);
    }
    std::atomic<bool> stop{false};
    std::thread keepAlive([&] {
        while (!stop) {
            for (auto &h : holders)
                ::send(h->descriptor(), PACKET_KEEPALIVE.constData(), 4, MSG_NOSIGNAL | MSG_DONTWAIT);
            QThread::msleep(300);
        }
    });
    QThread::msleep(1500);
    const int heldBefore = int(holders.size()) - countClosed(holders);
    std::vector<std::unique_ptr<FrameClient>> newcomers;
    int answered = 0;
    qint64 slowest = 0;
    for (int i = 0; i < 8; ++i) {
        newcomers.emplace_back(new FrameClient);
        QElapsedTimer rtt;
        rtt.start();
        if (newcomers.back()->connectTo(agent.socketPath(), 2000)
            && newcomers.back()->call(QJsonObject{{"cmd", "no_such_command"}}, 5000).value("err").toInt() == 9972)
            ++answered;
        slowest = qMax(slowest, rtt.elapsed());
    }
    const int heldAfter = int(holders.size()) - countClosed(holders);
    stop = true;
    keepAlive.join();
    qInfo("%d connections kept alive with keep-alives held their places; 8 newcomers: %d answered, the slowest in %lld "
          "ms; %d holders left; RSS grew by %lld kB",
          heldBefore, answered, slowest, heldAfter, agent.rssKb() - rssBefore);
    QVERIFY(heldBefore > 100);
    QCOMPARE(answered, 8);
    QVERIFY2(slowest < 1000, qPrintable(QString::number(slowest)));
    QVERIFY(heldAfter <= heldBefore - 8 + 1);
    holders.clear();
    newcomers.clear();
    QVERIFY(answersPromptly(agent, 5000));
    QCOMPARE(agent.stop(), 0);
}

// Two frames announced at once that together would hold all but 32 bytes of
// the input budget, each kept alive by one byte every half second: other
// clients' commands are answered within a second all the while, and each
// trickling frame is closed once it falls below the floor after its grace
// (shortened for the test).
void TestE2eChannel::tricklingFramesGiveWay()
{
    AgentProcess agent;
    AgentProcess::Options o = isolated();
    o.config = QJsonObject{{"channel", QJsonObject{{"floorGraceMs", 1000}, {"floorWindowMs", 1000}}}};
    QVERIFY(agent.start(o));
    QVERIFY(answersPromptly(agent, 5000));

    std::vector<std::unique_ptr<FrameClient>> tricklers;
    for (quint32 length : {quint32(64 * MiB), quint32(32 * MiB - 64)}) {
        tricklers.emplace_back(new FrameClient);
        QVERIFY(tricklers.back()->connectTo(agent.socketPath(), 2000));
        QVERIFY(tricklers.back()->sendRaw(dataHeader(length) + "{"));
    }
    std::vector<qint64> closedAt(tricklers.size(), -1);
    FrameClient probe;
    QVERIFY(probe.connectTo(agent.socketPath(), 2000));
    QElapsedTimer clock;
    clock.start();
    qint64 slowest = 0;
    int probes = 0;
    int unanswered = 0;
    qint64 lastTrickle = -1000;
    while (clock.elapsed() < 8000) {
        if (clock.elapsed() - lastTrickle >= 500) {
            lastTrickle = clock.elapsed();
            for (size_t i = 0; i < tricklers.size(); ++i) {
                if (closedAt[i] < 0 && !tricklers[i]->sendRaw(" "))
                    closedAt[i] = clock.elapsed();
            }
        }
        for (size_t i = 0; i < tricklers.size(); ++i) {
            if (closedAt[i] < 0 && closedByAgent(*tricklers[i]))
                closedAt[i] = clock.elapsed();
        }
        QElapsedTimer rtt;
        rtt.start();
        ++probes;
        if (probe.call(QJsonObject{{"cmd", "no_such_command"}}, 5000).value("err").toInt() != 9972)
            ++unanswered;
        slowest = qMax(slowest, rtt.elapsed());
        QThread::msleep(100);
    }
    qInfo("%d commands beside two trickling frames: %d unanswered, the slowest in %lld ms; tricklers closed after "
          "%lld and %lld ms",
          probes, unanswered, slowest, closedAt[0], closedAt[1]);
    QCOMPARE(unanswered, 0);
    QVERIFY2(slowest < 1000, qPrintable(QString::number(slowest)));
    for (qint64 at : closedAt)
        QVERIFY2(at >= 0, "a trickling frame was not closed");
    QCOMPARE(agent.stop(), 0);
}

// Under a limit of 256 descriptors, connections that never send a byte
// fill every place: a newcomer takes the place of the oldest of them, and
// each is closed once it has been silent for the idle time (shortened for
// the test).
void TestE2eChannel::silentConnectionsGiveWay()
{
    AgentProcess agent;
    AgentProcess::Options o = isolated();
    o.launcher = QStringList{"prlimit", "--nofile=256:256", "--"};
    o.config = QJsonObject{{"channel", QJsonObject{{"idleMs", 4000}}}};
    QVERIFY(agent.start(o));
    QVERIFY(answersPromptly(agent, 5000));

    QElapsedTimer clock;
    clock.start();
    std::vector<std::unique_ptr<FrameClient>> silent;
    for (int i = 0; i < 250; ++i) {
        silent.emplace_back(new FrameClient);
        QVERIFY(silent.back()->connectTo(agent.socketPath(), 2000));
    }
    QThread::msleep(1500);
    const int heldBefore = 250 - countClosed(silent);
    // Newcomers at the cap are served in place of the oldest silent ones
    // (the first may find a place left by a peer that has hung up).
    std::vector<std::unique_ptr<FrameClient>> newcomers;
    int answered = 0;
    for (int i = 0; i < 4; ++i) {
        newcomers.emplace_back(new FrameClient);
        QVERIFY(newcomers.back()->connectTo(agent.socketPath(), 2000));
        if (newcomers.back()->call(QJsonObject{{"cmd", "no_such_command"}}, 5000).value("err").toInt() == 9972)
            ++answered;
    }
    const int heldAfter = 250 - countClosed(silent);
    qInfo("%d of 250 silent connections held; %d of 4 newcomers answered; %d silent ones held after them",
          heldBefore, answered, heldAfter);
    QCOMPARE(answered, 4);
    QVERIFY(heldAfter < heldBefore);
    // The silent ones are closed after the idle time; the newcomer, which
    // spoke, is closed in its turn once it is idle as long.
    QTRY_VERIFY_WITH_TIMEOUT(countClosed(silent) == 250, 15000);
    qInfo("every silent connection closed %lld ms after the first connected", clock.elapsed());
    QVERIFY(answersPromptly(agent, 5000));
    QCOMPARE(agent.stop(), 0);
}

// Under a limit of 256 descriptors with every place of the channel taken,
// four SMART inventories of ten disks: each disk gets its probe tools (no
// run fails for want of descriptors; they wait their turn instead), and
// the log blames no missing program.
void TestE2eChannel::toolsRunAtTheConnectionCap()
{
    AgentProcess agent;
    QJsonArray disks;
    for (int i = 0; i < 10; ++i) {
        const QString name = QStringLiteral("ekcap%1").arg(i);
        disks.append(QJsonObject{{"kname", name}, {"path", "/dev/" + name}, {"type", "disk"}, {"size", 1073741824},
                                 {"tran", "sata"}, {"model", "CAP"}, {"vendor", "EK"}, {"ro", false}});
    }
    const QString listing = agent.dir() + "/lsblk.json";
    QFile file(listing);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(QJsonDocument(QJsonObject{{"blockdevices", disks}}).toJson());
    file.close();
    agent.addStub("lsblk", QString("cat '%1'").arg(listing));
    agent.addStub("pvscan", "echo '  No matching physical volumes found'");
    agent.addStub("smartctl", "sleep 0.3; echo '{\"temperature\":{\"current\":30}}'");
    agent.addStub("hdparm", "sleep 0.3; printf '\\n%s:\\n drive state is:  active/idle\\n' \"$2\"");
    AgentProcess::Options o = isolated();
    o.useStubs = true;
    o.launcher = QStringList{"prlimit", "--nofile=256:256", "--"};
    o.config = QJsonObject{{"channel", QJsonObject{{"evictIdleMs", 60000}}}};
    QVERIFY(agent.start(o));

    std::vector<std::unique_ptr<FrameClient>> held;
    for (int i = 0; i < 300; ++i) {
        held.emplace_back(new FrameClient);
        QVERIFY(held.back()->connectTo(agent.socketPath(), 2000));
    }
    QVERIFY(held.front()->call(QJsonObject{{"cmd", "no_such_command"}}, 10000).value("err").toInt() == 9972);
    const int kept = 300 - countClosed(held);
    int warm = 0;
    for (int round = 0; round < 4; ++round) {
        const QJsonObject inventory = held.front()->call("disk_alload", QJsonObject{{"flags", 63}}, 120000);
        QCOMPARE(inventory.value("err").toInt(), 0);
        for (const QJsonValue &disk : inventory.value("results").toObject())
            warm += disk.toObject().value("temperature").toInt() == 30 ? 1 : 0;
    }
    const int descriptors = agent.fdCount();
    QCOMPARE(agent.stop(), 0);
    int reports = 0;
    for (const QStringList &argv : agent.stubCalls("smartctl"))
        reports += argv.contains("-aj") ? 1 : 0;
    const int states = agent.stubCalls("hdparm").size();
    const QByteArray log = agent.logText();
    qInfo("%d of 300 connections held (%d descriptors open): 4 inventories of 10 disks ran %d SMART reports and %d "
          "state queries, %d temperatures came back; %d tool runs failed to start",
          kept, descriptors, reports, states, warm, int(log.count("无法启动")));
    QCOMPARE(reports, 40);
    QCOMPARE(states, 40);
    QCOMPARE(warm, 40);
    QVERIFY2(!log.contains("无法启动"), log.constData());
}

// A refused user_importing names its homes directory in the log, and an
// import names the users it refuses: a long text is cut to a few hundred
// bytes with its length stated, and a homes directory longer than any path
// is refused by its length alone.  The log grows by a few kilobytes,
// however much text came.
void TestE2eChannel::outsideTextInTheLogIsCut()
{
    AgentProcess agent;
    QVERIFY(agent.start(isolated()));
    const QString longDir = "/etc/" + QString(4000, QLatin1Char('h'));
    const QString hugeDir = "/etc/" + QString(1 << 20, QLatin1Char('h'));
    QCOMPARE(agent.call("user_importing", QJsonObject{{"homesdir", longDir}}).value("err").toInt(), 9995);
    QCOMPARE(agent.call("user_importing", QJsonObject{{"homesdir", hugeDir}}).value("err").toInt(), 9995);
    const QString name(100 * 1024, QLatin1Char('n'));
    const QJsonObject users{{name, QJsonObject{{"pwd", "x"}}}};
    QCOMPARE(agent.call("user_importing", QJsonObject{{"users", users}}).value("err").toInt(), 0);
    QTRY_VERIFY_WITH_TIMEOUT(agent.logText().contains("... (102400 bytes)"), 20000);
    const QByteArray log = agent.logText();
    int longest = 0;
    for (const QByteArray &line : log.split('\n'))
        longest = qMax(longest, line.size());
    qInfo("the log holds %d bytes, its longest line %d", log.size(), longest);
    QVERIFY(log.contains("... (4005 bytes)"));
    QVERIFY(log.contains("1048581 bytes"));
    QVERIFY2(log.size() < 16 * 1024, qPrintable(QString::number(log.size())));
    QVERIFY2(longest <= 2048, qPrintable(QString::number(longest)));
    QCOMPARE(agent.stop(), 0);
}

void TestE2eChannel::longParametersStaySmall_data()
{
    QTest::addColumn<QByteArray>("command");
    QTest::addColumn<QByteArray>("name");  // of the parameter that fills the frame
    QTest::addColumn<int>("err");
    QTest::newRow("a homes directory") << QByteArray("user_importing") << QByteArray("homesdir") << 9995;
    QTest::newRow("a session token") << QByteArray("EkSession_get") << QByteArray("token") << 0;
}

// A frame of 60 MiB whose one text parameter fills it: the agent holds the
// frame and its parse, and nothing more of that size (the text is refused by
// its length, never taken out whole or logged), within three times the
// frame plus 32 MiB; another client is answered all the while.
void TestE2eChannel::longParametersStaySmall()
{
    QFETCH(QByteArray, command);
    QFETCH(QByteArray, name);
    QFETCH(int, err);
    AgentProcess agent;
    QVERIFY(agent.start(isolated()));
    QVERIFY(answersPromptly(agent, 5000));
    QByteArray frame;
    {
        const QByteArray json = R"({"cmd":")" + command + R"(","params":{")" + name + R"(":"/etc/)"
                                + QByteArray(int(60 * MiB), 'h') + R"("}})";
        frame = dataHeader(quint32(json.size())) + json;
    }
    QVERIFY(agent.resetPeakRss());
    const qint64 before = agent.peakRssKb();
    ProbeClient probe(agent.socketPath());
    QThread::msleep(200);
    FrameClient c;
    QVERIFY(c.connectTo(agent.socketPath(), 2000));
    QVERIFY(c.sendRaw(frame));
    QJsonObject reply;
    QVERIFY(c.readReply(reply, 60000));
    QThread::msleep(300);
    probe.finish();
    const qint64 grown = agent.peakRssKb() - before;
    qInfo("%s with a %d-byte %s: err %d; the agent's peak RSS grew by %lld kB (%.2f times the frame); another "
          "client: %d commands, the slowest in %lld ms",
          command.constData(), int(60 * MiB), name.constData(), reply.value("err").toInt(), grown,
          grown * 1024.0 / frame.size(), probe.calls(), probe.slowestMs());
    QCOMPARE(reply.value("err").toInt(), err);
    QCOMPARE(probe.unanswered(), 0);
    QVERIFY2(probe.slowestMs() < 1000, qPrintable(QString::number(probe.slowestMs())));
    QVERIFY2(grown * 1024 < 3 * qint64(frame.size()) + 32 * MiB, qPrintable(QString::number(grown)));
    QCOMPARE(agent.stop(), 0);
}

QTEST_GUILESS_MAIN(TestE2eChannel)
#include "tst_e2e_channel.moc"
