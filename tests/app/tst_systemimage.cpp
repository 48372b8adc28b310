// System images and the boot loader on a writable copy of the root file
// system (a private overlay: /storages, /etc/tam6, /boot/grub and /mnt are
// the test's own): images written to a loop device by the real script, gzip
// and dd, failed and short copies, names full of shell syntax, the boot
// loader's kernel lines rewritten in place, the steps of the repair through
// the fake runner, and the delayed reboot and power-off through stub
// programs.
#include "ekdeviceclaims.h"
#include "fakerunner.h"
#include "netclient.h"
#include "privatemounts.h"
#include "requestrouter.h"
#include "systemimage.h"
#include "tsansuppressions.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <sys/stat.h>
#include <thread>

namespace {

const qint64 ImageSize = 4 * 1024 * 1024;
const QString Storages = QStringLiteral("/storages");
const QString GrubCfg = QStringLiteral("/boot/grub/grub.cfg");

const QByteArray GrubText = "set default=0\n"
                            "menuentry 'Tolvik' {\n"
                            "##LINUX-VERSION_BEGIN\n"
                            "\tlinux\t/boot/vmlinuz-old root=X\n"
                            "\tinitrd\t/boot/initrd.img-old\n"
                            "##LINUX-VERSION_END\n"
                            "}\n";
const QByteArray GrubFixed = "set default=0\n"
                             "menuentry 'Tolvik' {\n"
                             "##LINUX-VERSION_BEGIN\n"
                             "\tlinux\t/@rootfs/boot/vmlinuz-5.4.0-42\troot=X\n"
                             "\tinitrd\t/@rootfs/boot/initrd.img-5.4.0-42\n"
                             "##LINUX-VERSION_END\n"
                             "}\n";

ToolRun must(const QString &program, const QStringList &args)
{
    const ToolRun run = runTool(program, args, 60000);
    if (!run.finished || run.exitCode != 0)
        qWarning("%s %s: %s", qPrintable(program), qPrintable(args.join(' ')), run.err.constData());
    return run;
}

bool writeFile(const QString &path, const QByteArray &bytes, int mode = 0644)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile::remove(path);
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
        return false;
    f.close();
    return ::chmod(QFile::encodeName(path).constData(), mode_t(mode)) == 0;
}

QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

int modeOf(const QString &path)
{
    struct stat st;
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

bool isMountPoint(const QString &path)
{
    for (const QByteArray &line : readFile(QStringLiteral("/proc/self/mountinfo")).split('\n')) {
        const QByteArrayList fields = line.split(' ');
        if (fields.size() > 4 && fields.at(4) == QFile::encodeName(path))
            return true;
    }
    return false;
}

void setBootDevice(const QString &device)
{
    QVERIFY(writeFile(QStringLiteral("/etc/tam6/boot.json"),
                      QJsonDocument(QJsonObject{{"boot", QJsonObject{{"primary", device}}}}).toJson()));
}

// A slot of the maintenance form, which no command reaches.
QJsonObject callSlot(RequestRouter &router, const char *slot, const QJsonObject &params = QJsonObject())
{
    QJsonObject reply;
    QJsonObject environment;
    const QJsonObject command{{"params", params}};
    const bool invoked = QMetaObject::invokeMethod(&router, slot, Qt::DirectConnection, Q_ARG(QJsonObject *, &reply),
                                                   Q_ARG(QJsonObject, command),
                                                   Q_ARG(QJsonObject &, environment));
    if (!invoked)
        qWarning("no slot %s", slot);
    return reply;
}

// Polls the restore until it leaves the states of a running copy; the
// states seen on the way in `seen`.
QJsonObject waitRestore(RequestRouter &router, QList<int> *seen = nullptr, int timeoutMs = 60000)
{
    QElapsedTimer timer;
    timer.start();
    QJsonObject reply;
    while (timer.elapsed() < timeoutMs) {
        reply = callSlot(router, "system_restore_progress");
        const int state = reply.value("results").toObject().value("state").toInt();
        if (seen && (seen->isEmpty() || seen->last() != state))
            seen->append(state);
        if (state != 1 && state != 2)
            return reply;
        QThread::msleep(20);
    }
    return reply;
}

} // namespace

