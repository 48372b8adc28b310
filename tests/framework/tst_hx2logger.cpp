// HX2Logger with its sink, and HX2Core: the line that write() returns,
// rotation into numbered backups, immediate and queued writing (many
// threads, writer hand-over, a file that cannot be opened, no thread for
// the writer), UTF-8 output under any locale, the instance list, and the
// core object's defaults.  Every file lives in a QTemporaryDir.

#include <QtTest>

#include <QMetaEnum>
#include <QTextCodec>

#include <atomic>
#include <climits>
#include <clocale>
#include <numeric>
#include <thread>
#include <vector>

#include "hx2core.h"
#include "hx2logger.h"
#include "hx2logsink.h"
#include "hx2worker.h"
#include "tsansuppressions.h"

namespace {

const QRegularExpression kStamp(QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d "));

// The line without its "yyyy-MM-dd HH:mm:ss " prefix; a null string when the
// prefix is missing.
QString afterStamp(const QString &line)
{
    const QRegularExpressionMatch m = kStamp.match(line);
    return m.hasMatch() ? line.mid(m.capturedLength()) : QString();
}

QList<QByteArray> fileLines(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    QList<QByteArray> lines = f.readAll().split('\n');
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

QByteArray fileBytes(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

// A log file of the given size, made sparse so that 10 MiB costs nothing.
bool makeSizedFile(const QString &path, qint64 size)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.resize(size);
}

} // namespace

class TestHX2Logger : public QObject
{
    Q_OBJECT

private slots:
    void writeReturnsTheLine();
    void reportGoesToTheCurrentLogger();
    void writeWithoutPathTouchesNothing_data();
    void writeWithoutPathTouchesNothing();
    void writesUtf8UnderAnyLocale_data();
    void writesUtf8UnderAnyLocale();
    void rotation_data();
    void rotation();
    void lineOverTheLimitIsCut_data();
    void lineOverTheLimitIsCut();
    void queuedFromManyThreads();
    void queuedWriterHandOver();
    void batchesAcrossRotation_data();
    void batchesAcrossRotation();
    void unopenableFileKeepsBacklogBounded();
    void noThreadForTheWriter();
    void noThreadBacklogFullDrops();
    void instanceList();
    void coreDefaults();
};

// write() returns the formatter's line, printf-style formatting included.
void TestHX2Logger::writeReturnsTheLine()
{
    HX2Logger logger;
    QCOMPARE(afterStamp(logger.write(HX2Logger::Info, "appdata", "start", 120, "ok %d", 5)),
             QStringLiteral("Info appdata start #120 ok 5"));
    QCOMPARE(afterStamp(logger.write(HX2Logger::Info, QString(), QString(), 0, "%d|%5.2f|%s|%x", -7, 3.14159,
                                     "txt", 255)),
             QStringLiteral("Info -7| 3.14|txt|ff"));
    QCOMPARE(afterStamp(logger.write(6, QString(), QString(), 0, "%s", "ok 5")), QStringLiteral(" ok 5"));
}

// report() and reportText() write through the current logger; a text is
// taken as it is, its "%" signs included.
void TestHX2Logger::reportGoesToTheCurrentLogger()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.path() + "/report.log";
    HX2Logger logger;
    logger.setFilePath(path);
    HX2Logger::report(HX2Logger::Warn, "SAN", QString(), "%s left as it was", "/etc/x");
    HX2Logger::reportText(HX2Logger::Info, "account", "import", QStringLiteral("100% done %s %d"));
    const QList<QByteArray> lines = fileLines(path);
    QCOMPARE(lines.size(), 2);
    QCOMPARE(afterStamp(QString::fromUtf8(lines.at(0))), QStringLiteral("Warn SAN /etc/x left as it was"));
    QCOMPARE(afterStamp(QString::fromUtf8(lines.at(1))), QStringLiteral("Info account import 100% done %s %d"));
}

void TestHX2Logger::writeWithoutPathTouchesNothing_data()
{
    QTest::addColumn<bool>("immediate");
    QTest::newRow("immediate") << true;
    QTest::newRow("queued") << false;
}

void TestHX2Logger::writeWithoutPathTouchesNothing()
{
    QFETCH(bool, immediate);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString oldCwd = QDir::currentPath();
    QVERIFY(QDir::setCurrent(dir.path()));
    {
        HX2Logger logger;
        logger.setImmediate(immediate);
        QVERIFY(logger.filePath().isEmpty());
        const QString line = logger.write(HX2Logger::Info, "w", QString(), 3, "text %d", 1);
        QCOMPARE(afterStamp(line), QStringLiteral("Info w #3 text 1"));
        QVERIFY(logger.flush(5000));
    }
    QDir::setCurrent(oldCwd);
    QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());
}

