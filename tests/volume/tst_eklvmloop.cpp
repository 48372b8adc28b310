// Volume groups and LUKS containers made by the real LVM tools and
// cryptsetup on loop devices.  LVM sees only the test's loop devices
// (LVM_SYSTEM_DIR), /mnt is a private tmpfs and the tables are temporary
// files.  Where the kernel has no device-mapper no volume is activated and
// no container opened.
#include "ekdeviceclaims.h"
#include "eklvm.h"
#include "fakerunner.h"
#include "hx2file.h"
#include "privatemounts.h"
#include "ekvolumetables.h"
#include "volumetest.h"
#include "volumetablefiles.h"

#include <QtTest>

#include <sys/mount.h>

class TestEkLvmLoop : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    LoopSet m_loops;
    QStringList m_dev;
    std::shared_ptr<FakeRunner> fake;
    QString m_lvsAnswer;

    QString pvsOf(const QString &vg)
    {
        const ProgramRun r = runProgram("pvs", {"--noheading", "-o", "pv_name", "-S", "vg_name=" + vg});
        QStringList pvs = QString::fromUtf8(r.out).split('\n', Qt::SkipEmptyParts);
        for (QString &p : pvs)
            p = p.trimmed();
        pvs.sort();
        return pvs.join(',');
    }

