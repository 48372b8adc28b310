// The top-level router with the domain routers below it: help requests reach
// every command and none of them acts (the maintenance slots, reboot
// included, are out of any command's reach); the pure pieces of the system
// image commands: image names, dd's output, the restore's shell command and
// the boot loader's kernel lines.
#include "ekdeviceclaims.h"
#include "fakerunner.h"
#include "netclient.h"
#include "productrouter.h"
#include "requestrouter.h"
#include "routertree.h"
#include "systemimage.h"
#include "tsansuppressions.h"

#include <QJsonArray>
#include <QMetaMethod>
#include <QtTest>

class TestRequestRouter : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void helpRunsNoTool();
    void helpRequestsLeaveRepliesUntouched();
    void helpRepliesAsRecorded();
    void maintenanceSlotsAreOutOfReach();
    void productInfoAnswersButIsNotInTheTree();
    void routersOfAnEmptyBundle();
    void imageSizeOfAName_data();
    void imageSizeOfAName();
    void ddOutput();
    void shellQuoteSurvivesTheShell_data();
    void shellQuoteSurvivesTheShell();
    void grubRewrite_data();
    void grubRewrite();

private:
    std::shared_ptr<FakeRunner> fake;
    std::unique_ptr<RouterTree> tree;
    RequestRouter *root = nullptr;
};

// The names every method of the tree's routers is known by: its commands
// and the slots that are none.
QStringList methodNames(const QList<HX2TodoRouter *> &routers)
{
    QStringList names;
    for (const QObject *router : routers) {
        const QMetaObject *meta = router->metaObject();
        for (int i = meta->methodOffset(); i < meta->methodCount(); ++i)
            names.append(QString::fromLatin1(meta->method(i).name()));
    }
    return names;
}

void TestRequestRouter::init()
{
    // Any tool run is recorded; none is expected.
    fake = FakeRunner::install();
    tree = std::make_unique<RouterTree>(EkServices());
    root = tree->top();
}

void TestRequestRouter::cleanup()
{
    tree.reset();
    root = nullptr;
    FakeRunner::uninstall();
}

void TestRequestRouter::helpRunsNoTool()
{
    HX2Cabinet cabinet;
    QJsonObject reply;
    QVERIFY(root->doSlot(reply, QJsonObject{{"cmd", "help_interfaces"}}, &cabinet));
    QCOMPARE(reply.value("err").toInt(), 0);
    const QJsonObject results = reply.value("results").toObject();
    // Every ordinary command of the tree, and nothing else: no maintenance
    // slot, no local-only command, no product_info.
    QStringList commands = tree->commands();
    commands.sort();
    QCOMPARE(results.keys(), commands);
    for (const QString &name : methodNames(tree->routers()) + tree->localCommands() + QStringList{"product_info"}) {
        if (!commands.contains(name))
            QVERIFY2(!results.contains(name), qPrintable(name));
    }
    QCOMPARE(results.value("httpserver_relisten").toObject(),
             (QJsonObject{{"cmd", "httpserver_relisten"},
                          {"comment", "不重启服务器切换侦听端口，切换失败旧端口保留不变，session数据不会丢失"},
                          {"params", QJsonObject{{"port", 5353}}},
                          {"params-comment", QJsonObject{{"port", "新端口"}}},
                          {"token", "登录成功时返回的token"},
                          {"token-comment", "登录成功时返回的token"}}));
    QVERIFY(fake->calls().isEmpty());
}

// Every method of every router in the tree, by its name, as a help request
// in both forms a caller can send (the ordinary and the local-only one):
// no command acts, none writes into the reply but the two that describe,
// and no program runs, not even a second later (the reboot and power-off
// delays).
void TestRequestRouter::helpRequestsLeaveRepliesUntouched()
{
    HX2Cabinet cabinet;
    cabinet.insert("protocol", 128);
    const QStringList names = methodNames(tree->routers()) + tree->commands() + tree->localCommands();
    for (const char *name : {"system_reboot", "system_shutdown", "system_restore", "system_grubfix", "session_generate",
                             "__LS__EkSession_set", "httpserver_relisten"})
        QVERIFY2(names.contains(name), name);
    const QJsonObject params{{"devs", QJsonArray{"/dev/sdb", "/dev/sdc"}}, {"level", 1}, {"dev", "/dev/md0"},
                             {"md", "/dev/md0"}, {"flags", 63}, {"token", "t"}, {"values", QJsonObject{{"a", "1"}}},
                             {"file", "t6_sys_4194304_v1.t6imgz"}, {"port", 8080}};
    for (const QString &name : qAsConst(names)) {
        for (const QString &cmd : {name, name.mid(name.startsWith("__LS__") ? 6 : 0)}) {
            const QJsonObject command{{"cmd", cmd}, {"help", true}, {"params", params}};
            QJsonObject ordinary;
            root->doSlot(ordinary, command, &cabinet);
            // As the local channel asks: the local-only form first.
            QJsonObject local;
            if (!root->doCall(local, command, &cabinet))
                root->doSlot(local, command, &cabinet);
            for (const QJsonObject &reply : {ordinary, local}) {
                if (cmd == "help_interfaces")
                    QCOMPARE(reply.value("err").toInt(), 0);
                else if (cmd == "httpserver_relisten")
                    QCOMPARE(reply, RequestRouter::relistenDescription());
                else
                    QVERIFY2(reply.isEmpty() || reply == (QJsonObject{{"err", 9972}}), qPrintable(cmd));
            }
        }
    }
    QTest::qWait(1500);
    QVERIFY(fake->calls().isEmpty());
}