void TestHX2Logger::writesUtf8UnderAnyLocale_data()
{
    QTest::addColumn<bool>("immediate");
    QTest::newRow("immediate") << true;
    QTest::newRow("queued") << false;
}

// Short and long lines, ASCII and not, come out as UTF-8 even when the
// locale's codec is Latin-1.
void TestHX2Logger::writesUtf8UnderAnyLocale()
{
    QFETCH(bool, immediate);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.path() + "/sub/dir/agent.log"; // directories made on demand

    QTextCodec *oldCodec = QTextCodec::codecForLocale();
    const std::string oldLocale = std::setlocale(LC_ALL, nullptr);
    std::setlocale(LC_ALL, "C");
    QTextCodec::setCodecForLocale(QTextCodec::codecForName("ISO-8859-1"));

    HX2Logger logger;
    QVERIFY(logger.immediate());
    logger.setFilePath(path);
    logger.setImmediate(immediate);
    const QByteArray longAscii(300, 'a');
    const QByteArray longUtf8 = QString(150, QChar(0x76d8)).toUtf8(); // 450 bytes
    QStringList written;
    written << logger.write(HX2Logger::Info, QString::fromUtf8("磁盘"), QString(), 0, "%s", "容量 ü");
    written << logger.write(HX2Logger::Error, "raid", "create", 42, "failed %d", 2);
    written << logger.write(HX2Logger::Debug, QString(), QString(), 0, "%s", longAscii.constData());
    written << logger.write(HX2Logger::Debug, QString(), QString(), 0, "%s", longUtf8.constData());
    QVERIFY(logger.flush(10000));

    QTextCodec::setCodecForLocale(oldCodec);
    std::setlocale(LC_ALL, oldLocale.c_str());

    const QList<QByteArray> lines = fileLines(path);
    QCOMPARE(lines.size(), written.size());
    for (int i = 0; i < lines.size(); ++i)
        QCOMPARE(lines.at(i), written.at(i).toUtf8());
    QVERIFY(lines.at(0).endsWith("Info \xe7\xa3\x81\xe7\x9b\x98 \xe5\xae\xb9\xe9\x87\x8f \xc3\xbc"));
    QVERIFY(lines.at(2).endsWith(longAscii));
    QVERIFY(lines.at(3).endsWith(longUtf8));
}

void TestHX2Logger::rotation_data()
{
    QTest::addColumn<bool>("immediate");
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<QList<int>>("present");  // backups that exist before the write
    QTest::addColumn<qint64>("headroom");     // limit minus the file's size
    QTest::addColumn<QString>("expectBackup"); // file that receives the old log; empty: no rotation
    QTest::addColumn<bool>("shift");

    // The line written is "yyyy-MM-dd HH:mm:ss Info rotate": 31 bytes.
    for (bool immediate : {true, false}) {
        const char *mode = immediate ? "immediate" : "queued";
        QList<int> all;
        for (int n = 1; n <= 10; ++n)
            all << n;
        QTest::addRow("%s: first rotation", mode) << immediate << "agent.log" << QList<int>() << qint64(10)
                                                  << "agent.1.log" << false;
        QTest::addRow("%s: 1 and 3 present", mode) << immediate << "agent.log" << QList<int>{1, 3} << qint64(10)
                                                   << "agent.2.log" << false;
        QTest::addRow("%s: all 10 present", mode) << immediate << "agent.log" << all << qint64(10)
                                                  << "agent.10.log" << true;
        QTest::addRow("%s: no dot in name", mode) << immediate << "agentlog" << QList<int>() << qint64(10)
                                                  << "agentlog.1." << false;
        QTest::addRow("%s: exact fit", mode) << immediate << "agent.log" << QList<int>() << qint64(31) << ""
                                             << false;
    }
}

