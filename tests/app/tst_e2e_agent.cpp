// The real ekagent binary: start-up from its configuration, the banner,
// signals, the socket's lifetime and the top-level commands over real frames.
#include "agentprocess.h"
#include "frameclient.h"
#include "netclient.h"
#include "peerclient.h"
#include "hx2todorouter.h"
#include "routertree.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QtTest>

#include <csignal>
#include <grp.h>

namespace {

// Every run gets a private /etc and an empty /var/log: whatever the agent
// reads or writes there stays in the test's own directories.
AgentProcess::Options isolated(const QStringList &args = QStringList(), bool defaultArgs = true)
{
    AgentProcess::Options o;
    o.privateMounts = true;
    o.overlays = QStringList{"/etc"};
    o.useDefaultArgs = defaultArgs;
    o.args = args;
    return o;
}

void writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

QByteArray configFor(const QString &socket) { return QJsonDocument(QJsonObject{{"localname", socket}}).toJson(); }

QByteArray banner(const AgentProcess &agent, const QString &socket)
{
    return QStringLiteral("系统标识: hx20vov\n系统目录: %1\n应用日志: \n会话缓存: \n受控设备: %2\n")
        .arg(agent.dir() + "/work", socket)
        .toUtf8();
}

} // namespace

class TestE2eAgent : public QObject
{
    Q_OBJECT
private slots:
    // Each slot that starts an agent ends by stopping it and expecting status 0, except where the
    // start itself must fail; sessionCommands is the one slot that keeps a single agent across all
    // its rows.
    void refusedStarts_data();
    void refusedStarts();
    void configurationCandidates_data();
    void configurationCandidates();
    void bannerAndTermination();
    void sighupAndSigpipeDoNotEnd();
    void staleSocketAfterKillIsReclaimed();
    void liveSocketIsNotStolen();
    void nonSocketAtLocalnameIsKept();
    void topLevelCommands();
    void helpInterfacesOfOneCommand();
    // sessionCommands is data-driven but stateful: its rows build on each other and must keep the
    // order in which sessionCommands_data adds them.
    void sessionCommands_data();
    void sessionCommands();
    void sessionStoreIsBounded();
    void portSwitchIsRefusedLocally();
    void peerCheckFollowsLocalGroup();
    void stubToolsInAPrivateNamespace();
    void ekcallExitStatus_data();
    void ekcallExitStatus();
};

// Every row must end with the agent exiting with -1, printing nothing and leaving no socket.
// Content GOOD is swapped in refusedStarts for a working configuration on this agent's socket, so
// the last three rows can fail only on how the file is named.
void TestE2eAgent::refusedStarts_data()
{
    // {dir} is the test's directory; files named in `files` are created there.
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QStringList>("files");   // name=content pairs
    QTest::newRow("no arguments, no default file") << QStringList() << QStringList();
    QTest::newRow("missing file") << QStringList{"--cfg", "{dir}/nope.json"} << QStringList();
    QTest::newRow("invalid json") << QStringList{"--cfg", "{dir}/c.json"} << QStringList{"c.json={\"localname\":"};
    QTest::newRow("json array") << QStringList{"--cfg", "{dir}/c.json"} << QStringList{"c.json=[1]"};
    QTest::newRow("empty object") << QStringList{"--cfg", "{dir}/c.json"} << QStringList{"c.json={}"};
    QTest::newRow("empty localname") << QStringList{"--cfg", "{dir}/c.json"} << QStringList{"c.json={\"localname\":\"\"}"};
    QTest::newRow("localname not a string") << QStringList{"--cfg", "{dir}/c.json"} << QStringList{"c.json={\"localname\":5}"};
    QTest::newRow("a directory is no configuration") << QStringList{"--cfg", "{dir}/cfgdir"} << QStringList{"cfgdir/x={}"};
    // Option matching is exact: a valid file after -cfg or --CFG still does not start the agent.
    QTest::newRow("-cfg is not --cfg") << QStringList{"-cfg", "{dir}/good.json"} << QStringList{"good.json=GOOD"};
    QTest::newRow("--CFG is not --cfg") << QStringList{"--CFG", "{dir}/good.json"} << QStringList{"good.json=GOOD"};
    // The valid file lies only under work/. A bare name is not looked up there;
    // configurationCandidates shows where bare names are found instead.
    QTest::newRow("bare name only in the working directory") << QStringList{"--cfg", "good.json"} << QStringList{"work/good.json=GOOD"};
}