// Every help reply of the agent's whole tree, in the ordinary and in the
// local channel's form (its reply preset to {"err": 9999}, the local-only
// search first), and the whole help_interfaces listing, compared byte for
// byte with the recorded ones.  A mismatch leaves what came in a file
// beside the build to compare.
void TestRequestRouter::helpRepliesAsRecorded()
{
    RequestRouter &top = *root;
    ProductRouter product;

    HX2Cabinet cabinet;
    const QStringList names = QStringList{"no_such_command"} + methodNames(tree->routers() + QList<HX2TodoRouter *>{&product});
    QJsonObject ordinaryReplies, localReplies, productReplies;
    const QJsonObject params{{"devs", QJsonArray{"/dev/sdb"}}, {"dev", "/dev/md0"}, {"token", "t"}, {"port", 8080}};
    for (const QString &name : qAsConst(names)) {
        for (const QString &cmd : {name, name.mid(name.startsWith("__LS__") ? 6 : 0)}) {
            const QJsonObject command{{"cmd", cmd}, {"help", 1}, {"params", params}};
            QJsonObject ordinary;
            const bool served = top.doSlot(ordinary, command, &cabinet);
            QJsonObject local = HX2TodoRouter::failedReply();
            const bool localServed = top.doCallOrSlot(local, command, &cabinet);
            ordinaryReplies.insert(cmd, QJsonObject{{"served", served}, {"reply", ordinary}});
            localReplies.insert(cmd, QJsonObject{{"served", localServed}, {"reply", local}});
            QJsonObject alone;
            const bool productServed = product.doSlot(alone, command, &cabinet);
            productReplies.insert(cmd, QJsonObject{{"served", productServed}, {"reply", alone}});
        }
    }
    QJsonObject listing;
    QVERIFY(top.doSlot(listing, QJsonObject{{"cmd", "help_interfaces"}}, &cabinet));
    QJsonObject one;
    QVERIFY(top.doSlot(one, QJsonObject{{"cmd", "help_interfaces"}, {"params", QJsonObject{{"cmd", "raid_create"}}}}, &cabinet));
    QJsonObject none;
    QVERIFY(top.doSlot(none, QJsonObject{{"cmd", "help_interfaces"}, {"params", QJsonObject{{"cmd", "nothing"}}}}, &cabinet));
    const QJsonObject all{{"ordinary", ordinaryReplies},
                          {"local", localReplies},
                          {"product", productReplies},
                          {"help_interfaces", listing},
                          {"help_interfaces raid_create", one},
                          {"help_interfaces nothing", none}};
    const QByteArray got = QJsonDocument(all).toJson(QJsonDocument::Indented);
    QFile recorded(QStringLiteral(EK_FIXTURES_DIR "/help-replies.json"));
    QVERIFY(recorded.open(QIODevice::ReadOnly));
    const QByteArray expected = recorded.readAll();
    if (got != expected) {
        QFile out(QDir::currentPath() + "/help-replies.json");
        if (out.open(QIODevice::WriteOnly | QIODevice::Truncate))
            out.write(got);
        QFAIL(qPrintable("help replies differ from the recorded ones; see " + out.fileName()));
    }
    QVERIFY(fake->calls().isEmpty());
}

// The maintenance slots have no command form: no dispatch reaches them,
// with blanks around the name or in the local-only form, and nothing runs.
void TestRequestRouter::maintenanceSlotsAreOutOfReach()
{
    HX2Cabinet cabinet;
    for (const char *name : {"system_mirrors", "system_restore", "system_restore_progress", "system_grubfix",
                             "system_reboot", "system_shutdown", "session_generate"}) {
        for (const QString &cmd : {QString(name), QStringLiteral(" %1 ").arg(name)}) {
            QJsonObject reply;
            QVERIFY(!root->doSlot(reply, QJsonObject{{"cmd", cmd}}, &cabinet));
            QCOMPARE(reply, (QJsonObject{{"err", 9972}}));
            QVERIFY(!root->doCall(reply, QJsonObject{{"cmd", cmd}}, &cabinet));
        }
    }
    QTest::qWait(1500);
    QVERIFY(fake->calls().isEmpty());
}

