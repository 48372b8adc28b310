// HX2LogFormatter on its own: the line format (stamp, level key, context
// words, line number, trimming), the level keys, printf-style formatting as
// QString::vasprintf does it (the bytes made directly for plain ASCII lines
// and the common conversions, Qt's formatting otherwise), and the bytes
// handed to a sink being the line's UTF-8.

#include <QtTest>

#include <QMetaEnum>

#include <climits>

#include "hx2logformatter.h"
#include "hx2logger.h"

namespace {

const QRegularExpression kStamp(QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d "));

// The line without its "yyyy-MM-dd HH:mm:ss " prefix; a null string when the
// prefix is missing.
QString afterStamp(const QString &line)
{
    const QRegularExpressionMatch m = kStamp.match(line);
    return m.hasMatch() ? line.mid(m.capturedLength()) : QString();
}

void keepBytes(void *context, const char *utf8, int size)
{
    *static_cast<QByteArray *>(context) = QByteArray(utf8, size);
}

// The formatter's text of a line; its bytes must be the same line in UTF-8.
QString formatted(int level, const QString &word1, const QString &word2, int line, const char *format, ...)
{
    QString text;
    QByteArray bytes;
    va_list args;
    va_start(args, format);
    HX2LogFormatter::vformat(level, word1, word2, line, format, args, &text, &keepBytes, &bytes);
    va_end(args);
    if (bytes != text.toUtf8())
        return QStringLiteral("bytes differ from the text: ") + QString::fromUtf8(bytes);
    return text;
}

} // namespace

class TestHX2LogFormatter : public QObject
{
    Q_OBJECT

private slots:
    void lineFormat_data();
    void lineFormat();
    void levelKeysByValue();
    void formatLikeVasprintf_data();
    void formatLikeVasprintf();
    void stamp();
};

void TestHX2LogFormatter::lineFormat_data()
{
    QTest::addColumn<int>("level");
    QTest::addColumn<QString>("word1");
    QTest::addColumn<QString>("word2");
    QTest::addColumn<int>("line");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected"); // after "yyyy-MM-dd HH:mm:ss "

    QTest::newRow("all parts") << int(HX2Logger::Info) << "appdata" << "start" << 120 << "ok 5"
                               << "Info appdata start #120 ok 5";
    QTest::newRow("Trace") << 0 << "a" << "" << 0 << "x" << "Trace a x";
    QTest::newRow("Debug") << 1 << "" << "" << 0 << "x" << "Debug x";
    QTest::newRow("Warn") << 3 << "" << "" << 0 << "x" << "Warn x";
    QTest::newRow("Error") << 4 << "" << "" << 0 << "x" << "Error x";
    QTest::newRow("Fatal") << 5 << "" << "" << 0 << "x" << "Fatal x";
    QTest::newRow("MemTrace") << 11 << "" << "" << 0 << "x" << "MemTrace x";
    QTest::newRow("Script") << 12 << "" << "" << 0 << "x" << "Script x";
    QTest::newRow("DB") << 13 << "" << "" << 0 << "x" << "DB x";
    // Not a level: no key, so the stamp's blank and the text's blank meet.
    QTest::newRow("level 6, no words, line 0") << 6 << "" << "" << 0 << "ok 5" << " ok 5";
    QTest::newRow("negative level") << -1 << "w" << "" << 0 << "t" << " w t";
    QTest::newRow("only second word") << 2 << "" << "second" << 0 << "t" << "Info second t";
    QTest::newRow("line 0 omitted") << 2 << "w" << "" << 0 << "t" << "Info w t";
    QTest::newRow("negative line omitted") << 2 << "w" << "" << -3 << "t" << "Info w t";
    QTest::newRow("line 1") << 2 << "" << "" << 1 << "t" << "Info #1 t";
    QTest::newRow("ends trimmed, inner kept") << 2 << "" << "" << 0 << "  a  b \n\t" << "Info   a  b";
    QTest::newRow("empty text") << 2 << "w" << "" << 0 << "" << "Info w";
    QTest::newRow("non-ASCII") << 2 << QString::fromUtf8("磁盘") << "" << 0 << QString::fromUtf8("容量 ü")
                               << QString::fromUtf8("Info 磁盘 容量 ü");
}

void TestHX2LogFormatter::lineFormat()
{
    QFETCH(int, level);
    QFETCH(QString, word1);
    QFETCH(QString, word2);
    QFETCH(int, line);
    QFETCH(QString, text);
    QFETCH(QString, expected);

    QCOMPARE(afterStamp(formatted(level, word1, word2, line, "%s", text.toUtf8().constData())), expected);
    QCOMPARE(afterStamp(HX2LogFormatter::formatLine(level, word1, word2, line, text)), expected);
}

void TestHX2LogFormatter::levelKeysByValue()
{
    const QMetaEnum e = QMetaEnum::fromType<HX2Logger::LogLevel>();
    QCOMPARE(e.keyCount(), 9);
    QCOMPARE(QByteArray(e.valueToKey(0)), QByteArray("Trace"));
    QCOMPARE(QByteArray(e.valueToKey(13)), QByteArray("DB"));
    QCOMPARE(e.keyToValue("MemTrace"), 11);
    QVERIFY(e.valueToKey(6) == nullptr);

    QCOMPARE(HX2LogFormatter::levelKey(HX2Logger::MemTrace), QLatin1String("MemTrace"));
    QCOMPARE(HX2LogFormatter::levelKey(6), QLatin1String(""));
    QCOMPARE(HX2LogFormatter::levelKey(-1), QLatin1String(""));
    QCOMPARE(HX2LogFormatter::levelKey(1000), QLatin1String(""));

    // printf-style formatting follows QString::vasprintf.
    QCOMPARE(afterStamp(formatted(HX2Logger::Info, QString(), QString(), 0, "%d|%5.2f|%s|%x", -7, 3.14159, "txt", 255)),
             QStringLiteral("Info -7| 3.14|txt|ff"));
}

// Lines are put together as bytes when the format and its arguments are
// plain ASCII and use the common conversions, and by QString::vasprintf
// otherwise: the text is the same either way.  Formats are passed in
// variables, as the odd ones would not pass the compiler's format checks.
void TestHX2LogFormatter::formatLikeVasprintf_data()
{
    QTest::addColumn<QString>("got");
    QTest::addColumn<QString>("expected");
    const char *volatile null = nullptr; // not known to the compiler
    const char *fmt = nullptr;
#define ROW(name, ...)                                                                                              \
    QTest::newRow(name) << afterStamp(formatted(HX2Logger::Info, QString(), QString(), 0, fmt, __VA_ARGS__))     \
                        << ("Info " + QString::asprintf(fmt, __VA_ARGS__)).trimmed()
    fmt = "%d %i %u|%d";
    ROW("int conversions", -5, 7, 4000000000u, INT_MIN);
    fmt = "%ld %lld %lu %llu";
    ROW("long conversions", LONG_MIN, LLONG_MIN, ULONG_MAX, ULLONG_MAX);
    fmt = "%x %X %lx %llX %x";
    ROW("hex", 255, 255, 0xdeadbeefUL, 0x123456789abcULL, 0);
    fmt = "%zd %zu";
    ROW("size_t", size_t(42), size_t(-1));
    fmt = "[%s][%s]";
    ROW("empty and null text", "", static_cast<const char *>(null));
    fmt = "100%% sure %";
    ROW("percent signs", 0);
    fmt = "trailing blanks \t%s";
    ROW("trimmed at the end", "  \n");
    fmt = "";
    ROW("empty format", 0);
    // Beyond the common conversions: the same text all the same.
    fmt = "%5d|%-5s|%05.1f|%+d|% d|%#x|%o";
    ROW("flags and widths", 42, "ab", 3.14159, 5, 6, 255, 8);
    fmt = "%.3s|%*d|%.*d";
    ROW("precision and star", "abcdef", 4, 7, 3, 9);
    fmt = "%c%c|%hd|%hhd";
    ROW("char and short", 'o', 'k', 70000, 300);
    fmt = "%q %s";
    ROW("unknown conversion", "x");
    fmt = "%s|%s";
    ROW("non-ASCII argument", "\xc3\xbc", "\xef\xbb\xbf" "bom");
    fmt = "容量 %d";
    ROW("non-ASCII format", 3);
    fmt = "%e %g %f";
    ROW("floating point", 1e300, 0.1, -0.0);
#undef ROW
}

void TestHX2LogFormatter::formatLikeVasprintf()
{
    QFETCH(QString, got);
    QFETCH(QString, expected);
    QCOMPARE(got, expected);
}

void TestHX2LogFormatter::stamp()
{
    const QString stamp = HX2LogFormatter::timeStamp();
    QVERIFY(kStamp.match(stamp).hasMatch());
    QCOMPARE(stamp.size(), 20);
    const QDateTime when = QDateTime::fromString(stamp.trimmed(), QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    QVERIFY(qAbs(when.secsTo(QDateTime::currentDateTime())) <= 2);
}

QTEST_GUILESS_MAIN(TestHX2LogFormatter)
#include "tst_hx2logformatter.moc"