// Files are written before the start, and {dir} is replaced in the args. waitReady is off because
// no socket should ever appear, so the test waits for the process to end instead.
void TestE2eAgent::refusedStarts()
{
    QFETCH(QStringList, args);
    QFETCH(QStringList, files);
    AgentProcess agent;
    for (const QString &file : files) {
        // A row's text splits at its first '=': the name comes before it and the content after, so
        // c.json={} writes c.json containing {}.
        const int eq = file.indexOf('=');
        QByteArray content = file.mid(eq + 1).toUtf8();
        if (content == "GOOD")
            content = configFor(agent.socketPath());
        writeFile(agent.dir() + "/" + file.left(eq), content);
    }
    for (QString &a : args)
        a.replace("{dir}", agent.dir());
    // false: the row's args are the whole command line, including the empty one of the first row.
    AgentProcess::Options o = isolated(args, false);
    o.waitReady = false;
    QVERIFY(agent.start(o));
    QVERIFY(agent.waitFinished(15000));
    // -1 is the status these tests expect from every refused start. A live socket and a plain file
    // at localname give it too.
    QCOMPARE(agent.exitCode(), -1);
    QCOMPARE(agent.output(), QByteArray());
    QVERIFY(!QFile::exists(agent.socketPath()));
}

// The candidates follow --cfg, and the last one that exists decides. A bare name is resolved in
// the directory of the candidate before it, or in /etc/hx20vov for the lone e.json. winner names
// the socket that must answer.
void TestE2eAgent::configurationCandidates_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("winner");  // the configuration whose socket must answer
    QTest::newRow("last existing wins") << QStringList{"--cfg", "{dir}/a.json", "{dir}/b.json"} << "b";
    QTest::newRow("later missing ignored") << QStringList{"--cfg", "{dir}/a.json", "{dir}/missing.json"} << "a";
    QTest::newRow("bare name in the directory found before")
        << QStringList{"--cfg", "{dir}/other/c.json", "d.json"} << "d";
    QTest::newRow("arguments before --cfg are not candidates") << QStringList{"{dir}/b.json", "--cfg", "{dir}/a.json"} << "a";
    QTest::newRow("bare name in /etc/hx20vov") << QStringList{"--cfg", "e.json"} << "e";
}

// Every candidate file is written up front with a socket named after it. Whichever socket answers
// then shows which configuration was loaded.
void TestE2eAgent::configurationCandidates()
{
    QFETCH(QStringList, args);
    QFETCH(QString, winner);
    AgentProcess agent;
    const QString dir = agent.dir();
    auto socketOf = [&](const QString &name) { return dir + "/" + name + ".sock"; };
    writeFile(dir + "/a.json", configFor(socketOf("a")));
    writeFile(dir + "/b.json", configFor(socketOf("b")));
    writeFile(dir + "/other/c.json", configFor(socketOf("c")));
    writeFile(dir + "/other/d.json", configFor(socketOf("d")));
    // This is a decoy: a bare d.json after other/c.json must resolve to other/d.json, so the
    // socket named wrong must never appear.
    writeFile(dir + "/d.json", configFor(socketOf("wrong")));
    // /etc/hx20vov exists only inside the agent's private view of /etc.
    writeFile(agent.overlayUpper("/etc") + "/hx20vov/e.json", configFor(socketOf("e")));
    for (QString &a : args)
        a.replace("{dir}", dir);
    // waitReady is off. Readiness is judged by connecting to the winner's socket, with up to 10000
    // ms to wait and the agent's error output shown on failure.
    AgentProcess::Options o = isolated(args, false);
    o.waitReady = false;
    QVERIFY(agent.start(o));
    FrameClient client;
    QVERIFY2(client.connectTo(socketOf(winner), 10000), agent.errors().constData());
    // An unknown command is used because its reply needs no setup; any answer proves the agent
    // serves this socket.
    QCOMPARE(client.call("no_such_command").value("err").toInt(), 9972);
    // The banner's last line must name the same socket.
    QVERIFY(agent.output().endsWith(("受控设备: " + socketOf(winner) + "\n").toUtf8()));
    QCOMPARE(agent.stop(), 0);
}