void TestRequestRouter::productInfoAnswersButIsNotInTheTree()
{
    HX2Cabinet cabinet;
    QJsonObject reply;
    QVERIFY(!root->doSlot(reply, QJsonObject{{"cmd", "product_info"}}, &cabinet));
    QCOMPARE(reply.value("err").toInt(), 9972);
    ProductRouter product;
    QJsonObject info;
    QVERIFY(product.doSlot(info, QJsonObject{{"cmd", "product_info"}}, &cabinet));
    QCOMPARE(info, (QJsonObject{{"err", 0}, {"results", QJsonObject{{"id", "Tolvik"}, {"name", "Tolvik"}, {"major", 7}}}}));
    QJsonObject help;
    QVERIFY(product.doSlot(help, QJsonObject{{"cmd", "product_info"}, {"help", 1}}, &cabinet));
    QVERIFY(help.isEmpty());
}

// A bundle left empty is a process without those services: every router
// is built from EkServices() and answers, each through the domain object
// it holds (the claim registry comes with the bundle), without a store of
// sessions or a port switch.
void TestRequestRouter::routersOfAnEmptyBundle()
{
    const EkServices none;
    RouterTree emptyTree(none);
    RequestRouter &top = *emptyTree.top();
    fake->setDefault(FakeAnswer::fail(1, "no such tool here"));
    const auto answer = [&top](const QString &cmd, const QJsonObject &params) {
        HX2Cabinet cabinet;
        QJsonObject reply = HX2TodoRouter::failedReply();
        top.doCallOrSlot(reply, QJsonObject{{"cmd", cmd}, {"params", params}}, &cabinet);
        return reply.value("err").toInt();
    };
    QCOMPARE(answer("raid_remove", {{"dev", "/dev/md9"}}), 9994);
    QCOMPARE(answer("vg_create", {{"name", "vg1"}, {"devs", QJsonArray{"/dev/no_such_disk"}}}), 9995);
    // A disk held in the bundle's registry is busy for every router built
    // from it.
    fake->setBlockDevices({"/dev/sdb", "/dev/sdc"});
    EkDeviceClaim held;
    QVERIFY(none.claims->claim({"/dev/sdb"}, "a test", held));
    QCOMPARE(answer("raid_create", {{"devs", QJsonArray{"/dev/sdb", "/dev/sdc"}}, {"level", 1}}), 9986);
    QCOMPARE(answer("vg_create", {{"name", "vg1"}, {"devs", QJsonArray{"/dev/sdb"}}}), 9982);
    held.release();
    QCOMPARE(answer("iscsitarget_mount", {{"name", "t"}}), 9995);
    QCOMPARE(answer("user_imported", {}), 0);
    QCOMPARE(answer("EkSession_get", {{"token", "t"}}), 0);
    QCOMPARE(answer("httpserver_relisten", {{"port", 8080}}), 9984);
    QCOMPARE(answer("help_interfaces", {}), 0);
}

void TestRequestRouter::imageSizeOfAName_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<qint64>("size");
    QTest::newRow("third part") << "tam6_sys_4294967296_20200101.t6imgz" << qint64(4294967296);
    QTest::newRow("empty parts skipped") << "tam6__sys___1024_x.t6imgz" << qint64(1024);
    QTest::newRow("suffix in the third part") << "a_b_100.t6imgz" << qint64(0);
    QTest::newRow("two parts") << "tam6_sys.t6imgz" << qint64(0);
    QTest::newRow("zero") << "tam6_sys_0_x.t6imgz" << qint64(0);
    QTest::newRow("negative") << "tam6_sys_-5_x.t6imgz" << qint64(0);
    QTest::newRow("not decimal") << "tam6_sys_0x10_x.t6imgz" << qint64(0);
    QTest::newRow("directories do not count") << "/data/my_old_images/tam6_sys_2048_x.t6imgz" << qint64(2048);
}

void TestRequestRouter::imageSizeOfAName()
{
    QFETCH(QString, file);
    QFETCH(qint64, size);
    QCOMPARE(SystemImage::imageSizeOf(file), size);
}