private slots:
    void initTestCase()
    {
        for (int i = 0; i < 5; ++i) {
            const QString dev = m_loops.attach(i == 4 ? 40 : 64);
            if (dev.isEmpty())
                QSKIP("no loop devices");
            m_dev.append(dev);
        }
        QVERIFY(isolateLvm(m_dir.filePath("lvm"), m_dev));
        volumeTablesIn(m_dir.path(), "cryptlvm");
        fake = FakeRunner::install();
        fake->onProgram("systemctl", FakeAnswer::ok());
        // The loop device stands for the encrypted volume: LVM has no volume
        // there to tag.
        fake->on({"lvchange", "-y", m_dev[4], "--addtag", "crypt"}, FakeAnswer::ok());
        // toVolume's lookup names the loop device as the volume's path.
        fake->onCall([](const QStringList &a) { return a.value(0) == "lvs" && a.value(1) == "--noheading"; },
                     [this](const HX2ProcessCall &) { return FakeAnswer::ok(m_lvsAnswer.toUtf8()); });
        fake->onCall([](const QStringList &) { return true; }, passThrough);
    }
    void cleanupTestCase()
    {
        runProgram("vgremove", {"-y", "ekloopvg"});
        for (const QString &dev : m_dev)
            runProgram("pvremove", {"-y", "-ff", dev});
        FakeRunner::uninstall();
    }

    void groupLifeCycle()
    {
        EkLvm lvm{EkDeviceClaims()};
        HX2Error err;
        QString name = "ekloopvg";
        QVERIFY2(lvm.vgCreate(err, name, {m_dev[0], m_dev[1]}), qPrintable(err.errmsg()));
        QCOMPARE(pvsOf(name), QStringList({m_dev[0], m_dev[1]}).join(','));
        QVERIFY(lvm.vgExists(name));
        QJsonObject detail;
        QVERIFY(lvm.vgDetail(name, &detail));
        QCOMPARE(detail.value("name").toString(), name);
        QCOMPARE(lvm.vgMember(name).keys(), (QStringList{m_dev[0], m_dev[1]}));
        QVERIFY(lvm.vgFree(name) > 0);
        QVERIFY(lvm.lvmAlload().contains(name));
        QVERIFY(lvm.vgAllist().contains(name));
        // A second group of the same name, and a device already in the group, are refused.
        QString again = name;
        QVERIFY(!lvm.vgCreate(err, again, {m_dev[2]}));
        QCOMPARE(err.errcode(), 9993);
        QVERIFY(!lvm.vgExtend(err, name, {m_dev[0]}));
        QCOMPARE(err.errcode(), 9982);
        QVERIFY2(lvm.vgExtend(err, name, {m_dev[2]}), qPrintable(err.errmsg()));
        QCOMPARE(pvsOf(name), QStringList({m_dev[0], m_dev[1], m_dev[2]}).join(','));
        // vgreduce (what vgRemove runs first) on a healthy group changes nothing.
        QVERIFY2(lvm.vgRemove(err, name), qPrintable(err.errmsg()));
        QVERIFY(!lvm.vgExists(name));
        QCOMPARE(pvsOf(name), QString());
    }

    void mountedDeviceRefused()
    {
        QVERIFY(tmpfsOver("/mnt"));
        QCOMPARE(runProgram("mkfs.ext4", {"-q", "-F", m_dev[3]}).code, 0);
        QDir().mkpath("/mnt/ekloop");
        QCOMPARE(runProgram("mount", {m_dev[3], "/mnt/ekloop"}).code, 0);
        EkLvm lvm{EkDeviceClaims()};
        HX2Error err;
        QString name = "ekloopvg2";
        QVERIFY(!lvm.vgCreate(err, name, {m_dev[3]}));
        QCOMPARE(err.errcode(), 9982);
        QCOMPARE(err.errmsg(), "磁盘设备被占用中: " + m_dev[3]);
        runProgram("umount", {"/mnt/ekloop"});
        QCOMPARE(runProgram("blkid", {"-o", "value", "-s", "TYPE", m_dev[3]}).out.trimmed(), QByteArray("ext4"));
    }

    // The passphrase that formats the container and the key file written
    // for boot open the same container.
    void passphraseAndKeyFileAgree_data()
    {
        QTest::addColumn<QString>("pwd");
        QTest::newRow("recorded") << QString::fromUtf8("pa ss$\"\\wörd");
        QTest::newRow("all blank") << "   ";
    }
    void passphraseAndKeyFileAgree()
    {
        QFETCH(QString, pwd);
        const QString dev = m_dev[4];
        const QString mapping = "ekloopvg-secret_crypt";
        m_lvsAnswer = "  ekloopvg:secret:" + dev + ":/dev/mapper/ekloopvg-secret:\n";
        EkLvm lvm{EkDeviceClaims()};
        HX2Error err;
        fake->clearCalls();
        const bool encrypted = lvm.lvEncrypt(err, "ekloopvg", "secret", pwd);
        QCOMPARE(runProgram("cryptsetup", {"isLuks", dev}).code, 0);
        const QStringList tag{"lvchange", "-y", dev, "--addtag", "crypt"};
        // Asked after the run: cryptsetup loads the module where it can.
        const bool deviceMapper = fileBytes("/proc/misc").contains(" device-mapper\n");
        if (deviceMapper) {
            QVERIFY2(encrypted, qPrintable(err.errmsg()));
            QVERIFY(QFileInfo::exists("/dev/mapper/" + mapping));
            QCOMPARE(fake->count(tag), 1);
            QCOMPARE(runProgram("cryptsetup", {"close", mapping}).code, 0);
        } else {
            // Formatted but not opened: the failure is reported with
            // cryptsetup's own words and the volume is not tagged.
            QVERIFY(!encrypted);
            QCOMPARE(err.errcode(), 9999);
            QVERIFY(!err.errmsg().isEmpty());
            QCOMPARE(fake->count(tag), 0);
        }
        QVERIFY(EkVolumeTables::crypttabAppend("ekloopvg", "secret", dev, pwd));
        const QString key = EkVolumeTables::keyFile(mapping);
        const ProgramRun r = runProgram("cryptsetup", {"open", "--test-passphrase", "--key-file", key, dev});
        QVERIFY2(r.code == 0, r.err.constData());
        QVERIFY(runProgram("cryptsetup", {"open", "--test-passphrase", dev}, "wrong\n").code != 0);
        QVERIFY(HX2File::saveText("x", key));
        QVERIFY(runProgram("cryptsetup", {"open", "--test-passphrase", "--key-file", key, dev}).code != 0);
        if (!deviceMapper)
            QSKIP("this kernel has no device-mapper: the container was formatted and its key file checked, but it cannot be opened");
    }

    void newlineInPassphraseRefused()
    {
        EkLvm lvm{EkDeviceClaims()};
        HX2Error err;
        fake->clearCalls();
        QVERIFY(!lvm.lvEncrypt(err, "ekloopvg", "secret", "a\nb"));
        QCOMPARE(err.errcode(), 9995);
        QCOMPARE(fake->calls().size(), 0);
    }
};

EK_TEST_MAIN_PRIVATE_MOUNTS(TestEkLvmLoop, "/etc/lvm")
#include "tst_eklvmloop.moc"