// SIGTERM and SIGINT both end the agent with status 0 after it prints one closing line.
void TestE2eAgent::bannerAndTermination()
{
    AgentProcess agent;
    QVERIFY(agent.start(isolated()));
    // The banner follows the listening socket: on a busy machine a client
    // may connect before it is written.
    QTRY_COMPARE_WITH_TIMEOUT(agent.output(), banner(agent, agent.socketPath()), 10000);
    // stop returns the exit status. With SIGTERM the whole output is the banner plus exactly one
    // more line.
    QCOMPARE(agent.stop(SIGTERM), 0);
    QCOMPARE(agent.output(), banner(agent, agent.socketPath()) + "Wait for quit ...\n");

    // A second agent checks SIGINT; only the closing line is compared for it.
    AgentProcess second;
    QVERIFY(second.start(isolated()));
    QCOMPARE(second.stop(SIGINT), 0);
    QVERIFY(second.output().endsWith("Wait for quit ...\n"));
}

// SIGHUP and SIGPIPE are sent straight to the process, and the agent must survive both.
void TestE2eAgent::sighupAndSigpipeDoNotEnd()
{
    AgentProcess agent;
    QVERIFY(agent.start(isolated()));
    ::kill(static_cast<pid_t>(agent.pid()), SIGHUP);
    ::kill(static_cast<pid_t>(agent.pid()), SIGPIPE);
    // A client that leaves before its reply is written does no harm either.
    for (int i = 0; i < 5; ++i) {
        // Each client is destroyed at the end of its loop pass, right after sending. The agent may
        // therefore find its peer gone when it writes the help reply.
        FrameClient gone;
        QVERIFY(gone.connectTo(agent.socketPath()));
        QVERIFY(gone.send(QJsonObject{{"cmd", "help_interfaces"}}));
    }
    // The pause gives the agent time to handle the signals and the dropped clients before the
    // checks run.
    QTest::qWait(200);
    QVERIFY(agent.isRunning());
    // A fresh call proves the agent still serves requests, not merely that its process exists.
    QCOMPARE(agent.call("no_such_command").value("err").toInt(), 9972);
    QCOMPARE(agent.stop(SIGTERM), 0);
}

// SIGKILL leaves the agent no chance to clean up, so stop returns -1000 and the socket file stays.
// A new start on the same AgentProcess, with the same path, must take that file over and listen
// again.
void TestE2eAgent::staleSocketAfterKillIsReclaimed()
{
    AgentProcess agent;
    QVERIFY(agent.start(isolated()));
    QCOMPARE(agent.stop(SIGKILL), -1000);
    QVERIFY(QFile::exists(agent.socketPath()));  // left behind
    QVERIFY(agent.start(isolated()));
    QCOMPARE(agent.call("no_such_command").value("err").toInt(), 9972);
    QCOMPARE(agent.stop(), 0);
}

// A second agent aimed at a socket another agent listens on must refuse to start, with status -1
// and no output. The first agent keeps answering afterwards.
void TestE2eAgent::liveSocketIsNotStolen()
{
    AgentProcess first;
    QVERIFY(first.start(isolated()));
    AgentProcess second;
    // The second agent's configuration is written beside its configPath under another name, and it
    // names the first agent's socket.
    writeFile(second.configPath() + ".live", configFor(first.socketPath()));
    AgentProcess::Options o = isolated(QStringList{"--cfg", second.configPath() + ".live"}, false);
    o.waitReady = false;
    QVERIFY(second.start(o));
    QVERIFY(second.waitFinished(15000));
    QCOMPARE(second.exitCode(), -1);
    QCOMPARE(second.output(), QByteArray());
    QCOMPARE(first.call("no_such_command").value("err").toInt(), 9972);
    QCOMPARE(first.stop(), 0);
}

void TestE2eAgent::nonSocketAtLocalnameIsKept()
{
    // Whatever sits at "localname" and is not a socket is the admin's file,
    // not a leftover: the agent refuses to start and leaves it alone.
    AgentProcess agent;
    // A regular file is placed at the socket path before the agent starts.
    writeFile(agent.socketPath(), "precious\n");
    AgentProcess::Options o = isolated();
    o.waitReady = false;
    QVERIFY(agent.start(o));
    QVERIFY(agent.waitFinished(15000));
    QCOMPARE(agent.exitCode(), -1);
    QCOMPARE(agent.output(), QByteArray());
    // The refused start must leave the file's bytes exactly as written.
    QFile kept(agent.socketPath());
    QVERIFY(kept.open(QIODevice::ReadOnly));
    QCOMPARE(kept.readAll(), QByteArray("precious\n"));
}