void TestHX2Logger::rotation()
{
    QFETCH(bool, immediate);
    QFETCH(QString, fileName);
    QFETCH(QList<int>, present);
    QFETCH(qint64, headroom);
    QFETCH(QString, expectBackup);
    QFETCH(bool, shift);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.path() + "/" + fileName;
    const QString stem = fileName.contains('.') ? fileName.section('.', 0, -2) : fileName;
    const QString suffix = fileName.contains('.') ? fileName.section('.', -1) : QString();
    auto backup = [&](int n) { return dir.path() + "/" + stem + "." + QString::number(n) + "." + suffix; };

    const qint64 oldSize = HX2LogSink::DefaultSizeLimit - headroom;
    QVERIFY(makeSizedFile(path, oldSize));
    for (int n : present)
        QVERIFY(writeFile(backup(n), "backup " + QByteArray::number(n)));

    HX2Logger logger;
    logger.setFilePath(path);
    logger.setImmediate(immediate);
    const QString line = logger.write(HX2Logger::Info, QString(), QString(), 0, "rotate");
    QCOMPARE(line.toUtf8().size(), 31);
    QVERIFY(logger.flush(10000));

    if (expectBackup.isEmpty()) {
        QCOMPARE(QFileInfo(path).size(), oldSize + 32);
        QVERIFY(!QFileInfo::exists(backup(1)));
        return;
    }
    QCOMPARE(fileBytes(path), line.toUtf8() + "\n");
    const QString target = dir.path() + "/" + expectBackup;
    QCOMPARE(QFileInfo(target).size(), oldSize);
    if (shift) {
        for (int n = 1; n <= 9; ++n)
            QCOMPARE(fileBytes(backup(n)), "backup " + QByteArray::number(n + 1));
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files).size(), 11);
    } else {
        for (int n : present)
            QCOMPARE(fileBytes(backup(n)), "backup " + QByteArray::number(n));
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files).size(), present.size() + 2);
    }
}

// A line longer than the file's limit is cut to fit it, never half a
// character, with its whole length stated: no single line takes the file
// past its limit or rotates the older lines away.
void TestHX2Logger::lineOverTheLimitIsCut_data()
{
    QTest::addColumn<bool>("immediate");
    QTest::addColumn<QString>("text");
    const int over = int(HX2LogSink::DefaultSizeLimit) + 4096;
    for (bool immediate : {true, false}) {
        const char *mode = immediate ? "immediate" : "queued";
        QTest::addRow("%s: ASCII", mode) << immediate << QString(over, QLatin1Char('a'));
        // Characters of two bytes: the cut must fall between two of them.
        QTest::addRow("%s: two-byte characters", mode) << immediate << QString(over / 2 + 1, QChar(0xe9));
    }
}

