// The agent's router tree (RouterTree) with commands from several threads
// at once, as the local channel's main thread and the front end's workers
// send them: a command runs while another of any router is still running,
// and commands of every router side by side touch no shared state
// unguarded (this suite also runs under ThreadSanitizer).
#include "ekdeviceclaims.h"
#include "fakemdadm.h"
#include "faketargetcli.h"
#include "requestrouter.h"
#include "routercall.h"
#include "routertree.h"
#include "../san/sanmachine.h"
#include "tsansuppressions.h"

#include <QJsonArray>
#include <QtTest>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace {

// One command through the tree as the local channel hands it on (the
// local-only form first, on a reply preset to 9999), or as the front end
// does (doSlot alone).
QJsonObject serve(RouterTree &tree, const QJsonObject &command, bool local)
{
    HX2Cabinet cabinet;
    cabinet.insert("protocol", local ? 128 : 8);
    QJsonObject reply = local ? HX2TodoRouter::failedReply() : QJsonObject();
    if (local)
        tree.top()->doCallOrSlot(reply, command, &cabinet);
    else
        tree.top()->doSlot(reply, command, &cabinet);
    return reply;
}

} // namespace

class TestRouterTree : public QObject
{
    Q_OBJECT

private slots:
    void cleanup() { FakeRunner::uninstall(); }

    // A command held in its tool does not hold up another client's command
    // of another router, nor another of its own kind: no router's lock is
    // held while a command runs.  The bounds are generous; a command that
    // waits for the held one waits until the gate opens, which only happens
    // once the bound has passed.
    void commandsRunSideBySide()
    {
        auto fake = FakeRunner::install();
        auto gate = std::make_shared<FakeGate>();
        FakeAnswer held = FakeAnswer::ok(R"({"blockdevices": []})");
        held.gate = gate;
        fake->onProgram("lsblk", held);
        fake->onProgram("df", FakeAnswer::ok("Filesystem Type 1B-blocks Used Available Use% Mounted on\n"));
        RouterTree tree{EkServices()};
        const QJsonObject inventory{{"cmd", "disk_alload"}, {"params", QJsonObject{{"flags", 1}}}};

        // A front-end worker's command, held in lsblk.
        auto first = std::async(std::launch::async, [&] { return serve(tree, inventory, false); });
        QVERIFY(gate->waitEntered(1, 20000));
        // The local channel's command of another router, and another
        // worker's command of the same router, meanwhile.
        auto local = std::async(std::launch::async, [&] { return serve(tree, QJsonObject{{"cmd", "storage_mountpoints"}}, true); });
        auto second = std::async(std::launch::async, [&] { return serve(tree, inventory, false); });
        const bool localAnswered = local.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        const bool bothHeld = gate->waitEntered(2, 10000);
        gate->open();
        QVERIFY2(localAnswered, "the local command waited for a command of another router");
        QVERIFY2(bothHeld, "the second inventory waited for the first");
        QCOMPARE(local.get(), (QJsonObject{{"err", 0}, {"results", QJsonObject()}}));
        QCOMPARE(first.get().value("err"), QJsonValue(0));
        QCOMPARE(second.get().value("err"), QJsonValue(0));
    }

    // Every router's commands from four threads at once on the simulated
    // machine: each is answered, and what the SAN commands store in their
    // target file is all there (they take turns over it).
    void commandsOfEveryRouterAtOnce()
    {
        SanMachine san;
        san.m->plug(std::make_shared<FakeMdadm>());
        RouterTree tree{EkServices()};
        const QList<QJsonObject> mix{
            request("disk_alload", {{"flags", 7}}), request("disk_allist"), request("raid_allist"), request("raid_status", {{"dev", "/dev/md9"}}),
            request("raid_removing"), request("lvm_alload"), request("vg_allist"), request("storage_mountpoints"),
            request("iscsitarget_alload"), request("fcsantarget_alload"), request("iscsitarget_availdevices", {{"name", "t0"}}),
            request("user_imported"), request("help_interfaces"), request("EkSession_get", {{"token", "t"}})};
        constexpr int kThreads = 4;
        constexpr int kRounds = 3;
        std::atomic<int> unanswered{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int round = 0; round < kRounds; ++round) {
                    const QString name = QStringLiteral("t%1-%2").arg(t).arg(round);
                    const QJsonObject created = serve(tree, request("iscsitarget_create", {{"name", name}, {"wwn", "w" + name}, {"active", 1}}),
                                                      t % 2 == 0);
                    if (created.value("err") != QJsonValue(0))
                        ++unanswered;
                    serve(tree, request("iscsitarget_mount", {{"name", name}, {"dev", QStringLiteral("/dev/sd%1").arg(QChar('c' + t))}}), t % 2 == 1);
                    for (int i = 0; i < mix.size(); ++i) {
                        if (!serve(tree, mix.at((i + t) % mix.size()), (i + t) % 2 == 0).contains("err"))
                            ++unanswered;
                    }
                }
            });
        }
        for (std::thread &thread : threads)
            thread.join();
        QCOMPARE(unanswered.load(), 0);
        const QJsonObject listed = serve(tree, request("iscsitarget_alload"), true);
        QCOMPARE(listed.value("err"), QJsonValue(0));
        QCOMPARE(listed.value("results").toObject().size(), kThreads * kRounds);
        QVERIFY(tree.waitIdle(20000));
    }
};

QTEST_GUILESS_MAIN(TestRouterTree)
#include "tst_routertree.moc"