class TestSystemImage : public QObject
{
    Q_OBJECT

    QTemporaryDir m_work;
    QString m_loop;
    QByteArray m_image;  // an ext4 file system holding two kernel versions
    QByteArray m_gzip;

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void mirrors_data();
    void mirrors();
    void restoreRefusals_data();
    void restoreRefusals();
    void restoreOntoALoopDevice_data();
    void restoreOntoALoopDevice();
    void oneRestoreAtATime();
    void grubfixOnTheDevice();
    void grubfixSteps_data();
    void grubfixSteps();
    void rebootAndShutdownThroughStubs();
};

void TestSystemImage::initTestCase()
{
    QVERIFY(m_work.isValid());
    // The file system of a system image: kernels of two versions; the
    // first in name order is the one the boot loader gets.
    const QString tree = m_work.filePath("tree");
    QVERIFY(QDir().mkpath(tree + "/@rootfs/usr/lib/modules/5.4.0-42/kernel"));
    QVERIFY(QDir().mkpath(tree + "/@rootfs/usr/lib/modules/6.1.0-9"));
    QVERIFY(writeFile(tree + "/marker", "system image\n"));
    const QString fs = m_work.filePath("fs.img");
    {
        QFile f(fs);
        QVERIFY(f.open(QIODevice::WriteOnly) && f.resize(ImageSize));
    }
    QCOMPARE(must("mkfs.ext4", {"-q", "-F", "-d", tree, fs}).exitCode, 0);
    m_image = readFile(fs);
    QCOMPARE(qint64(m_image.size()), ImageSize);
    m_gzip = must("gzip", {"-c", fs}).out;
    QVERIFY(m_gzip.size() > 100);

    // The boot device: a loop device twice the image's size.
    const QString backing = m_work.filePath("boot.disk");
    {
        QFile f(backing);
        QVERIFY(f.open(QIODevice::WriteOnly) && f.resize(2 * ImageSize));
    }
    const ToolRun attach = must("losetup", {"-f", "--show", backing});
    m_loop = QString::fromUtf8(attach.out).trimmed();
    QVERIFY2(m_loop.startsWith("/dev/loop"), attach.err.constData());
}

void TestSystemImage::cleanupTestCase()
{
    if (!m_loop.isEmpty())
        must("losetup", {"-d", m_loop});
}

void TestSystemImage::init()
{
    QDir(Storages).removeRecursively();
    QVERIFY(QDir().mkpath(Storages));
    QVERIFY(writeFile(GrubCfg, GrubText, 0444));
    QFile::remove("/etc/tam6/boot.json");
}

void TestSystemImage::cleanup()
{
    FakeRunner::uninstall();
    QVERIFY(!isMountPoint("/mnt/sda2"));
}

void TestSystemImage::mirrors_data()
{
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<int>("err");
    QTest::addColumn<QStringList>("listed");
    QTest::newRow("none") << QStringList() << 9994 << QStringList();
    QTest::newRow("other files only") << QStringList{"c.txt", "d.t6imgz.bak"} << 9994 << QStringList();
    QTest::newRow("images in name order") << QStringList{"b.t6imgz", "c.txt", "a.t6imgz"} << 0
                                          << QStringList{"a.t6imgz", "b.t6imgz"};
}

void TestSystemImage::mirrors()
{
    QFETCH(QStringList, files);
    QFETCH(int, err);
    QFETCH(QStringList, listed);
    for (const QString &f : files)
        QVERIFY(writeFile(Storages + "/" + f, "x"));
    QVERIFY(QDir().mkpath(Storages + "/dir.t6imgz"));  // a directory is no image
    RequestRouter router{EkServices(EkDeviceClaims())};
    const QJsonObject reply = callSlot(router, "system_mirrors");
    QCOMPARE(reply.value("err").toInt(), err);
    if (err == 0)
        QCOMPARE(reply.value("results").toObject().value("files").toArray(), QJsonArray::fromStringList(listed));
}