void TestHX2Logger::lineOverTheLimitIsCut()
{
    QFETCH(bool, immediate);
    QFETCH(QString, text);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.path() + "/agent.log";
    QVERIFY(writeFile(path, "earlier line\n"));
    HX2Logger logger;
    logger.setFilePath(path);
    logger.setImmediate(immediate);
    const QByteArray line = logger.write(HX2Logger::Info, QString(), QString(), 0, "%s", qUtf8Printable(text)).toUtf8();
    QVERIFY(logger.flush(10000));
    // The earlier line went to the backup, as for any line that does not fit.
    QCOMPARE(fileBytes(dir.path() + "/agent.1.log"), QByteArray("earlier line\n"));
    const QByteArray written = fileBytes(path);
    QVERIFY2(written.size() <= HX2LogSink::DefaultSizeLimit, qPrintable(QString::number(written.size())));
    const QByteArray note = "... (" + QByteArray::number(line.size()) + " bytes)\n";
    QVERIFY(written.endsWith(note));
    const QByteArray kept = written.left(written.size() - note.size());
    QVERIFY(line.startsWith(kept));
    QVERIFY(written.size() > HX2LogSink::DefaultSizeLimit - 64);
    QCOMPARE(QString::fromUtf8(kept).toUtf8(), kept);  // whole characters only
}

// Every line of every thread lands exactly once, each thread's lines in the
// order it wrote them.
void TestHX2Logger::queuedFromManyThreads()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.path() + "/queued.log";
    const int threads = 8;
    const int perThread = 2000;

    HX2Logger logger;
    logger.setFilePath(path);
    logger.setImmediate(false);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&logger, t] {
            for (int n = 0; n < perThread; ++n)
                logger.write(HX2Logger::Debug, "worker", QString(), t + 1, "t%d n%d", t, n);
        });
    }
    for (auto &w : workers)
        w.join();
    QVERIFY(logger.flush(20000));

    const QList<QByteArray> lines = fileLines(path);
    QCOMPARE(lines.size(), threads * perThread);
    std::vector<int> next(threads, 0);
    const QRegularExpression re(QStringLiteral("^Debug worker #(\\d+) t(\\d+) n(\\d+)$"));
    for (const QByteArray &l : lines) {
        const QRegularExpressionMatch m = re.match(afterStamp(QString::fromUtf8(l)));
        QVERIFY2(m.hasMatch(), l.constData());
        const int t = m.captured(2).toInt();
        QCOMPARE(m.captured(1).toInt(), t + 1);
        QCOMPARE(m.captured(3).toInt(), next[t]); // in order, no gap, no repeat
        ++next[t];
    }
    for (int t = 0; t < threads; ++t)
        QCOMPARE(next[t], perThread);
    QCOMPARE(logger.droppedLines(), qint64(0));
}

// The writer ends whenever it finds the queue empty; lines written around
// that moment must still reach the file, by this writer or the next one.
void TestHX2Logger::queuedWriterHandOver()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.path() + "/handover.log";
    HX2Logger logger;
    logger.setFilePath(path);
    logger.setImmediate(false);
    const int rounds = 150;
    const int threads = 3;
    for (int r = 0; r < rounds; ++r) {
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&logger, r, t] {
                for (int n = 0; n < 3; ++n) {
                    logger.write(HX2Logger::Info, QString(), QString(), 0, "r%d t%d n%d", r, t, n);
                    if (n == 1)
                        std::this_thread::yield();
                }
            });
        }
        for (auto &w : workers)
            w.join();
        if (r % 10 == 9) {
            QVERIFY(logger.flush(10000));
            QCOMPARE(fileLines(path).size(), (r + 1) * threads * 3);
        }
    }
    // The last lines are written without anybody asking for a flush.
    QTRY_COMPARE_WITH_TIMEOUT(fileLines(path).size(), rounds * threads * 3, 10000);
}

void TestHX2Logger::batchesAcrossRotation_data()
{
    QTest::addColumn<int>("threads");
    QTest::newRow("one thread") << 1;
    QTest::newRow("four threads") << 4;
}