// What script relays of dd: progress lines cut by carriage returns, then
// the records and the summary.
void TestRequestRouter::ddOutput()
{
    const QByteArray running = "Script started, output log file is '/dev/null'.\r\n"
                               "1048576 bytes (1.0 MB, 1.0 MiB) copied, 1 s, 1.0 MB/s\r"
                               "2097152 bytes (2.1 MB, 2.0 MiB) copied, 2 s, 1.0 MB/s\r";
    QCOMPARE(SystemImage::progressBytes(running), qint64(2097152));
    QCOMPARE(SystemImage::bytesCopied(running), qint64(2097152));
    const QByteArray ended = running + "\r\n8192+0 records in\r\n8192+0 records out\r\n"
                                       "4194304 bytes (4.2 MB, 4.0 MiB) copied, 0.05 s, 84 MB/s\r\n\r\nScript done.\r\n";
    QCOMPARE(SystemImage::bytesCopied(ended), qint64(4194304));
    QCOMPARE(SystemImage::progressBytes(ended), qint64(0));  // "Script done."
    QCOMPARE(SystemImage::progressBytes("Script started, output log file is '/dev/null'.\r\n"), qint64(0));
    QCOMPARE(SystemImage::bytesCopied("gzip: x: unexpected end of file\n"), qint64(-1));
}

// Whatever a path holds, the shell reads its quoted form as that path.
void TestRequestRouter::shellQuoteSurvivesTheShell_data()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("plain") << "/storages/t6_sys_1_x.t6imgz";
    QTest::newRow("blanks") << "/storages/a b  c\td";
    QTest::newRow("quotes") << "/storages/it's \"here\" ''";
    QTest::newRow("substitutions") << "/storages/$(touch pwned)`touch pwned`${HOME}$HOME";
    QTest::newRow("operators") << "/storages/a;b|c&d>e<f*?[x]~!#";
    QTest::newRow("backslashes and a newline") << "/storages/a\\'b\nc";
}

void TestRequestRouter::shellQuoteSurvivesTheShell()
{
    QFETCH(QString, text);
    const ToolRun run = runTool("/bin/sh", {"-c", "printf %s " + SystemImage::shellQuote(text)}, 10000);
    QVERIFY(run.finished && run.exitCode == 0);
    QCOMPARE(QString::fromUtf8(run.out), text);
    QVERIFY(SystemImage::restoreCommand(text, "/dev/sda2").contains("gzip -dc " + SystemImage::shellQuote(text) + ";"));
}

void TestRequestRouter::grubRewrite_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");
    QTest::newRow("the section") << "a\n##LINUX-VERSION_BEGIN\nlinux\t/boot/vmlinuz-old root=X\ninitrd\t/boot/initrd.img-old\n"
                                    "##LINUX-VERSION_END\nlinux /boot/vmlinuz-old\n"
                                 << "a\n##LINUX-VERSION_BEGIN\n\tlinux\t/@rootfs/boot/vmlinuz-5.4.0-42\troot=X\n"
                                    "\tinitrd\t/@rootfs/boot/initrd.img-5.4.0-42\n##LINUX-VERSION_END\nlinux /boot/vmlinuz-old\n";
    QTest::newRow("markers with blanks, other lines kept")
        << "  ##LINUX-VERSION_BEGIN \n  echo  'x'\nlinux\n\n   initrd   a   b  \n\t##LINUX-VERSION_END"
        << "  ##LINUX-VERSION_BEGIN \n  echo  'x'\nlinux\n\n\tinitrd\t/@rootfs/boot/initrd.img-5.4.0-42\tb\n\t##LINUX-VERSION_END";
    QTest::newRow("unclosed section runs to the end") << "##LINUX-VERSION_BEGIN\nlinux a\n"
                                                        << "##LINUX-VERSION_BEGIN\n\tlinux\t/@rootfs/boot/vmlinuz-5.4.0-42\n";
    QTest::newRow("two sections") << "##LINUX-VERSION_BEGIN\nlinux a\n##LINUX-VERSION_END\nlinux a\n##LINUX-VERSION_BEGIN\ninitrd b\n"
                                  << "##LINUX-VERSION_BEGIN\n\tlinux\t/@rootfs/boot/vmlinuz-5.4.0-42\n##LINUX-VERSION_END\nlinux a\n"
                                     "##LINUX-VERSION_BEGIN\n\tinitrd\t/@rootfs/boot/initrd.img-5.4.0-42\n";
    QTest::newRow("no markers") << "linux a b\r\ninitrd c\r\n" << "linux a b\r\ninitrd c\r\n";
}

void TestRequestRouter::grubRewrite()
{
    QFETCH(QString, text);
    QFETCH(QString, expected);
    QCOMPARE(SystemImage::rewriteGrubConfig(text, "5.4.0-42"), expected);
}

QTEST_GUILESS_MAIN(TestRequestRouter)
#include "tst_requestrouter.moc"