// What system_restore refuses before anything is written.
void TestSystemImage::restoreRefusals_data()
{
    QTest::addColumn<QString>("device");  // "" : no boot.json; "loop": the loop device
    QTest::addColumn<QString>("file");
    QTest::addColumn<int>("err");
    const QString image = "t6_sys_4194304_v1.t6imgz";
    QTest::newRow("no boot configuration") << "" << image << 9970;
    QTest::newRow("empty boot device") << "none" << image << 9970;
    QTest::newRow("boot device not a block device") << "/etc/tam6/boot.json" << image << 9970;
    QTest::newRow("no file") << "loop" << "" << 9995;
    QTest::newRow("two parts") << "loop" << "t6_sys.t6imgz" << 9995;
    QTest::newRow("size 0") << "loop" << "t6_sys_0_v1.t6imgz" << 9995;
    QTest::newRow("size not a number") << "loop" << "t6_sys_4M_v1.t6imgz" << 9995;
    QTest::newRow("no such image") << "loop" << "t6_sys_4194304_gone.t6imgz" << 9994;
    QTest::newRow("a directory") << "loop" << "t6_sys_4194304_dir.t6imgz" << 9994;
}

void TestSystemImage::restoreRefusals()
{
    QFETCH(QString, device);
    QFETCH(QString, file);
    QFETCH(int, err);
    if (device == "loop")
        setBootDevice(m_loop);
    else if (device == "none")
        setBootDevice("");
    else if (!device.isEmpty())
        setBootDevice(device);
    QVERIFY(QDir().mkpath(Storages + "/t6_sys_4194304_dir.t6imgz"));
    auto fake = FakeRunner::install();  // nothing may run
    RequestRouter router{EkServices(EkDeviceClaims())};
    const QJsonObject reply = callSlot(router, "system_restore", {{"file", file}});
    QCOMPARE(reply.value("err").toInt(), err);
    QCOMPARE(callSlot(router, "system_restore_progress").value("results").toObject(), (QJsonObject{{"state", 0}}));
    QVERIFY(fake->calls().isEmpty());
}

void TestSystemImage::restoreOntoALoopDevice_data()
{
    QTest::addColumn<QString>("created");   // where the image is put, under /storages
    QTest::addColumn<QString>("file");      // what the command names
    QTest::addColumn<QString>("content");   // good, truncated, crc, big
    QTest::addColumn<int>("state");
    QTest::addColumn<QString>("message");
    const QString good = "t6_sys_4194304_v1.t6imgz";
    QTest::newRow("image") << good << good << "good" << 9 << "";
    const QString nasty = "t6_sys_4194304_a b'c\"$(touch ek-pwned)`touch ek-pwned2`;x.t6imgz";
    QTest::newRow("shell syntax in the name") << nasty << nasty << "good" << 9 << "";
    QTest::newRow("absolute path with _ in its directories")
        << "my_images_2/t6_sys_4194304_v1.t6imgz" << "/storages/my_images_2/t6_sys_4194304_v1.t6imgz" << "good" << 9 << "";
    QTest::newRow("truncated image") << good << good << "truncated" << 7 << "unexpected end of file";
    QTest::newRow("corrupt checksum") << good << good << "crc" << 7 << "crc error";
    QTest::newRow("shorter than its name says") << "t6_sys_4194305_v1.t6imgz" << "t6_sys_4194305_v1.t6imgz" << "good" << 7
                                                << "写入 4194304 字节，镜像应为 4194305 字节";
    QTest::newRow("larger than the device") << "t6_sys_16777216_v1.t6imgz" << "t6_sys_16777216_v1.t6imgz" << "big" << 7
                                            << "No space left on device";
}