// Queued lines reach the file in batches, several lines per write; a line
// that would take the file past the limit still starts the rotation, within
// a batch as between batches: the old file gets every line that fits, in
// order, the new file the rest.  Some lines are longer than those kept in
// the queue's cells.
void TestHX2Logger::batchesAcrossRotation()
{
    QFETCH(int, threads);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.path() + "/batch.log";
    const qint64 oldSize = HX2LogSink::DefaultSizeLimit - 300000;
    QVERIFY(makeSizedFile(path, oldSize));
    const int perThread = 12000 / threads;
    const QByteArray longText(300, 'L');

    HX2Logger logger;
    logger.setFilePath(path);
    logger.setImmediate(false);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (int n = 0; n < perThread; ++n)
                logger.write(HX2Logger::Info, "batch", QString(), 0, "t%d n%06d %s", t, n,
                             n % 7 == 3 ? longText.constData() : "short");
        });
    }
    for (auto &w : workers)
        w.join();
    QVERIFY(logger.flush(20000));

    const QString backup = dir.path() + "/batch.1.log";
    QFile old(backup);
    QVERIFY(old.open(QIODevice::ReadOnly));
    QVERIFY(old.seek(oldSize));
    QList<QByteArray> first = old.readAll().split('\n');
    QCOMPARE(first.takeLast(), QByteArray()); // ends with a whole line
    const QList<QByteArray> second = fileLines(path);
    QVERIFY(!first.isEmpty() && !second.isEmpty());
    // The old file stops at the first line that did not fit.
    QVERIFY(QFileInfo(backup).size() <= HX2LogSink::DefaultSizeLimit);
    QVERIFY(QFileInfo(backup).size() + second.first().size() > HX2LogSink::DefaultSizeLimit);
    QCOMPARE(QFileInfo(path).size(), qint64(std::accumulate(second.begin(), second.end(), 0,
                                                            [](int sum, const QByteArray &l) { return sum + l.size() + 1; })));

    std::vector<int> next(size_t(threads), 0);
    const QRegularExpression re(QStringLiteral("^Info batch t(\\d+) n(\\d+) (short|L+)$"));
    for (const QList<QByteArray> &lines : {first, second}) {
        for (const QByteArray &l : lines) {
            const QRegularExpressionMatch m = re.match(afterStamp(QString::fromUtf8(l)));
            QVERIFY2(m.hasMatch(), l.constData());
            const int t = m.captured(1).toInt(), n = m.captured(2).toInt();
            QCOMPARE(n, next[size_t(t)]++);
            QCOMPARE(m.captured(3).size(), n % 7 == 3 ? 300 : 5);
        }
    }
    for (int t = 0; t < threads; ++t)
        QCOMPARE(next[size_t(t)], perThread);
    QVERIFY(!QFileInfo::exists(dir.path() + "/batch.2.log"));
}

// A log path that cannot be opened (here: a directory) keeps at most
// MaxBacklog lines; the rest are counted as dropped and reported once the
// file can be written again.
void TestHX2Logger::unopenableFileKeepsBacklogBounded()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.path() + "/blocked.log";
    QVERIFY(QDir().mkpath(path));

    HX2Logger logger;
    logger.setFilePath(path);
    logger.setImmediate(false);
    const int total = HX2LogSink::MaxBacklog + 2000;
    for (int n = 0; n < total; ++n)
        logger.write(HX2Logger::Warn, QString(), QString(), 0, "line %d", n);
    QVERIFY(logger.droppedLines() >= 1999);
    QVERIFY(!logger.flush(5000)); // cannot be written: reported, not hung

    QVERIFY(QDir().rmdir(path));
    QVERIFY(logger.flush(20000));
    const QList<QByteArray> lines = fileLines(path);
    QVERIFY(!lines.isEmpty());
    const QString note = afterStamp(QString::fromUtf8(lines.first()));
    QCOMPARE(note, QStringLiteral("Warn logger %1 lines dropped: the log file could not take them in time")
                       .arg(logger.droppedLines()));
    // Kept lines come in order, and kept + dropped make up everything.
    int previous = -1;
    for (int i = 1; i < lines.size(); ++i) {
        const int n = afterStamp(QString::fromUtf8(lines.at(i))).section(' ', 2).toInt();
        QVERIFY(n > previous);
        previous = n;
    }
    QCOMPARE(qint64(lines.size() - 1) + logger.droppedLines(), qint64(total));
    QVERIFY(lines.size() - 1 <= HX2LogSink::MaxBacklog + 1);
}

