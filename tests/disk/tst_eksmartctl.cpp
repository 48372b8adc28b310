// The SMART and power-state probes of the flagged inventory against
// canned smartctl and hdparm output: the probes run side by side, the
// attribute rules behind "warn", and the temperatures a report gives.
#include "ekdisk.h"
#include "canneddisks.h"
#include "fakerunnersuite.h"
#include "testutil.h"
#include "tsansuppressions.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QtTest>

#include <atomic>
#include <thread>

namespace {

// Builds one SMART attribute row. raw.string defaults to the decimal text of raw only when no
// string is passed: isNull tells the default QString() apart from an explicit "".
QJsonObject attribute(int id, qint64 raw, qint64 thresh, const QString &rawString = QString())
{
    return QJsonObject{{"id", id}, {"thresh", thresh}, {"raw", QJsonObject{{"value", raw}, {"string", rawString.isNull() ? QString::number(raw) : rawString}}}};
}

// Wraps the table in an ATA report whose temperature.current defaults to 31. attributeRules shows
// this value is never used when the protocol is ATA.
QByteArray ataReport(const QJsonArray &table, int currentTemperature = 31)
{
    return jsonBytes(QJsonObject{{"device", QJsonObject{{"protocol", "ATA"}}},
                                 {"ata_smart_attributes", QJsonObject{{"revision", 16}, {"table", table}}},
                                 {"temperature", QJsonObject{{"current", currentTemperature}}}});
}

} // namespace

// Tests in this class use the fake and the fixture loader that the suite base provides.
class TestEkSmartCtl : public FakeRunnerSuite
{
    Q_OBJECT

private slots:
    // ---- SMART and power-state probes ----------------------------------