// An unknown name and an empty cmd get different err codes. product_info is treated as unknown and
// must not appear in the help list.
void TestE2eAgent::topLevelCommands()
{
    AgentProcess agent;
    QVERIFY(agent.start(isolated()));
    FrameClient c;
    QVERIFY(c.connectTo(agent.socketPath()));
    QCOMPARE(c.call(QJsonObject{{"cmd", "no_such_command"}}), (QJsonObject{{"err", 9972}}));
    QCOMPARE(c.call(QJsonObject{{"cmd", ""}}), (QJsonObject{{"err", 9999}}));
    QCOMPARE(c.call(QJsonObject{{"cmd", "product_info"}}), (QJsonObject{{"err", 9972}}));

    // help_interfaces without params lists every command under results, keyed by name.
    const QJsonObject all = c.call(QJsonObject{{"cmd", "help_interfaces"}});
    QCOMPARE(all.value("err").toInt(), 0);
    const QJsonObject results = all.value("results").toObject();
    QCOMPARE(results.value("help_interfaces").toObject(),
             (QJsonObject{{"cmd", "help_interfaces"}, {"comment", "获取接口的使用说明"},
                          {"params", QJsonObject{{"cmd", "接口名(可选)"}}},
                          {"params-comment", QJsonObject{{"cmd", "可选的接口名, 不指定时显示所有接口的使用说明"}}}}));
    // The agent's own tree lists every ordinary command it registers;
    // those of the domain routers carry no description.
    RouterTree tree{EkServices()};
    // The help list must equal this tree's command list. The list is sorted because QJsonObject
    // keeps its keys in sorted order.
    QStringList commands = tree.commands();
    commands.sort();
    QCOMPARE(results.keys(), commands);
    // The tree's first router is skipped. Every command of the other routers must carry only the
    // fixed comment text and its own name.
    for (HX2TodoRouter *router : tree.routers().mid(1)) {
        for (const QString &cmd : router->commands())
            QCOMPARE(results.value(cmd).toObject(), (QJsonObject{{"comment", "<<此接口没有提供使用说明>>"}, {"cmd", cmd}}));
    }
    // No listed key starts with '_', so slot names such as __LS__EkSession_get stay out of the
    // list even though a local caller can call them.
    for (const QString &key : results.keys())
        QVERIFY2(!key.startsWith('_') && key != "product_info", qPrintable(key));

    // An unknown name in params is refused with 9887, yet results still carry the full list.
    const QJsonObject unknown = c.call("help_interfaces", QJsonObject{{"cmd", "nothing_like_it"}});
    QCOMPARE(unknown.value("err").toInt(), 9887);
    QCOMPARE(unknown.value("errmsg").toString(), QStringLiteral("经查无此接口"));
    QCOMPARE(unknown.value("results").toObject(), results);
    QCOMPARE(agent.stop(), 0);
}