void TestSystemImage::restoreOntoALoopDevice()
{
    QFETCH(QString, created);
    QFETCH(QString, file);
    QFETCH(QString, content);
    QFETCH(int, state);
    QFETCH(QString, message);
    QByteArray bytes = m_gzip;
    if (content == "truncated") {
        bytes.chop(bytes.size() / 3);
    } else if (content == "crc") {
        bytes[bytes.size() - 8] = char(bytes.at(bytes.size() - 8) ^ 0x5a);  // the trailer's CRC-32
    } else if (content == "big") {
        const QString big = m_work.filePath("big.img");
        QFile f(big);
        QVERIFY(f.open(QIODevice::WriteOnly) && f.resize(4 * ImageSize));
        f.close();
        bytes = must("gzip", {"-c", big}).out;
    }
    QVERIFY(writeFile(Storages + "/" + created, bytes));
    setBootDevice(m_loop);
    {
        QFile dev(m_loop);  // start from a blank device
        QVERIFY(dev.open(QIODevice::WriteOnly));
        QCOMPARE(dev.write(QByteArray(int(2 * ImageSize), '\0')), 2 * ImageSize);
    }
    // The shell of the copy starts in this process's directory.
    const QDir here = QDir::current();
    QFile::remove(here.filePath("ek-pwned"));
    QFile::remove(here.filePath("ek-pwned2"));

    RequestRouter router{EkServices(EkDeviceClaims())};
    QCOMPARE(callSlot(router, "system_restore", {{"file", file}}).value("err").toInt(), 0);
    QList<int> seen;
    const QJsonObject progress = waitRestore(router, &seen);
    QCOMPARE(progress.value("err").toInt(), 0);
    QCOMPARE(progress.value("results").toObject().value("state").toInt(), state);
    // 1 (accepted) and 2 (copying) may pass between two polls, never in
    // another order.
    QList<int> order{1, 2, state};
    for (int s : qAsConst(seen)) {
        while (!order.isEmpty() && order.first() != s)
            order.removeFirst();
        QVERIFY2(!order.isEmpty(), qPrintable(QString::number(s)));
    }
    QVERIFY(!here.exists("ek-pwned") && !here.exists("ek-pwned2"));
    QVERIFY(!isMountPoint("/mnt/sda2"));
    if (state == 9) {
        QVERIFY(!progress.contains("errmsg"));
        // The image's file system is on the device (the repair's mount
        // changed its superblock, so the bytes are not compared).
        QCOMPARE(must("debugfs", {"-R", "cat /marker", m_loop}).out, QByteArray("system image\n"));
        QCOMPARE(readFile(GrubCfg), GrubFixed);
        QCOMPARE(modeOf(GrubCfg), 0444);
    } else {
        QVERIFY2(progress.value("errmsg").toString().contains(message), qPrintable(progress.value("errmsg").toString()));
        // A failed copy leaves the boot loader alone.
        QCOMPARE(readFile(GrubCfg), GrubText);
    }
    // The device is free again.
    QCOMPARE(callSlot(router, "system_restore", {{"file", "t6_sys_4194304_none.t6imgz"}}).value("err").toInt(), 9994);
}

// The restore flag is claimed, not only tested: of simultaneous requests
// one starts, the others are busy, and so is a boot-loader repair of the
// device being written.
void TestSystemImage::oneRestoreAtATime()
{
    auto fake = FakeRunner::install();
    auto gate = std::make_shared<FakeGate>();
    FakeAnswer copying = FakeAnswer::fail(1, QByteArray());
    copying.gate = gate;
    fake->onProgram("script", copying);
    fake->setDevice("/dev/vdz", true, true);
    setBootDevice("/dev/vdz");
    QVERIFY(writeFile(Storages + "/t6_sys_4194304_v1.t6imgz", m_gzip));

    RequestRouter router{EkServices(EkDeviceClaims())};
    std::atomic<int> started{0};
    std::atomic<int> busy{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            const int err = callSlot(router, "system_restore", {{"file", "t6_sys_4194304_v1.t6imgz"}}).value("err").toInt();
            (err == 0 ? started : busy)++;
        });
    }
    for (std::thread &t : threads)
        t.join();
    QCOMPARE(started.load(), 1);
    QCOMPARE(busy.load(), 7);
    QVERIFY(gate->waitEntered(1, 10000));
    QTRY_COMPARE(callSlot(router, "system_restore_progress").value("results").toObject(),
                 (QJsonObject{{"state", 2}, {"rate", 0}}));
    QCOMPARE(callSlot(router, "system_grubfix").value("err").toInt(), 9992);
    const QStringList script = fake->argvs("script").value(0);
    QCOMPARE(script.mid(0, 5), (QStringList{"script", "-e", "-O", "/dev/null", "-c"}));
    QCOMPARE(script.value(5), SystemImage::restoreCommand("/storages/t6_sys_4194304_v1.t6imgz", "/dev/vdz"));

    gate->open();
    const QJsonObject progress = waitRestore(router);
    QCOMPARE(progress.value("results").toObject().value("state").toInt(), 7);
    QVERIFY(progress.value("errmsg").toString().startsWith("script: 退出码 1"));
    QCOMPARE(fake->argvs("script").size(), 1);
    QVERIFY(fake->argvs("mount").isEmpty());
}