    void smartProbes()
    {
        // Eight disks, each with its own story.
        QJsonArray nodes;
        // Seven disks and one raid1 node, all of size 1000 on sata, so every node is probed.
        const QStringList names{"sda", "sdb", "sdc", "sdd", "sde", "sdf", "sdg", "md0"};
        for (const QString &n : names) {
            nodes.append(QJsonObject{{"kname", n}, {"path", "/dev/" + n}, {"type", n == "md0" ? "raid1" : "disk"}, {"ro", false},
                                     {"size", 1000}, {"tran", "sata"}, {"vendor", "ATA"}, {"model", "M"}});
        }
        fake->on(kFlagColumns, FakeAnswer::ok(jsonBytes(QJsonObject{{"blockdevices", nodes}})));
        for (const QString &n : names) {
            fake->setDevice("/dev/" + n, true, true);
            fake->setSystemFile("/sys/block/" + n + "/queue/rotational", "1");
            fake->setSystemFile("/sys/block/" + n + "/queue/physical_block_size", "512");
        }
        const QByteArray active = fixture("hdparm-C-sata.txt");
        const QByteArray unknownState = "\n/dev/sdX:\n drive state is:  unknown\n";
        const QByteArray standbyState = "\n/dev/sdX:\n drive state is:  standby\n";
        const QByteArray idleA = "smartctl 7.3\n\nDevice is in IDLE_A mode\n";

        // Every report is held until all eight probes have asked for theirs:
        // they can only all get there when they run side by side.
        auto gate = std::make_shared<FakeGate>();
        // Every -aj answer shares one gate, so no report returns until the opener thread opens it.
        auto report = [&](const QString &dev, const FakeAnswer &answer) {
            FakeAnswer a = answer;
            a.gate = gate;
            fake->on({"smartctl", "-aj", dev}, a);
        };
        report("/dev/sda", FakeAnswer::fixture("ekdisk-smartctl-aj-ata-wd.json"));   // 5 over threshold, 194 = 35
        report("/dev/sdb", FakeAnswer::fixture("ekdisk-smartctl-aj-nvme.json"));     // NVMe, 41
        report("/dev/sdc", FakeAnswer::fixture("smartctl-aj-sata-hdd.json"));        // no 194: no temperature
        // The report is the same as sdc's but with exit code 4, and it must still be read.
        report("/dev/sdd", FakeAnswer::fixture("smartctl-aj-sata-hdd.json", 4));     // exit bits do not matter
        report("/dev/sde", FakeAnswer::ok(jsonBytes(QJsonObject{{"temperature", QJsonObject{{"current", -5}}}})));
        report("/dev/sdf", FakeAnswer::ok("not json"));
        // The same NVMe report as sdb's, but from a process that did not exit normally.
        report("/dev/sdg", [] { FakeAnswer a = FakeAnswer::fixture("ekdisk-smartctl-aj-nvme.json"); a.normalExit = false; return a; }());
        report("/dev/md0", FakeAnswer::fixture("smartctl-aj-md-raid.json", 1));

        fake->on({"hdparm", "-C", "/dev/sda"}, FakeAnswer::ok(active));
        // A drive state of "unknown" from hdparm leads to asking smartctl -n standby, and IDLE_A
        // there yields sleep 1.
        fake->on({"hdparm", "-C", "/dev/sdb"}, FakeAnswer::ok(unknownState));   // asks smartctl: IDLE_A
        fake->on({"hdparm", "-C", "/dev/sdc"}, FakeAnswer::ok(unknownState));   // asks smartctl: exit 2
        fake->on({"hdparm", "-C", "/dev/sdd"}, FakeAnswer::ok(standbyState));   // not asked
        fake->on({"hdparm", "-C", "/dev/sde"}, FakeAnswer::fail(1, "failed"));
        fake->on({"hdparm", "-C", "/dev/sdf"}, FakeAnswer::ok(unknownState));   // asks smartctl: active
        fake->on({"hdparm", "-C", "/dev/sdg"}, FakeAnswer::ok(unknownState));   // asks smartctl: IDLE_A
        fake->on({"hdparm", "-C", "/dev/md0"}, FakeAnswer::fixture("hdparm-C-md.txt", 25));
        fake->on({"smartctl", "-n", "standby", "/dev/sdb"}, FakeAnswer::ok(idleA));
        fake->on({"smartctl", "-n", "standby", "/dev/sdc"}, [&] { FakeAnswer a = FakeAnswer::ok(idleA); a.exitCode = 2; return a; }());
        fake->on({"smartctl", "-n", "standby", "/dev/sdd"}, FakeAnswer::ok(idleA));
        fake->on({"smartctl", "-n", "standby", "/dev/sdf"}, FakeAnswer::fixture("smartctl-n-standby-sata.txt"));
        fake->on({"smartctl", "-n", "standby", "/dev/sdg"}, FakeAnswer::ok(idleA));
        fake->on({"smartctl", "-n", "standby", "/dev/md0"}, FakeAnswer::fixture("smartctl-n-standby-md.txt", 1));
        // A catch-all for any smartctl line that no rule above matches.
        fake->onProgram("smartctl", FakeAnswer::ok(idleA));  // the rest

        // The opener waits up to 20000 for all eight probes to reach the gate and records whether
        // they did. It opens the gate either way so alload can finish, and it is joined before the
        // flag is checked.
        std::atomic<bool> allInFlight{false};
        std::thread opener([&] {
            allInFlight = gate->waitEntered(names.size(), 20000);
            gate->open();
        });
        EkDisk disk;
        // HddTemp is requested too, yet the checks below show hddtemp never runs beside the SMART
        // probes.
        const QJsonObject result = disk.alload(EkDisk::Disk | EkDisk::Raid | EkDisk::Smart | EkDisk::HddTemp);
        opener.join();
        QVERIFY(allInFlight);

        auto dev = [&](const QString &n) { return result.value("/dev/" + n).toObject(); };
        // sda's attribute 5 is over its threshold. Its 35 °C gives 35*9/5+32 = 95 °F.
        QCOMPARE(dev("sda").value("warn").toInt(), 1);
        QCOMPARE(dev("sda").value("temperature").toInt(), 35);
        QCOMPARE(dev("sda").value("fahrenheit").toInt(), 95);
        QVERIFY(!dev("sda").contains("sleep"));
        QCOMPARE(dev("sdb").value("temperature").toInt(), 41);
        // Integer arithmetic: 41*9/5 = 73, plus 32 is 105.
        QCOMPARE(dev("sdb").value("fahrenheit").toInt(), 105);
        QCOMPARE(dev("sdb").value("sleep").toInt(), 1);
        QVERIFY(!dev("sdb").contains("warn"));
        // These four devices get neither a temperature nor warn or sleep, for their own reasons:
        // no attribute 194, an unreadable report, or a raid node.
        for (const QString &n : QStringList{"sdc", "sdd", "sdf", "md0"}) {
            QVERIFY2(!dev(n).contains("temperature") && !dev(n).contains("fahrenheit"), qPrintable(n));
            QVERIFY2(!dev(n).contains("warn") && !dev(n).contains("sleep"), qPrintable(n));
        }
        QCOMPARE(dev("sde").value("temperature").toInt(), -5);
        // A non-ATA report's temperature.current is used even when negative: -5*9/5 = -9, plus 32
        // is 23.
        QCOMPARE(dev("sde").value("fahrenheit").toInt(), 23);
        QVERIFY(!dev("sdg").contains("temperature"));  // report of a killed smartctl is not read
        // The killed process's report is ignored, but its power state still yields sleep.
        QCOMPARE(dev("sdg").value("sleep").toInt(), 1);
        QCOMPARE(dev("md0").value("type").toString(), QString("raid"));

        // Exactly the tool lines and time-outs, one set per device, and no
        // hddtemp beside the probes.
        QCOMPARE(fake->count({"hddtemp"}), 0);
        // Each device gets exactly one -aj report, one hdparm -C and one smartctl -n standby.
        for (const QString &n : names) {
            const QString path = "/dev/" + n;
            QCOMPARE(fake->count({"smartctl", "-aj", path}), 1);
            QCOMPARE(fake->count({"hdparm", "-C", path}), 1);
            QCOMPARE(fake->count({"smartctl", "-n", "standby", path}), 1);
        }
        for (const HX2ProcessCall &c : fake->calls()) {
            if (c.program == "lsblk")
                continue;
            // hdparm -C and smartctl -aj take two arguments and smartctl -n standby takes three.
            // Every probe starts with a time-out of 10000 and finishes with one of 30000.
            QCOMPARE(c.args.size(), c.program == "hdparm" || c.args.first() == "-aj" ? 2 : 3);
            QCOMPARE(c.startMs, 10000);
            QCOMPARE(c.finishMs, 30000);
        }
    }