// The local-only session commands through the real agent: each row runs on
// the same agent, in order, and shows the reply it gets.
void TestE2eAgent::sessionCommands_data()
{
    QTest::addColumn<QJsonObject>("command");
    QTest::addColumn<QJsonObject>("reply");
    // cmd builds the plain request form. The help rows build their objects by hand so they can add
    // help beside params.
    const auto cmd = [](const char *name, const QJsonObject &params) { return QJsonObject{{"cmd", name}, {"params", params}}; };
    const QJsonObject values{{"logined", "1"}, {"uid", "root"}};
    // The token is trimmed, since the next row finds it as tok1, and values come back as strings:
    // logined 1 becomes "1".
    QTest::newRow("set, token with blanks") << cmd("EkSession_set", {{"token", " tok1 "}, {"values", QJsonObject{{"logined", 1}, {"uid", "root"}}}})
                                            << QJsonObject{{"err", 0}, {"results", values}};
    QTest::newRow("get by the bare token") << cmd("EkSession_get", {{"token", "tok1"}}) << QJsonObject{{"err", 0}, {"results", values}};
    // A second set on the same token merges the new key into the stored ones and returns the
    // merged whole.
    QTest::newRow("set merges") << cmd("EkSession_set", {{"token", "tok1"}, {"values", QJsonObject{{"name", "a"}}}})
                                << QJsonObject{{"err", 0}, {"results", QJsonObject{{"logined", "1"}, {"uid", "root"}, {"name", "a"}}}};
    QTest::newRow("set without values") << cmd("EkSession_set", {{"token", "12345"}}) << QJsonObject{{"err", 0}, {"results", QJsonObject()}};
    // A numeric token counts as its text, so 12345 and "12345" name the same session, as the next
    // row shows.
    QTest::newRow("set by a number") << cmd("EkSession_set", {{"token", 12345}, {"values", QJsonObject{{"n", 5}}}})
                                     << QJsonObject{{"err", 0}, {"results", QJsonObject{{"n", "5"}}}};
    QTest::newRow("get by the number's text") << cmd("EkSession_get", {{"token", "12345"}})
                                              << QJsonObject{{"err", 0}, {"results", QJsonObject{{"n", "5"}}}};
    // An unknown token is no error; it just yields an empty results object.
    QTest::newRow("get unknown") << cmd("EkSession_get", {{"token", "nobody"}}) << QJsonObject{{"err", 0}, {"results", QJsonObject()}};
    // A missing token is refused with a usages hint naming the expected params.
    QTest::newRow("get without token") << cmd("EkSession_get", {}) << QJsonObject{{"err", 9995}, {"usages", "(token)"}};
    QTest::newRow("set with a blank token") << cmd("EkSession_set", {{"token", "  "}, {"values", values}})
                                            << QJsonObject{{"err", 9995}, {"usages", "(token, values)"}};
    // An array token counts as no token at all.
    QTest::newRow("clear without token") << cmd("EkSession_clear", {{"token", QJsonArray{1}}})
                                         << QJsonObject{{"err", 9995}, {"usages", "(token)"}};
    // A help request acts not and writes nothing: the local preset stays.
    QTest::newRow("help of set") << QJsonObject{{"cmd", "EkSession_set"}, {"help", 1}, {"params", QJsonObject{{"token", "helped"}, {"values", values}}}}
                                 << QJsonObject{{"err", 9999}};
    QTest::newRow("help of clear") << QJsonObject{{"cmd", "EkSession_clear"}, {"help", 1}, {"params", QJsonObject{{"token", "tok1"}}}}
                                   << QJsonObject{{"err", 9999}};
    // This row shows that the help of set stored nothing under helped.
    QTest::newRow("nothing was helped") << cmd("EkSession_get", {{"token", "helped"}}) << QJsonObject{{"err", 0}, {"results", QJsonObject()}};
    // The help of clear left tok1 in place, with all three keys.
    QTest::newRow("tok1 still there") << cmd("EkSession_get", {{"token", "tok1"}})
                                      << QJsonObject{{"err", 0}, {"results", QJsonObject{{"logined", "1"}, {"uid", "root"}, {"name", "a"}}}};
    QTest::newRow("clear unknown") << cmd("EkSession_clear", {{"token", "nobody"}}) << QJsonObject{{"err", 0}};
    // Clear trims the token too. sessionCommands then polls until tok1 is gone.
    QTest::newRow("clear") << cmd("EkSession_clear", {{"token", " tok1"}}) << QJsonObject{{"err", 0}};
    // A token past 256 bytes names no session, whether the store measures
    // it (1 KiB) or the command refuses its text unread (100 KiB).
    const QJsonObject tooLong{{"err", 9995}, {"errmsg", "会话令牌超过 256 字节"}, {"usages", "(token, values)"}};
    // Both sizes get the same answers: set is refused with an errmsg, get finds nothing, and clear
    // succeeds.
    for (const int size : {1024, 100 * 1024}) {
        // The token is all ASCII, so its length in characters is its size in bytes, and both sizes
        // are far past 256.
        const QString token(size, QLatin1Char('t'));
        QTest::addRow("set by a token of %d bytes", size) << cmd("EkSession_set", {{"token", token}, {"values", values}}) << tooLong;
        QTest::addRow("get by a token of %d bytes", size) << cmd("EkSession_get", {{"token", token}})
                                                         << QJsonObject{{"err", 0}, {"results", QJsonObject()}};
        QTest::addRow("clear by a token of %d bytes", size) << cmd("EkSession_clear", {{"token", token}}) << QJsonObject{{"err", 0}};
    }
    // A local caller may also name the slot itself.
    QTest::newRow("slot name") << cmd("__LS__EkSession_get", {{"token", "12345"}})
                               << QJsonObject{{"err", 0}, {"results", QJsonObject{{"n", "5"}}}};
}

void TestE2eAgent::sessionCommands()
{
    QFETCH(QJsonObject, command);
    QFETCH(QJsonObject, reply);
    // The static agent is created by the first row and reused, so sessions persist from row to
    // row.
    static std::unique_ptr<AgentProcess> agent;
    if (!agent) {
        agent.reset(new AgentProcess);
        QVERIFY(agent->start(isolated()));
    }
    QCOMPARE(agent->call(command), reply);
    if (QByteArray(QTest::currentDataTag()) == "clear") {
        // The removal runs on a thread of its own, after the answer.
        QTRY_COMPARE(agent->call(QJsonObject{{"cmd", "EkSession_get"}, {"params", QJsonObject{{"token", "tok1"}}}}),
                     (QJsonObject{{"err", 0}, {"results", QJsonObject()}}));
    }
    // The slot name row is the last one, so the shared agent is stopped and dropped here.
    if (QByteArray(QTest::currentDataTag()) == "slot name") {
        QCOMPARE(agent->stop(), 0);
        agent.reset();
    }
}