// The repair on a real device that is also mounted elsewhere: it mounts
// the device at /mnt/sda2, rewrites grub.cfg atomically (new inode, mode
// 0444, no temporary left) and unmounts only its own mount.
void TestSystemImage::grubfixOnTheDevice()
{
    {
        QFile dev(m_loop);
        QVERIFY(dev.open(QIODevice::WriteOnly));
        QCOMPARE(dev.write(m_image), ImageSize);
    }
    setBootDevice(m_loop);
    QVERIFY(QDir().mkpath("/mnt/keep"));
    QCOMPARE(must("mount", {m_loop, "/mnt/keep"}).exitCode, 0);
    struct stat before;
    QCOMPARE(::stat(QFile::encodeName(GrubCfg).constData(), &before), 0);

    RequestRouter router{EkServices(EkDeviceClaims())};
    const QJsonObject reply = callSlot(router, "system_grubfix");
    QCOMPARE(reply, (QJsonObject{{"err", 0}}));
    QCOMPARE(readFile(GrubCfg), GrubFixed);
    QCOMPARE(modeOf(GrubCfg), 0444);
    struct stat after;
    QCOMPARE(::stat(QFile::encodeName(GrubCfg).constData(), &after), 0);
    QVERIFY(after.st_ino != before.st_ino);
    QCOMPARE(QDir("/boot/grub").entryList(QDir::Files | QDir::Hidden), QStringList{"grub.cfg"});
    QVERIFY(isMountPoint("/mnt/keep"));
    QVERIFY(!isMountPoint("/mnt/sda2"));
    QCOMPARE(must("umount", {"/mnt/keep"}).exitCode, 0);

    // No file system on the device: the mount fails, is reported, and
    // nothing is unmounted or rewritten.
    {
        QFile dev(m_loop);
        QVERIFY(dev.open(QIODevice::WriteOnly));
        QCOMPARE(dev.write(QByteArray(int(ImageSize), '\0')), ImageSize);
    }
    QVERIFY(writeFile(GrubCfg, GrubText, 0444));
    const QJsonObject failed = callSlot(router, "system_grubfix");
    QCOMPARE(failed.value("err").toInt(), 9999);
    QVERIFY2(failed.value("errmsg").toString().startsWith("mount: 退出码"), qPrintable(failed.value("errmsg").toString()));
    QCOMPARE(readFile(GrubCfg), GrubText);
}

// Each step of the repair as the fake runner answers it: what runs, with
// time-outs, and what the caller is told.
void TestSystemImage::grubfixSteps_data()
{
    QTest::addColumn<int>("mountExit");
    QTest::addColumn<bool>("kernel");      // a version directory under the mount point
    QTest::addColumn<bool>("grubCfg");     // grub.cfg exists
    QTest::addColumn<int>("umountExit");
    QTest::addColumn<int>("err");
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("unmounted");
    QTest::addColumn<bool>("rewritten");
    QTest::newRow("all well") << 0 << true << true << 0 << 0 << "" << true << true;
    QTest::newRow("mount fails") << 32 << true << true << 0 << 9999 << "mount: 退出码 32: mount: /mnt/sda2: wrong fs type" << false << false;
    QTest::newRow("no kernel version") << 0 << false << true << 0 << 9999 << "启动设备上没有内核版本" << true << false;
    QTest::newRow("no grub.cfg") << 0 << true << false << 0 << 9999 << "无法读取 /boot/grub/grub.cfg" << true << false;
    QTest::newRow("umount fails") << 0 << true << true << 16 << 9999 << "umount: 退出码 16: umount: /mnt/sda2: target is busy" << true << true;
}