    // PowerState without Smart leaves the result identical to Disk alone and runs neither smartctl
    // nor hdparm.
    void powerStateFlagAloneRunsNoProbe()
    {
        fake->on(kFlagColumns, FakeAnswer::fixture("lsblk-flags-full.json"));
        cannedMachine(*fake);
        EkDisk disk;
        const QJsonObject plain = disk.alload(EkDisk::Disk);
        QCOMPARE(disk.alload(EkDisk::Disk | EkDisk::PowerState), plain);
        QCOMPARE(fake->count({"smartctl"}) + fake->count({"hdparm"}), 0);
    }

    // Attribute 5 warns only when raw is above its threshold. 184, 187, 188, 191, 196, 197 and 201
    // warn with raw 1 over threshold 0. 10, 11 and 198 warn on any nonzero raw, even under a
    // threshold of 100. Any other id is ignored.
    void attributeRules_data()
    {
        QTest::addColumn<QJsonArray>("table");
        QTest::addColumn<bool>("warn");
        QTest::addColumn<int>("temperature");  // -1000: none
        QTest::newRow("5 under threshold") << QJsonArray{attribute(5, 3, 10)} << false << -1000;
        QTest::newRow("5 at threshold") << QJsonArray{attribute(5, 10, 10)} << false << -1000;
        QTest::newRow("5 over threshold") << QJsonArray{attribute(5, 11, 10)} << true << -1000;
        for (int id : {184, 187, 188, 191, 196, 197, 201})
            QTest::addRow("%d over threshold", id) << QJsonArray{attribute(id, 1, 0)} << true << -1000;
        for (int id : {10, 11, 198}) {
            QTest::addRow("%d zero", id) << QJsonArray{attribute(id, 0, 100)} << false << -1000;
            QTest::addRow("%d not zero", id) << QJsonArray{attribute(id, 1, 100)} << true << -1000;
        }
        QTest::newRow("other ids ignored") << QJsonArray{attribute(1, 500, 0), attribute(190, 99, 0, "31 (Min/Max 31/31)")}
                                           << false << -1000;
        // Raw values are compared in their low 32 bits.
        QTest::newRow("wide raw value") << QJsonArray{attribute(5, (Q_INT64_C(1) << 32) + 5, 10)} << false << -1000;
        QTest::newRow("wide negative") << QJsonArray{attribute(198, Q_INT64_C(1) << 32, 0)} << false << -1000;
        // The temperature comes from the leading number of raw.string. The wide raw value is
        // ignored, giving 35.
        QTest::newRow("194") << QJsonArray{attribute(194, 150323855395, 0, "35 (Min/Max 20/47)")} << false << 35;
        // Text that is not a number reads as 0 °C, while blank text gives no temperature at all.
        QTest::newRow("194 not a number") << QJsonArray{attribute(194, 0, 0, "hot")} << false << 0;
        QTest::newRow("194 blank") << QJsonArray{attribute(194, 0, 0, "  ")} << false << -1000;
        QTest::newRow("later 194 wins") << QJsonArray{attribute(194, 0, 0, "30"), attribute(194, 0, 0, "33 (x)")} << false << 33;
        // Once any attribute warns, a later attribute that does not warn leaves warn set.
        QTest::newRow("warn stays") << QJsonArray{attribute(197, 4, 0), attribute(5, 0, 10)} << true << -1000;
        // Numbers given as text are read: raw "20" over thresh "10" warns.
        QTest::newRow("text values") << QJsonArray{QJsonObject{{"id", "5"}, {"thresh", "10"}, {"raw", QJsonObject{{"value", "20"}}}}}
                                     << true << -1000;
    }