// A local peer cannot fill the disk through the session store, nor keep
// another peer out of it: a value of 1 MiB is refused (9995) and stores
// nothing; past the store's bound a peer's new sessions take the place of
// its own least recently written ones, while another peer's (by uid) stays;
// and a cleared session's room is free again.
void TestE2eAgent::sessionStoreIsBounded()
{
    // With localgroup nogroup, a peer with uid 65534 in nogroup is answered, as
    // peerCheckFollowsLocalGroup shows; that peer owns the session theirs.
    const group *nog = ::getgrnam("nogroup");
    QVERIFY(nog);
    AgentProcess agent;
    AgentProcess::Options o = isolated();
    o.config = QJsonObject{{"localgroup", "nogroup"}};
    QVERIFY(agent.start(o));
    // command adds values only when they are non-empty, so get and clear send the token alone.
    const auto command = [](const char *cmd, const QString &token, const QJsonObject &values = QJsonObject()) {
        QJsonObject params{{"token", token}};
        if (!values.isEmpty())
            params.insert("values", values);
        return QJsonObject{{"cmd", cmd}, {"params", params}};
    };
    // live means a get returns non-empty results; a session stored empty would count as absent.
    const auto live = [&](const QString &token) {
        return !agent.call(command("EkSession_get", token)).value("results").toObject().isEmpty();
    };
    // A 1 MiB value is refused before anything is stored.
    const QJsonObject big = agent.call(command("EkSession_set", "big", {{"v", QString(1024 * 1024, QLatin1Char('x'))}}));
    QCOMPARE(big.value("err").toInt(), 9995);
    QVERIFY(!live("big"));

    // Another peer's session, then root writes far more than the store holds.
    const QString value(60 * 1024, QLatin1Char('y'));
    QJsonObject reply;
    QCOMPARE(callAsUser(agent.socketPath(), 65534, nog->gr_gid, command("EkSession_set", "theirs", {{"v", value}}), &reply),
             PeerOutcome::Answered);
    QCOMPARE(reply.value("err").toInt(), 0);
    // Names are zero-padded to three digits, so 7 gives s007 and the names sort in writing order.
    const auto name = [](int i) { return QStringLiteral("s%1").arg(i, 3, 10, QLatin1Char('0')); };
    // 400 sessions of 60 KiB come to 24000 KiB, more than the store keeps.
    for (int i = 0; i < 400; ++i)
        QCOMPARE(agent.call(command("EkSession_set", name(i), {{"v", value}})).value("err").toInt(), 0);
    // The count runs back from s399 until the first missing session, so kept is the run of most
    // recent sessions still present.
    int kept = 0;
    while (kept < 400 && live(name(399 - kept)))
        ++kept;
    qInfo("a 1 MiB value: %s; of 400 sessions of 60 KiB, the last %d written are kept (%d KiB)",
          qPrintable(big.value("errmsg").toString()), kept, kept * 60);
    // Worked bound: (kept+1)*60 <= 16384 allows at most 272, so the kept sessions plus one more
    // fit in 16 MiB, and more than 200 must survive.
    QVERIFY2(kept > 200 && (kept + 1) * 60 <= 16 * 1024, qPrintable(QString::number(kept)));
    // The first session root wrote is gone.
    QVERIFY(!live(name(0)));
    // The other uid's session, written before all of root's, is intact, so eviction stays within
    // the writing peer's own sessions.
    QCOMPARE(callAsUser(agent.socketPath(), 65534, nog->gr_gid, command("EkSession_get", "theirs"), &reply),
             PeerOutcome::Answered);
    QCOMPARE(reply.value("results").toObject().value("v").toString(), value);

    // Room comes back when a session goes: the next one displaces none.
    const QString oldest = name(400 - kept);
    QCOMPARE(agent.call(command("EkSession_clear", name(399))).value("err").toInt(), 0);
    // Removal happens after the answer, hence the polling.
    QTRY_VERIFY(!live(name(399)));
    QCOMPARE(agent.call(command("EkSession_set", "after", {{"v", value}})).value("err").toInt(), 0);
    // The room freed by s399 must be enough, so s150 survives the new write.
    QVERIFY(live(oldest));
    QCOMPARE(agent.stop(), 0);
}

