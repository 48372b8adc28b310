// HX2Log: a subsystem's lines reach the current logger's file under its
// words and level; without a logger warnings and errors go to standard
// error and the rest nowhere; outside text is cut to a few hundred bytes.
#include "hx2log.h"
#include "hx2logger.h"

#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

class TestHx2Log : public QObject
{
    Q_OBJECT
private slots:
    void linesReachTheLogger()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = dir.filePath("agent.log");
        {
            HX2Logger logger;
            logger.setImmediate(true);
            logger.setFilePath(path);
            const HX2Log log("account", "import");
            log.warn("user \"%s\" refused: %s", "a:b", "100%");
            log.error("%s", "locked");
            log.info("%d users", 3);
            HX2Log("RAID").write(HX2Logger::Debug, "%s", "md0");
        }
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QStringList lines = QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 4);
        const QStringList expected{"Warn account import user \"a:b\" refused: 100%", "Error account import locked",
                                   "Info account import 3 users", "Debug RAID md0"};
        for (int i = 0; i < lines.size(); ++i)
            QCOMPARE(lines.at(i).section(' ', 2), expected.at(i));
    }

    void withoutALogger()
    {
        QVERIFY(!HX2Logger::i());
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("Warn SAN LIO configuration not applied: x$"));
        HX2Log("SAN").warn("LIO configuration not applied: %s", "x");
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("Error claims y$"));
        HX2Log("claims").error("%s", "y");
        static int messages = 0;
        messages = 0;
        const QtMessageHandler previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) { ++messages; });
        HX2Log("claims").info("%s", "nowhere");
        HX2Log("claims").write(HX2Logger::Debug, "%s", "nowhere");
        qInstallMessageHandler(previous);
        QCOMPARE(messages, 0);
    }

    // Outside text goes into a line whole up to 512 bytes of UTF-8; a
    // longer one as its first 512 bytes, never half a character, and its
    // whole length.
    void outsideTextIsCut_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QByteArray>("expected");
        const QString a511(511, QLatin1Char('a'));
        const QString smile = QString::fromUcs4(U"\U0001F600");
        QTest::newRow("short") << "/home" << QByteArray("/home");
        QTest::newRow("512 bytes") << a511 + "b" << (a511 + "b").toUtf8();
        QTest::newRow("513 bytes") << a511 + "bc" << (a511 + "b").toUtf8() + "... (513 bytes)";
        // 171 characters of three bytes: the 171st would end at byte 513.
        QTest::newRow("three-byte characters") << QString(171, QChar(0x4e2d))
                                               << QString(170, QChar(0x4e2d)).toUtf8() + "... (513 bytes)";
        QTest::newRow("a character of four bytes") << a511 + smile << a511.toUtf8() + "... (515 bytes)";
        QTest::newRow("a megabyte") << QString(1 << 20, QLatin1Char('x'))
                                    << QByteArray(512, 'x') + "... (1048576 bytes)";
        // A forged second line, a terminal's escape: each stays in its line.
        QTest::newRow("line breaks") << "/home\n2026-01-01 [Error] forged\r"
                                     << QByteArray("/home\\x0a2026-01-01 [Error] forged\\x0d");
        QTest::newRow("escape and DEL") << QString::fromLatin1("a\x1b[2Jb\x7f")
                                        << QByteArray("a\\x1b[2Jb\\x7f");
        QTest::newRow("cut, then escaped") << a511 + "\t" + "c" << a511.toUtf8() + "\\x09... (513 bytes)";
    }
    void outsideTextIsCut()
    {
        QFETCH(QString, text);
        QFETCH(QByteArray, expected);
        QCOMPARE(HX2Log::cut(text), expected);
    }
};

QTEST_GUILESS_MAIN(TestHx2Log)
#include "tst_hx2log.moc"