// While no writer thread can be made, queued lines wait (a flush says they
// are not written); the first writer that starts writes them all, in order.
void TestHX2Logger::noThreadForTheWriter()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.path() + "/nothread.log";
    HX2Logger logger;
    logger.setFilePath(path);
    logger.setImmediate(false);
    HX2Worker::failNextStarts(1000000);
    for (int n = 0; n < 3; ++n)
        logger.write(HX2Logger::Info, QString(), QString(), 0, "waiting %d", n);
    QVERIFY(!logger.flush(300));
    HX2Worker::failNextStarts(0);
    QVERIFY(!QFileInfo::exists(path));
    QVERIFY(logger.flush(10000));
    const QList<QByteArray> lines = fileLines(path);
    QCOMPARE(lines.size(), 3);
    for (int n = 0; n < 3; ++n)
        QCOMPARE(afterStamp(QString::fromUtf8(lines.at(n))), QStringLiteral("Info waiting %1").arg(n));
}

// With the backlog full and no thread to write it, a producer drops its
// line and returns rather than waiting for a writer that cannot come.
void TestHX2Logger::noThreadBacklogFullDrops()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    HX2Logger logger;
    logger.setFilePath(dir.path() + "/full.log");
    logger.setImmediate(false);
    HX2Worker::failNextStarts(1000000);
    for (int n = 0; n < HX2LogSink::MaxBacklog + 100; ++n)
        logger.write(HX2Logger::Info, QString(), QString(), 0, "line %d", n);
    HX2Worker::failNextStarts(0);
    QVERIFY(logger.droppedLines() > 0);
    QVERIFY(logger.flush(10000));
}

void TestHX2Logger::instanceList()
{
    HX2Logger *before = HX2Logger::i();
    auto *a = new HX2Logger;
    QCOMPARE(HX2Logger::i(), a);
    auto *b = new HX2Logger;
    QCOMPARE(HX2Logger::i(), b);
    delete a; // not the current one: i() stays
    QCOMPARE(HX2Logger::i(), b);
    auto *c = new HX2Logger;
    delete c; // the current one: the last left in the list takes over
    QCOMPARE(HX2Logger::i(), b);
    delete b;
    QCOMPARE(HX2Logger::i(), before);
}

void TestHX2Logger::coreDefaults()
{
    const QString etc = QCoreApplication::applicationDirPath() + "/etc";
    QVERIFY2(!QFileInfo::exists(etc), "a stray etc directory beside the test binary");
    {
        HX2Core core;
        QCOMPARE(HX2Logger::i(), core.logger());
        QVERIFY(core.logger()->filePath().isEmpty());
        QVERIFY(core.logger()->immediate());
        QVERIFY(!core.debug());
        QVERIFY(core.systemId().isEmpty());
        QCOMPARE(core.appDir().absolutePath(), QDir(QCoreApplication::applicationDirPath()).absolutePath());
        QCOMPARE(core.etcDir().absolutePath(),
                 QDir(QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation)).absolutePath());

        core.setSystemId("hx20vov");
        core.setDebug(true);
        core.setEtcDir(QDir("/etc/hx20vov"));
        QCOMPARE(core.systemId(), QStringLiteral("hx20vov"));
        QVERIFY(core.debug());
        QCOMPARE(core.etcDir().absolutePath(), QStringLiteral("/etc/hx20vov"));
    }
    QVERIFY(HX2Logger::i() == nullptr);

    // With an "etc" directory beside the program, that is the default.
    QVERIFY(QDir().mkdir(etc));
    {
        HX2Core core;
        QCOMPARE(core.etcDir().absolutePath(), QDir(etc).absolutePath());
    }
    QVERIFY(QDir().rmdir(etc));
}

QTEST_GUILESS_MAIN(TestHX2Logger)
#include "tst_hx2logger.moc"