// Over the local socket nobody is logged in, whatever token comes along:
// the switch is refused and no TCP port is ever opened.
void TestE2eAgent::portSwitchIsRefusedLocally()
{
    AgentProcess agent;
    QVERIFY(agent.start(isolated()));
    const QJsonObject values{{"logined", "1"}, {"uid", "root"}};
    // Three forms get the same refusal: no token, a stored session's token, and a padded name with
    // port 0.
    QCOMPARE(agent.call("EkSession_set", {{"token", "admin1"}, {"values", values}}).value("err").toInt(), 0);
    for (const QJsonObject &command :
         {QJsonObject{{"cmd", "httpserver_relisten"}, {"params", QJsonObject{{"port", 8080}}}},
          QJsonObject{{"cmd", "httpserver_relisten"}, {"token", "admin1"}, {"params", QJsonObject{{"port", 8080}}}},
          QJsonObject{{"cmd", " httpserver_relisten "}, {"token", "admin1"}, {"params", QJsonObject{{"port", 0}}}}})
        QCOMPARE(agent.call(command), (QJsonObject{{"err", 9984}, {"errmsg", "尚未登录"}}));
    // Help for the command is answered with its description even without a login, and its reply
    // carries no err.
    QCOMPARE(agent.call(QJsonObject{{"cmd", "httpserver_relisten"}, {"help", 1}}),
             (QJsonObject{{"comment", "不重启服务器切换侦听端口，切换失败旧端口保留不变，session数据不会丢失"},
                          {"params", QJsonObject{{"port", 5353}}},
                          {"params-comment", QJsonObject{{"port", "新端口"}}},
                          {"token", "XXXXX"}}));
    // The maintenance slots answer to no command.
    for (const char *name : {"system_reboot", "system_shutdown", "system_restore", "session_generate"})
        QCOMPARE(agent.call(QJsonObject{{"cmd", name}}), (QJsonObject{{"err", 9972}}));
    // ss lists listening TCP sockets numerically, with owning processes and no header; none may
    // belong to the agent's pid.
    const ToolRun ss = runTool("ss", {"-ltnpH"}, 10000);
    QVERIFY(ss.finished && ss.exitCode == 0);
    QVERIFY2(!ss.out.contains("pid=" + QByteArray::number(agent.pid()) + ","), ss.out.constData());
    QCOMPARE(agent.stop(), 0);
}

// Scripts can tell a refused command from a served one by ekcall's status.
void TestE2eAgent::ekcallExitStatus_data()
{
    // status is ekcall's exit code: 0 for a served command, 3 for a reply with a non-zero err, and
    // 2 when the arguments give no valid request, in which case nothing is printed.
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("err");  // in the printed reply; -1: none printed
    // A single argument holding JSON is sent as the whole request.
    QTest::newRow("served") << QStringList{"{\"cmd\":\"help_interfaces\"}"} << 0 << 0;
    // With two arguments, the first is the command name and the second its params.
    QTest::newRow("served, name and parameters") << QStringList{"help_interfaces", "{\"cmd\":\"raid_create\"}"} << 0 << 0;
    QTest::newRow("unknown command") << QStringList{"no_such_command"} << 3 << 9972;
    QTest::newRow("refused parameter") << QStringList{"help_interfaces", "{\"cmd\":\"nothing_like_it\"}"} << 3 << 9887;
    QTest::newRow("parameters not an object") << QStringList{"help_interfaces", "[1]"} << 2 << -1;
}

void TestE2eAgent::ekcallExitStatus()
{
    QFETCH(QStringList, args);
    QFETCH(int, status);
    QFETCH(int, err);
    AgentProcess agent;
    QVERIFY(agent.start(isolated()));
    QProcess ekcall;
    // The first argument is the agent's socket; the rest come from the row.
    ekcall.start(QStringLiteral(EKCALL_BIN), QStringList{agent.socketPath()} + args);
    QVERIFY(ekcall.waitForFinished(30000));
    // NormalExit is checked first, so a crash is not read as an exit code.
    QCOMPARE(ekcall.exitStatus(), QProcess::NormalExit);
    QCOMPARE(ekcall.exitCode(), status);
    const QByteArray out = ekcall.readAllStandardOutput();
    // On err rows the output must parse as a JSON object with that err. The -1 default makes empty
    // output fail.
    if (err >= 0)
        QCOMPARE(QJsonDocument::fromJson(out).object().value("err").toInt(-1), err);
    else
        QVERIFY(out.isEmpty());
    QCOMPARE(agent.stop(), 0);
}