    // A single ATA disk with an active hdparm state, so only the attribute rules decide warn and
    // the temperature.
    void attributeRules()
    {
        QFETCH(QJsonArray, table);
        QFETCH(bool, warn);
        QFETCH(int, temperature);
        fake->on(kFlagColumns, FakeAnswer::ok(R"({"blockdevices":[{"kname":"sda","path":"/dev/sda","type":"disk","ro":false}]})"));
        fake->setDevice("/dev/sda", true, true);
        fake->on({"smartctl", "-aj", "/dev/sda"}, FakeAnswer::ok(ataReport(table)));
        fake->on({"hdparm", "-C", "/dev/sda"}, FakeAnswer::fixture("hdparm-C-sata.txt"));
        fake->onProgram("smartctl", FakeAnswer::fixture("smartctl-n-standby-sata.txt"));
        const QJsonObject sda = EkDisk().alload(EkDisk::Disk | EkDisk::Smart).value("/dev/sda").toObject();
        QCOMPARE(sda.contains("warn"), warn);
        if (temperature == -1000) {
            // An ATA report's "temperature"."current" is not consulted.
            QVERIFY(!sda.contains("temperature"));
            QVERIFY(!sda.contains("fahrenheit"));
        } else {
            QCOMPARE(sda.value("temperature").toInt(), temperature);
            // Fahrenheit is checked with the same integer formula used in the worked values above.
            QCOMPARE(sda.value("fahrenheit").toInt(), temperature * 9 / 5 + 32);
        }
    }

    // With smartctl and hdparm not installed, one -aj attempt is still made per listed device, and
    // the inventory is unchanged.
    void probeToolsMissing()
    {
        fake->on(kFlagColumns, FakeAnswer::fixture("lsblk-flags-full.json"));
        cannedMachine(*fake);
        EkDisk disk;
        const QJsonObject plain = disk.alload(EkDisk::Disk | EkDisk::Raid);
        // smartctl and hdparm are not installed: the inventory stands as is.
        QCOMPARE(disk.alload(EkDisk::Disk | EkDisk::Raid | EkDisk::Smart), plain);
        QCOMPARE(fake->count({"smartctl", "-aj"}), plain.size());
    }