void TestSystemImage::grubfixSteps()
{
    QFETCH(int, mountExit);
    QFETCH(bool, kernel);
    QFETCH(bool, grubCfg);
    QFETCH(int, umountExit);
    QFETCH(int, err);
    QFETCH(QString, message);
    QFETCH(bool, unmounted);
    QFETCH(bool, rewritten);
    auto fake = FakeRunner::install();
    fake->setDevice("/dev/vdz2", true, true);
    fake->onProgram("mkdir", FakeAnswer::ok());
    fake->onProgram("mount", FakeAnswer::fail(mountExit, "mount: /mnt/sda2: wrong fs type, bad option\n"));
    fake->onProgram("umount", FakeAnswer::fail(umountExit, "umount: /mnt/sda2: target is busy.\n"));
    setBootDevice("/dev/vdz2");
    QDir("/mnt/sda2").removeRecursively();
    if (kernel)
        QVERIFY(QDir().mkpath("/mnt/sda2/@rootfs/usr/lib/modules/5.4.0-42"));
    if (!grubCfg)
        QFile::remove(GrubCfg);
    RequestRouter router{EkServices(EkDeviceClaims())};
    const QJsonObject reply = callSlot(router, "system_grubfix");
    QCOMPARE(reply.value("err").toInt(), err);
    if (message.isEmpty())
        QVERIFY(!reply.contains("errmsg"));
    else
        QVERIFY2(reply.value("errmsg").toString().startsWith(message), qPrintable(reply.value("errmsg").toString()));
    QList<QStringList> expected{{"mkdir", "-p", "/mnt/sda2"}, {"mount", "/dev/vdz2", "/mnt/sda2"}};
    if (unmounted)
        expected.append({"umount", "-f", "/mnt/sda2"});
    QCOMPARE(fake->argvs(), expected);
    // Every step has a time-out: a hung mount cannot hold the command for ever.
    for (const HX2ProcessCall &call : fake->calls())
        QVERIFY2(call.finishMs > 0 && call.finishMs <= 300000, qPrintable(call.program));
    if (grubCfg)
        QCOMPARE(readFile(GrubCfg), rewritten ? GrubFixed : GrubText);
}

// reboot and shutdown are stubs, in /usr/sbin of the overlay and as the
// only directory on PATH, so that nothing here can stop the machine.  The
// commands answer at once; the programs start a second later and each
// second after, five times in all, also when the command ran on another
// thread.
void TestSystemImage::rebootAndShutdownThroughStubs()
{
    const QString stubs = m_work.filePath("stubs");
    const QString log = m_work.filePath("power.log");
    const QByteArray stub = "#!/bin/sh\necho \"$0 $*\" >> '" + QFile::encodeName(log) + "'\n";
    for (const QString &dir : {stubs, QStringLiteral("/usr/sbin"), QStringLiteral("/sbin"), QStringLiteral("/usr/bin"),
                               QStringLiteral("/bin")}) {
        for (const char *name : {"reboot", "shutdown", "poweroff", "halt"}) {
            const QString path = dir + "/" + name;
            if (dir == stubs || QFileInfo::exists(path) || QFileInfo(path).isSymLink()) {
                QFile::remove(path);
                QVERIFY(writeFile(path, stub, 0755));
            }
        }
    }
    const QByteArray oldPath = qgetenv("PATH");
    qputenv("PATH", QFile::encodeName(stubs));

    RequestRouter router{EkServices(EkDeviceClaims())};
    QJsonObject rebootReply;
    std::thread([&] { rebootReply = callSlot(router, "system_reboot"); }).join();
    QCOMPARE(rebootReply, (QJsonObject{{"err", 0}}));
    QCOMPARE(callSlot(router, "system_shutdown"), (QJsonObject{{"err", 0}}));
    QTest::qWait(500);
    QCOMPARE(readFile(log), QByteArray());
    QTRY_COMPARE_WITH_TIMEOUT(readFile(log).count('\n'), 10, 9000);
    QTest::qWait(2000);  // and no more
    qputenv("PATH", oldPath);
    QByteArrayList all = readFile(log).split('\n');
    all.removeAll(QByteArray());
    QCOMPARE(all.size(), 10);
    QCOMPARE(all.count(QFile::encodeName(stubs) + "/reboot "), 5);
    QCOMPARE(all.count(QFile::encodeName(stubs) + "/shutdown -h now"), 5);
}

EK_TEST_MAIN_ROOT_OVERLAY(TestSystemImage)

#include "tst_systemimage.moc"