void TestE2eAgent::helpInterfacesOfOneCommand()
{
    AgentProcess agent;
    QVERIFY(agent.start(isolated()));
    // The requested name is trimmed, and the reply echoes raid_create without its blanks.
    const QJsonObject one = agent.call("help_interfaces", QJsonObject{{"cmd", "  raid_create "}});
    QCOMPARE(one, (QJsonObject{{"err", 0}, {"results", QJsonObject{{"comment", "<<此接口没有提供使用说明>>"}, {"cmd", "raid_create"}}}}));
    // A help request for help_interfaces is answered like any other request.
    const QJsonObject help = agent.call(QJsonObject{{"cmd", "help_interfaces"}, {"help", 1}});
    // The help flag turns nothing away here; results hold the whole list.
    QCOMPARE(help.value("err").toInt(), 0);
    QVERIFY(help.value("results").toObject().contains("raid_create"));
    QCOMPARE(agent.stop(), 0);
}

// Without localgroup, uid 65534 in nogroup is closed without a reply while the test's own call is
// served. With localgroup nogroup that peer is answered, but uid and gid 65533, outside the group,
// still are not.
void TestE2eAgent::peerCheckFollowsLocalGroup()
{
    const group *nog = ::getgrnam("nogroup");
    QVERIFY(nog);
    const unsigned gid = nog->gr_gid;

    AgentProcess rootOnly;
    QVERIFY(rootOnly.start(isolated()));
    QCOMPARE(callAsUser(rootOnly.socketPath(), 65534, gid, QJsonObject{{"cmd", "no_such_command"}}),
             PeerOutcome::ClosedSilently);
    QCOMPARE(rootOnly.call("no_such_command").value("err").toInt(), 9972);
    QCOMPARE(rootOnly.stop(), 0);

    AgentProcess grouped;
    AgentProcess::Options o = isolated();
    o.config = QJsonObject{{"localgroup", "nogroup"}};
    QVERIFY(grouped.start(o));
    QJsonObject reply;
    QCOMPARE(callAsUser(grouped.socketPath(), 65534, gid, QJsonObject{{"cmd", "no_such_command"}}, &reply),
             PeerOutcome::Answered);
    QCOMPARE(reply.value("err").toInt(), 9972);
    QCOMPARE(callAsUser(grouped.socketPath(), 65533, 65533, QJsonObject{{"cmd", "no_such_command"}}),
             PeerOutcome::ClosedSilently);
    QCOMPARE(grouped.stop(), 0);
}

void TestE2eAgent::stubToolsInAPrivateNamespace()
{
    // A stub lsblk first on PATH answers the agent's inventory; the stub
    // records the exact argv the agent used.
    AgentProcess agent;
    // The stub script only prints this lsblk JSON. Its model and vendor carry blanks that the
    // reply must trim.
    agent.addStub("lsblk", "cat <<'JSON'\n"
                           R"({"blockdevices":[{"name":"sdz","path":"/dev/sdz","tran":"sata","size":4096,)"
                           R"("serial":"S1","model":" M ","vendor":"ATA     ","type":"disk","wwn":null,"ro":false}]})"
                           "\nJSON");
    AgentProcess::Options o = isolated();
    o.useStubs = true;
    QVERIFY(agent.start(o));
    const QJsonObject reply = agent.call("disk_allist");
    QCOMPARE(reply.value("err").toInt(), 0);
    // The reply is keyed by device path. Vendor and model come back trimmed, wwn and ro are left
    // out, and inuse is added.
    QCOMPARE(reply.value("results").toObject(),
             (QJsonObject{{"/dev/sdz", QJsonObject{{"dev", "/dev/sdz"}, {"tran", "sata"}, {"size", 4096}, {"type", "disk"},
                                                   {"vendor", "ATA"}, {"model", "M"}, {"serial", "S1"}, {"inuse", 1}}}}));
    // There is exactly one lsblk call: -a lists all devices, -J asks for JSON, -b gives sizes in
    // bytes, and -o names the columns.
    QCOMPARE(agent.stubCalls("lsblk"),
             (QList<QStringList>{{"lsblk", "-aJb", "-o",
                                  "name,path,tran,size,serial,model,mountpoint,fssize,fsused,fsuse%,vendor,type,wwn,uuid,pkname,ro"}}));
    QCOMPARE(agent.stop(), 0);
}

// Qt Test runs the slots in the order the class declares them, not the order of their definitions
// above.
QTEST_GUILESS_MAIN(TestE2eAgent)
#include "tst_e2e_agent.moc"