    // A number no drive can read (below absolute zero, or beyond 1000 °C)
    // is a garbled report, not a temperature: left out like a missing one
    // (300000000 overflowed the Fahrenheit conversion).
    void implausibleTemperaturesAreLeftOut_data()
    {
        // The bounds kept are -273 through 1000 °C. For example, 1000 gives 1000*9/5+32 = 1832,
        // and -273 gives -2457/5 = -491, plus 32 is -459. -274, 1001 and the huge values are
        // dropped.
        QTest::addColumn<QString>("source");    // "current": smartctl's temperature; "194": the attribute; "hddtemp"
        QTest::addColumn<QString>("reading");
        QTest::addColumn<int>("fahrenheit");    // -1: no temperature at all
        for (const char *source : {"current", "194", "hddtemp"}) {
            QTest::addRow("%s 300000000", source) << source << "300000000" << -1;
            QTest::addRow("%s -300000000", source) << source << "-300000000" << -1;
            QTest::addRow("%s 2147483647", source) << source << "2147483647" << -1;
            QTest::addRow("%s 1001", source) << source << "1001" << -1;
            QTest::addRow("%s -274", source) << source << "-274" << -1;
            QTest::addRow("%s 1000", source) << source << "1000" << 1832;
            QTest::addRow("%s -273", source) << source << "-273" << -459;
            QTest::addRow("%s 45", source) << source << "45" << 113;
        }
        // 1e12 is a number JSON can hold, but it exceeds int and must be dropped.
        QTest::newRow("current beyond int") << "current" << "1e12" << -1;
    }
    // The "current" source sends a report with only temperature.current, which is not ATA, so it
    // is consulted. The "194" source sends an ATA attribute string. The "hddtemp" source drops
    // Smart and answers with a hddtemp line. The device must stay in the result even when its
    // temperature is dropped.
    void implausibleTemperaturesAreLeftOut()
    {
        QFETCH(QString, source);
        QFETCH(QString, reading);
        QFETCH(int, fahrenheit);
        fake->on(kFlagColumns, FakeAnswer::ok(R"({"blockdevices":[{"kname":"sda","path":"/dev/sda","type":"disk","ro":false}]})"));
        fake->setDevice("/dev/sda", true, true);
        fake->onProgram("hdparm", FakeAnswer::fixture("hdparm-C-sata.txt"));
        EkDisk::DiskTypeFlags flags = EkDisk::Disk | EkDisk::Smart;
        if (source == QLatin1String("current")) {
            const QByteArray report = R"({"temperature":{"current":)" + reading.toUtf8() + "}}";
            fake->on({"smartctl", "-aj", "/dev/sda"}, FakeAnswer::ok(report));
        } else if (source == QLatin1String("194")) {
            fake->on({"smartctl", "-aj", "/dev/sda"}, FakeAnswer::ok(ataReport({attribute(194, 0, 0, reading + " (Min/Max 20/47)")})));
        } else {
            flags = EkDisk::Disk | EkDisk::HddTemp;
            fake->onProgram("hddtemp", FakeAnswer::ok("/dev/sda: QEMU HARDDISK: " + reading.toUtf8() + "°C\n"));
        }
        fake->onProgram("smartctl", FakeAnswer::fixture("smartctl-n-standby-sata.txt"));
        const QJsonObject sda = EkDisk().alload(flags).value("/dev/sda").toObject();
        QVERIFY(!sda.isEmpty());
        if (fahrenheit == -1) {
            QVERIFY2(!sda.contains("temperature") && !sda.contains("fahrenheit"), QJsonDocument(sda).toJson().constData());
        } else {
            QCOMPARE(sda.value("temperature").toInt(), reading.toInt());
            QCOMPARE(sda.value("fahrenheit").toInt(), fahrenheit);
        }
    }
};

// QTEST_MAIN supplies main, and the moc include serves the Q_OBJECT class defined in this file.
QTEST_MAIN(TestEkSmartCtl)
#include "tst_eksmartctl.moc"
