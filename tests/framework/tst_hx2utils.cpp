// Conversion helpers, the error holder and the file helpers.
#include "hx2error.h"
#include "hx2file.h"
#include "hx2json.h"
#include "hx2utils.h"
#include "netclient.h"

#include <QJsonDocument>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <limits>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

// Qt Test runs each private slot below as one test; a slot ending in _data fills a table of rows,
// and the slot of the same name without it then runs once per row, reading the row's columns with
// QFETCH.
class TestHx2Utils : public QObject
{
    Q_OBJECT
private slots:
    void errorWrite_data();
    void errorWrite();
    void errorTrimsAndReturnsUntrimmed();
    void errorOutsideTextIsNotAFormat();
    void toString_data();
    void toString();
    void toInt_data();
    void toInt();
    void toInt64();
    void toIntExact_data();
    void toIntExact();
    void toDecimal();
    void toBool_data();
    void toBool();
    void toDateTime_data();
    void toDateTime();
    void base62_data();
    void base62();
    void uuid();
    void capacitySize_data();
    void capacitySize();
    void asCapacity_data();
    void asCapacity();
    void toStrings();
    void takeFirstString_data();
    void takeFirstString();
    void toJsonObject();
    void repeatedMemberNames_data();
    void repeatedMemberNames();
    void shortAndLongTextsScannedAlike();
    void objectsOfFewMembersParsedAlike();
    void nulBytesRefused_data();
    void nulBytesRefused();
    void deepNesting_data();
    void deepNesting();
    void wideTextsStaySmall_data();
    void wideTextsStaySmall();
    void heapInUseCountsLargeBlocks();
    void fileHelpers();
    void saveAtomicReplacesWhole();
    void saveAtomicFailureKeepsOld();
    void saveAtomicRemovesAbandonedTemporaries();
    void saveAtomicConcurrentWriters();
};

// Codes 0 and 10000 both count as success here: the message given with them is dropped and only
// "err" is written, while any other code writes "errmsg" too, but only when the message is not
// empty.
void TestHx2Utils::errorWrite_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("expected");
    QTest::newRow("success with message") << 0 << "ignored" << R"({"err":0})";
    QTest::newRow("10000 is a success") << 10000 << "ignored" << R"({"err":10000})";
    QTest::newRow("error without message") << 9995 << "" << R"({"err":9995})";
    QTest::newRow("error with message") << 9994 << "RAID 不存在: /dev/md9" << R"({"err":9994,"errmsg":"RAID 不存在: /dev/md9"})";
}

void TestHx2Utils::errorWrite()
{
    QFETCH(int, code);
    QFETCH(QString, message);
    QFETCH(QString, expected);
    HX2Error err;
    // The message goes in as an argument to "%s", not as the format itself, so a row's text can
    // never be read as conversions.
    err.setError(code, "%s", message.toUtf8().constData());
    QJsonObject reply;
    err.write(reply);
    // Compact JSON keeps the comparison byte for byte, with no blanks or line breaks between
    // members.
    QCOMPARE(QString::fromUtf8(QJsonDocument(reply).toJson(QJsonDocument::Compact)), expected);

    // An "errmsg" already in the reply stays when none is written.
    QJsonObject preset{{"errmsg", "earlier"}};
    err.write(preset);
    // Only rows that write no message are checked here; for the row with a message, the test makes
    // no claim about what becomes of the earlier "errmsg".
    if (code == 0 || code == 10000 || message.isEmpty())
        QCOMPARE(preset.value("errmsg").toString(), QStringLiteral("earlier"));
}

// setError hands back the formatted text as it was formatted, blanks and all, while errmsg() keeps
// it trimmed: "  %s %d  " with "disk" and 5 returns "  disk 5  " and stores "disk 5".
void TestHx2Utils::errorTrimsAndReturnsUntrimmed()
{
    HX2Error err;
    QCOMPARE(err.errcode(), 0);
    QVERIFY(err.errmsg().isEmpty());
    QCOMPARE(err.setError(9999, "  %s %d  ", "disk", 5), QStringLiteral("  disk 5  "));
    QCOMPARE(err.errmsg(), QStringLiteral("disk 5"));
    QCOMPARE(err.errcode(), 9999);
    // A second setError replaces both the code and the message, so nothing of "disk 5" is left.
    err.setError(9995, "%s", "second");
    QCOMPARE(err.errcode(), 9995);
    QCOMPARE(err.errmsg(), QStringLiteral("second"));
    // A code alone takes the message before it away.
    err.setCode(9992);
    QCOMPARE(err.errcode(), 9992);
    QVERIFY(err.errmsg().isEmpty());
}

// Only the first argument is a format: the conversions inside the hostile text come out as literal
// characters, and no %n is ever acted on.
void TestHx2Utils::errorOutsideTextIsNotAFormat()
{
    HX2Error err;
    const QByteArray hostile = "/dev/%s%n%d";
    err.setError(9986, "busy: %s", hostile.constData());
    QCOMPARE(err.errmsg(), QStringLiteral("busy: /dev/%s%n%d"));
}

// Whole doubles within int print as integers, so 3.0 gives "3"; 2.5, and 2147483648.0 (one past
// the int maximum), print with six decimals. Booleans, null, arrays and undefined give an empty
// string, not "true" or "0".
void TestHx2Utils::toString_data()
{
    QTest::addColumn<QJsonValue>("value");
    QTest::addColumn<QString>("expected");
    QTest::newRow("integral double") << QJsonValue(3.0) << "3";
    QTest::newRow("negative") << QJsonValue(-42) << "-42";
    QTest::newRow("fraction") << QJsonValue(2.5) << "2.500000";
    QTest::newRow("beyond int") << QJsonValue(2147483648.0) << "2147483648.000000";
    QTest::newRow("string") << QJsonValue("abc") << "abc";
    QTest::newRow("bool") << QJsonValue(true) << "";
    QTest::newRow("null") << QJsonValue() << "";
    QTest::newRow("array") << QJsonValue(QJsonArray{1}) << "";
    QTest::newRow("undefined") << QJsonValue(QJsonValue::Undefined) << "";
}

void TestHx2Utils::toString()
{
    QFETCH(QJsonValue, value);
    QFETCH(QString, expected);
    QCOMPARE(::toString(value), expected);
}

// Text is read as decimal first and as hexadecimal when that fails: "12" is 12, and "1a" is
// 1*16+10 = 26. "12.5" and "zz" fail both readings and give 0.
void TestHx2Utils::toInt_data()
{
    QTest::addColumn<QJsonValue>("value");
    QTest::addColumn<int>("expected");
    QTest::newRow("text") << QJsonValue("12") << 12;
    QTest::newRow("hex fallback") << QJsonValue("1a") << 26;
    QTest::newRow("fraction text") << QJsonValue("12.5") << 0;
    QTest::newRow("garbage") << QJsonValue("zz") << 0;
    // Numbers are truncated toward zero, so 3.9 gives 3 and -3.9 gives -3, and true counts as 1.
    QTest::newRow("truncates") << QJsonValue(3.9) << 3;
    QTest::newRow("truncates toward zero") << QJsonValue(-3.9) << -3;
    QTest::newRow("bool") << QJsonValue(true) << 1;
    QTest::newRow("null") << QJsonValue() << 0;
    // A JSON number beyond int saturates at the nearest bound, but text beyond it gives 0:
    // 8589934592 is 2^33, and as text it is refused, not clamped.
    QTest::newRow("saturates high") << QJsonValue(1e12) << std::numeric_limits<int>::max();
    QTest::newRow("saturates low") << QJsonValue(-1e12) << std::numeric_limits<int>::min();
    QTest::newRow("text beyond the range") << QJsonValue("8589934592") << 0;
}

void TestHx2Utils::toInt()
{
    QFETCH(QJsonValue, value);
    QFETCH(int, expected);
    QCOMPARE(::toInt(value), expected);
}

// The strict reading accepts only whole numbers within int and plain decimal text: an optional
// leading minus followed by digits. Blanks, a plus sign, hex digits, a "0x" prefix, a fraction
// such as "5.0" and trailing letters are all refused.
void TestHx2Utils::toIntExact_data()
{
    QTest::addColumn<QJsonValue>("value");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<int>("expected");
    // Hex is refused even where the loose toInt would accept it: "A" would be 10 in hexadecimal,
    // yet here it fails.
    QTest::newRow("number") << QJsonValue(5) << true << 5;
    QTest::newRow("whole double") << QJsonValue(64.0) << true << 64;
    QTest::newRow("negative") << QJsonValue(-64) << true << -64;
    QTest::newRow("text") << QJsonValue("50") << true << 50;
    QTest::newRow("negative text") << QJsonValue("-1") << true << -1;
    QTest::newRow("int max") << QJsonValue("2147483647") << true << std::numeric_limits<int>::max();
    QTest::newRow("fraction") << QJsonValue(1.5) << false << 0;
    QTest::newRow("beyond int") << QJsonValue(1e10) << false << 0;
    QTest::newRow("text beyond int") << QJsonValue("2147483648") << false << 0;
    QTest::newRow("hex word") << QJsonValue("A") << false << 0;
    QTest::newRow("hex prefix") << QJsonValue("0x5") << false << 0;
    QTest::newRow("word and number") << QJsonValue("raid1") << false << 0;
    QTest::newRow("fraction text") << QJsonValue("5.0") << false << 0;
    QTest::newRow("blanks") << QJsonValue(" 5") << false << 0;
    QTest::newRow("plus") << QJsonValue("+5") << false << 0;
    QTest::newRow("minus alone") << QJsonValue("-") << false << 0;
    QTest::newRow("empty") << QJsonValue("") << false << 0;
    QTest::newRow("true") << QJsonValue(true) << false << 0;
    QTest::newRow("null") << QJsonValue() << false << 0;
    QTest::newRow("missing") << QJsonValue(QJsonValue::Undefined) << false << 0;
    QTest::newRow("array") << QJsonValue(QJsonArray{5}) << false << 0;
}

void TestHx2Utils::toIntExact()
{
    QFETCH(QJsonValue, value);
    QFETCH(bool, ok);
    QFETCH(int, expected);
    // out starts at 0, and every refused row expects it still to read 0 afterwards.
    int out = 0;
    QCOMPARE(::toIntExact(value, out), ok);
    QCOMPARE(out, expected);
}

void TestHx2Utils::toDecimal()
{
    // Tools' numbers are decimal only: no hexadecimal fallback.
    QCOMPARE(::toDecimal(" 512\n"), 512);
    QCOMPARE(::toDecimal("-5"), -5);
    QCOMPARE(::toDecimal("1a"), 0);
    QCOMPARE(::toDecimal("linear"), 0);
    QCOMPARE(::toDecimal(""), 0);
    // 4294967296 is 2^32, beyond int, so the int reading gives 0 while the 64-bit reading takes it
    // whole.
    QCOMPARE(::toDecimal("4294967296"), 0);
    QCOMPARE(::toDecimal64("4294967296"), Q_INT64_C(4294967296));
    // Text after the number, even after a blank, makes the whole reading fail with 0.
    QCOMPARE(::toDecimal64("12 (x)"), Q_INT64_C(0));
}

void TestHx2Utils::toInt64()
{
    // The 64-bit reading keeps the same rules as toInt: hexadecimal fallback ("ff" is 15*16+15 =
    // 255), saturation for 1e30, and truncation toward zero, so -7.7 gives -7.
    QCOMPARE(::toInt64(QJsonValue("8589934592")), Q_INT64_C(8589934592));
    QCOMPARE(::toInt64(QJsonValue("ff")), Q_INT64_C(255));
    QCOMPARE(::toInt64(QJsonValue(1e30)), std::numeric_limits<qint64>::max());
    QCOMPARE(::toInt64(QJsonValue(-7.7)), Q_INT64_C(-7));
}

// Positive numbers and the words yes, t and ok count as true, whatever their case. Zero, negative
// numbers, "no" and the empty text count as false, and a leading blank is not trimmed, so " yes"
// is false.
void TestHx2Utils::toBool_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("expected");
    QTest::newRow("2") << "2" << true;
    QTest::newRow("YES") << "YES" << true;
    QTest::newRow("t") << "t" << true;
    QTest::newRow("Ok") << "Ok" << true;
    QTest::newRow("0") << "0" << false;
    QTest::newRow("-1") << "-1" << false;
    QTest::newRow("no") << "no" << false;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("leading blank") << " yes" << false;
}

void TestHx2Utils::toBool()
{
    QFETCH(QString, text);
    QFETCH(bool, expected);
    QCOMPARE(::toBool(text), expected);
    // isTrue on a JSON string must agree with toBool on the same text.
    QCOMPARE(::isTrue(QJsonValue(text)), expected);
}

// Each accepted form must land on the same local time t. Zone marks ("+08", "Z", " +0800 x") are
// not applied, and fractions are cut to milliseconds, so .123456 becomes 123 ms.
void TestHx2Utils::toDateTime_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QDateTime>("expected");
    const QDateTime t(QDate(2024, 5, 1), QTime(10, 20, 30));
    QTest::newRow("T form") << "2024-05-01T10:20:30" << t;
    QTest::newRow("blank form") << "2024-05-01 10:20:30" << t;
    QTest::newRow("22 chars") << "2024-05-01 10:20:30+08" << t;
    QTest::newRow("Z form") << "2024-05-01T10:20:30Z" << t;
    QTest::newRow("26 chars") << "2024-05-01 10:20:30.123456" << QDateTime(QDate(2024, 5, 1), QTime(10, 20, 30, 123));
    QTest::newRow("millis") << "2024-05-01 10:20:30.250" << QDateTime(QDate(2024, 5, 1), QTime(10, 20, 30, 250));
    QTest::newRow("date") << "2024-05-01" << QDateTime(QDate(2024, 5, 1), QTime(0, 0));
    QTest::newRow("compact") << "20240501102030" << t;
    // The 27-character form keeps its first 19 characters; the zone and the trailing text after
    // them are dropped.
    QTest::newRow("27 chars") << "2024-05-01 10:20:30 +0800 x" << t;
    // Texts of other lengths or shapes give an invalid QDateTime. At 20 characters the text is
    // refused unless it ends in Z.
    QTest::newRow("length 3") << "abc" << QDateTime();
    QTest::newRow("length 5 other") << "10.20" << QDateTime();
    QTest::newRow("length 20 no Z") << "2024-05-01 10:20:30x" << QDateTime();
    QTest::newRow("empty") << "" << QDateTime();
}

void TestHx2Utils::toDateTime()
{
    QFETCH(QString, text);
    QFETCH(QDateTime, expected);
    const QDateTime got = ::toDateTime(text);
    // Validity is compared first, so that rows expecting an invalid result assert only that, and
    // never compare values.
    QCOMPARE(got.isValid(), expected.isValid());
    if (expected.isValid())
        QCOMPARE(got, expected);
}

// Characters outside the alphabet, such as braces, dashes, '!' and blanks, are skipped before
// encoding, so "{a-b}c" and "a!b c" encode exactly as "abc" does. A text of only "0" gives an
// empty result, like the empty text.
void TestHx2Utils::base62_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");
    QTest::newRow("abc") << "abc" << "Nm";
    QTest::newRow("zero") << "0" << "";
    QTest::newRow("empty") << "" << "";
    QTest::newRow("punctuation ignored") << "{a-b}c" << "Nm";
    QTest::newRow("outside alphabet ignored") << "a!b c" << "Nm";
}

void TestHx2Utils::base62()
{
    QFETCH(QString, text);
    QFETCH(QString, expected);
    QCOMPARE(HX2ToBase62(text), expected);
}

void TestHx2Utils::uuid()
{
    // A text given to HX2Uuid yields a fixed result. When nothing is left after braces and dashes
    // are dropped, as with "{-}", the result is empty.
    QCOMPARE(HX2Uuid("1"), QStringLiteral("1d"));
    QCOMPARE(HX2Uuid("a"), QStringLiteral("2p"));
    QCOMPARE(HX2Uuid("{-}"), QString());
    // With no text, the result is not empty, and two calls in a row give different values.
    const QString a = HX2Uuid(QString()), b = HX2Uuid(QString());
    QVERIFY(!a.isEmpty());
    QVERIFY(a != b);
}

void TestHx2Utils::capacitySize_data()
{
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<QString>("expected");
    QTest::newRow("0") << qint64(0) << "0 B";
    QTest::newRow("negative") << qint64(-5) << "-5 B";
    QTest::newRow("1023") << qint64(1023) << "1023 B";
    QTest::newRow("1024") << qint64(1024) << "1 KB";
    QTest::newRow("1536") << qint64(1536) << "1.5 KB";
    // The unit is chosen before rounding: 1048575 is one byte short of 1 MiB, so it stays in KB,
    // and 1048575 / 1024 = 1023.999 rounds to "1024 KB", not "1 MB".
    QTest::newRow("unit before rounding") << qint64(1048575) << "1024 KB";
    QTest::newRow("3.5 MB") << qint64(3.5 * 1048576) << "3.5 MB";
    QTest::newRow("1.23 MB") << qint64(1.2345 * 1048576) << "1.23 MB";
    QTest::newRow("1 GB") << (qint64(1) << 30) << "1 GB";
    QTest::newRow("1 TB") << (qint64(1) << 40) << "1 TB";
    // TB is the largest unit, so 2^51 bytes shows as 2^51 / 2^40 = 2048 TB.
    QTest::newRow("2048 TB") << (qint64(1) << 51) << "2048 TB";
}

void TestHx2Utils::capacitySize()
{
    QFETCH(qint64, bytes);
    QFETCH(QString, expected);
    QCOMPARE(::capacitySize(bytes), expected);
}

// The unit letter is case-insensitive, may be followed by "b" and may be preceded by a blank:
// "2gb" is 2 * 2^30, "3 m" is 3 * 2^20, and a bare number counts in bytes. An unknown unit such as
// "kib" gives 0, and a result beyond qint64 saturates.
void TestHx2Utils::asCapacity_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<qint64>("expected");
    QTest::newRow("1.5G") << "1.5G" << qint64(1.5 * 1073741824.0);
    QTest::newRow("2gb") << "2gb" << qint64(2) * 1073741824;
    QTest::newRow("512b") << "512b" << qint64(512);
    QTest::newRow("plain") << "4096" << qint64(4096);
    QTest::newRow("1024k") << "1024k" << qint64(1048576);
    QTest::newRow("blank before unit") << "3 m" << qint64(3) * 1048576;
    QTest::newRow("1t") << "1t" << (qint64(1) << 40);
    QTest::newRow("unknown unit") << "4kib" << qint64(0);
    QTest::newRow("saturates") << "1e30t" << std::numeric_limits<qint64>::max();
}

void TestHx2Utils::asCapacity()
{
    QFETCH(QString, text);
    QFETCH(qint64, expected);
    QCOMPARE(::asCapacity(text), expected);
    // adjustCapacity reads a capacity and prints it back in the largest unit: "1024k" is 1048576
    // bytes, which prints as "1 MB". The same check runs once for every row.
    QCOMPARE(adjustCapacity("1024k"), QStringLiteral("1 MB"));
}

void TestHx2Utils::toStrings()
{
    // A value that is not an array gives an empty list.
    QVERIFY(::toStrings(QJsonValue("a")).isEmpty());
    const QJsonArray array{"a", " ", 5, true};
    // Elements turn into strings as toString would turn them: 5 becomes "5" and true becomes "".
    // With the second argument true, the blank " " and the empty "" are left out.
    QCOMPARE(::toStrings(array), (QStringList{"a", " ", "5", ""}));
    QCOMPARE(::toStrings(array, true), (QStringList{"a", "5"}));
    QCOMPARE(toJsonArray(QStringList{"x", "y"}), (QJsonArray{"x", "y"}));
}

// The first field is taken from the text, with separators before it skipped, and the text keeps
// what follows, with the separators directly after the field removed: "  sda  8  0" gives "sda"
// and leaves "8  0", its inner blanks kept.
void TestHx2Utils::takeFirstString_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("separator");
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("rest");
    QTest::newRow("table line") << "  sda  8  0" << " " << "sda" << "8  0";
    QTest::newRow("last field") << "0" << " " << "0" << "";
    // A text made only of separators gives an empty field and an empty rest. With an empty
    // separator, the whole text is the field.
    QTest::newRow("only separators") << "   " << " " << "" << "";
    QTest::newRow("longer separator") << "a::b::c" << "::" << "a" << ":b::c";
    QTest::newRow("empty separator") << "a b" << "" << "a b" << "";
}

void TestHx2Utils::takeFirstString()
{
    QFETCH(QString, text);
    QFETCH(QString, separator);
    QFETCH(QString, first);
    QFETCH(QString, rest);
    QCOMPARE(::takeFirstString(text, separator), first);
    QCOMPARE(text, rest);
}

void TestHx2Utils::toJsonObject()
{
    // Only a JSON object is accepted. An array or a malformed text returns false and leaves out
    // exactly as it was, "keep" and all.
    QJsonObject out{{"keep", 1}};
    QVERIFY(!::toJsonObject(out, "[1,2]"));
    QVERIFY(!::toJsonObject(out, "{bad"));
    QCOMPARE(out, (QJsonObject{{"keep", 1}}));
    // The text is parsed as UTF-8, so the non-ASCII value reads back unchanged.
    QVERIFY(::toJsonObject(out, R"({"a":"ü"})"));
    QCOMPARE(out.value("a").toString(), QStringLiteral("ü"));
}

void TestHx2Utils::repeatedMemberNames_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("offset");  // of the repeated name; -1: none repeated
    QTest::newRow("distinct") << QByteArray(R"({"a":1,"b":[{"a":2}],"c":{"a":3,"b":4}})") << -1;
    QTest::newRow("top level") << QByteArray(R"({"a":[],"a":1})") << 8;
    QTest::newRow("nested") << QByteArray(R"({"p":{"x":{},"x":2}})") << 13;
    // A repeat is found in an object at any depth, even inside an array: [1,{"k":1, "k" :2}] has
    // its second quote of k at byte 11, and the blank before the colon does not count as part of
    // the name.
    QTest::newRow("in an array's object") << QByteArray(R"([1,{"k":1, "k" :2}])") << 11;
    QTest::newRow("escaped spelling") << QByteArray(R"({"a":[],"\u0061":1})") << 8;
    QTest::newRow("name and value alike") << QByteArray(R"({"a":"a","b":"a"})") << -1;
    // Escaped quotes are part of a name, not its end: the names here are a":, and a", which
    // differ.
    QTest::newRow("quote and colon inside") << QByteArray(R"({"a\":":1,"a\"":2})") << -1;
    // Qt takes an unknown escape as the character itself: the text goes on.
    QTest::newRow("after a lax escape") << QByteArray(R"({"argv":[3],"":"\]","argv":[]})") << 20;
    QTest::newRow("empty names") << QByteArray(R"({"":{"":[]},"":true})") << 12;
    QTest::newRow("not JSON") << QByteArray(R"({"a":1,"a)") << -1;
    // The first repeat in the text, whichever object closes first.
    QTest::newRow("outer before inner") << QByteArray(R"({"a":1,"a":2,"b":{"c":1,"c":2}})") << 7;
    QTest::newRow("inner before outer") << QByteArray(R"({"b":{"c":1,"c":2},"a":1,"a":2})") << 12;
    // An object never closed still reports the repeat, at byte 7, even though the text is not
    // JSON.
    QTest::newRow("object left open") << QByteArray(R"({"a":1,"a":2)") << 7;
    // A name repeated far apart, found as its object closes, comes before a
    // run of one name found as it is read.
    QTest::newRow("closed object's repeat before a later run")
        << QByteArray(R"({"o":{"a":1,"b":2,"c":3,"d":4,"e":5,"a":6},"x":1,"x":2})") << 36;
    // The escaped surrogate pair and the raw four UTF-8 bytes spell the same character, so the
    // second name, at byte 18, repeats the first.
    QTest::newRow("surrogate pair escaped and raw") << QByteArray("{\"\\ud83d\\ude00\":1,\"\xf0\x9f\x98\x80\":2}") << 18;
    // Few plain names are compared byte for byte; more, or escaped ones, by
    // their hashes.
    QTest::newRow("few, same length") << QByteArray(R"({"ab":1,"ac":2,"ba":3})") << -1;
    QTest::newRow("few, one the start of another") << QByteArray(R"({"ab":1,"a":2,"abc":3,"":4})") << -1;
    // Of the two repeats, "b" at byte 13 stands before the second "a" at byte 19, so it is the one
    // reported.
    QTest::newRow("few, two repeats") << QByteArray(R"({"a":1,"b":2,"b":3,"a":4})") << 13;
    // For 8 and then 9 members: names m1 up to m7 or m8, then a last member naming m3 again, or
    // m0, which is unused. The repeat's offset is the length of the text before it.
    for (const int members : {8, 9}) {
        QByteArray object = "{";
        for (int i = 1; i < members; ++i)
            object += "\"m" + QByteArray::number(i) + "\":" + QByteArray::number(i) + ",";
        QTest::addRow("%d members, the last repeated", members) << object + R"("m3":0})" << object.size();
        QTest::addRow("%d members, distinct", members) << object + R"("m0":0})" << -1;
    }
    // 300 distinct members k0 to k299, then k17 and k5 again; only k17, the earlier one, is
    // reported.
    QByteArray many = "{";
    for (int i = 0; i < 300; ++i)
        many += "\"k" + QByteArray::number(i) + "\":" + QByteArray::number(i) + ",";
    const int at = many.size();
    QTest::newRow("many members") << many + R"("k17":0,"k5":1})" << at;
    QTest::newRow("many distinct members") << many + R"("k300":0})" << -1;
    QByteArray full = "{";
    for (int i = 0; i < 255; ++i)
        full += "\"k" + QByteArray::number(i) + "\":" + QByteArray::number(i) + ",";
    QTest::newRow("256 members") << full + R"("k255":0})" << -1;
    QTest::newRow("256 members, the last repeated") << full + R"("k\u0031\u0037":0})" << full.size();
    // White space, numbers and other bytes between the brackets, braces and
    // quotes, in runs of every length, so that each falls at every place of
    // a word the scan reads at once.
    for (int pad = 0; pad <= 9; ++pad) {
        const QByteArray s(pad, ' ');
        // Besides the padding, the text holds a number with sign, fraction and exponent, and an
        // inner name made of a two-byte UTF-8 character and a '[', which must not count as an
        // opening bracket.
        const QByteArray text = "{" + s + "\"a\"" + s + ":" + s + "[" + s + "1" + s + "]" + s + "," + s + "\"b\"" + s
                                + ":{" + s + "\"\xc3\xbc[\"" + s + ":" + s + "-0.5e3" + s + "}" + s + "," + s + "\"a\":2" + s
                                + "}";
        QTest::addRow("padded by %d, repeated", pad) << text << int(text.lastIndexOf("\"a\""));
        QByteArray distinct = text;
        // Turning the second "a" into "c" makes every name distinct, since no other name is c.
        distinct[text.lastIndexOf("\"a\"") + 1] = 'c';
        QTest::addRow("padded by %d, distinct", pad) << distinct << -1;
    }
}

// Each row is checked three ways: repeatsMemberName alone; the same text with 600 blanks after it;
// and parseJson. A repeat makes parseJson give a null document with IllegalValue at the repeat's
// offset. Without one, it matches Qt's own parse, and for the "not JSON" row that means both fail
// alike.
void TestHx2Utils::repeatedMemberNames()
{
    QFETCH(QByteArray, text);
    QFETCH(int, offset);
    int at = -1;
    QCOMPARE(repeatsMemberName(text, &at), offset >= 0);
    QCOMPARE(at, offset);
    // Blanks after the text change nothing, however long they make it.
    at = -1;
    QCOMPARE(repeatsMemberName(text + QByteArray(600, ' '), &at), offset >= 0);
    QCOMPARE(at, offset);
    QJsonParseError error;
    const QJsonDocument doc = parseJson(text, &error);
    if (offset >= 0) {
        QVERIFY(doc.isNull());
        QCOMPARE(error.error, QJsonParseError::IllegalValue);
        QCOMPARE(error.offset, offset);
        QJsonObject out{{"keep", 1}};
        // toJsonObject refuses a text that repeats a name, and leaves its output as it was.
        QVERIFY(!::toJsonObject(out, QString::fromUtf8(text)));
        QCOMPARE(out, (QJsonObject{{"keep", 1}}));
    } else {
        QCOMPARE(doc, QJsonDocument::fromJson(text));
    }
}

// Random short texts of names, brackets, braces, escapes and blanks, many
// of them not JSON: the same text made long by trailing blanks repeats the
// same name at the same place, or none.
void TestHx2Utils::shortAndLongTextsScannedAlike()
{
    // Pieces include unterminated strings, a lone backslash and escaped quotes, so that many texts
    // break off inside a string or an escape.
    const char *const pieces[] = {"{", "}", "[", "]", "\"a\"", "\"b\"", "\"ab\"", "\"\"", ":", ",", " ", "1",
                                  "\"\\\"\"", "\"\\u0061\"", "\"a", "\\", "\n", "\"a\":", "\"b\" :", "{\"a\":1,"};
    // A fixed seed makes every run draw the same 20000 texts, so any failure can be repeated.
    std::mt19937 random(20261213);
    int repeats = 0;
    for (int round = 0; round < 20000; ++round) {
        QByteArray text;
        // Each text joins 1 to 40 pieces drawn at random.
        const int length = 1 + int(random() % 40);
        for (int k = 0; k < length; ++k)
            text += pieces[random() % (sizeof pieces / sizeof *pieces)];
        int shortAt = -1;
        int longAt = -1;
        const bool shortRepeats = repeatsMemberName(text, &shortAt);
        const bool longRepeats = repeatsMemberName(text + QByteArray(600, ' '), &longAt);
        if (shortRepeats != longRepeats || shortAt != longAt)
            QFAIL(qPrintable("scanned apart: " + QString::fromUtf8(text)));
        repeats += shortRepeats;
    }
    // This guards against a run whose random texts almost never repeat a name and so test little.
    QVERIFY(repeats > 1000);  // the texts do repeat names, often
}

// Commands are mostly one object of plain members, which the parse settles
// by counting members.  Random such texts (with commas, braces and brackets
// inside strings, repeated names, single-member objects inside, and faults)
// get what the walk over the names gives: the repeat where it stands, or
// Qt's own document or error.
void TestHx2Utils::objectsOfFewMembersParsedAlike()
{
    const char *const names[] = {"\"a\"", "\"b\"", "\"ab\"", "\"\"", "\"a,\"", "\"\\u0061\"", "\"{\""};
    const char *const values[] = {"1", "\"x\"", "\",\"", "\"{[,]}\"", "true", "null", "-2.5", "{\"a\":1}",
                                  "{}", "[]", "[1]", "\"a", ",", "{\"a\":1,\"a\":2}"};
    std::mt19937 random(20261214);
    int repeats = 0;
    int parsed = 0;
    for (int round = 0; round < 20000; ++round) {
        QByteArray text = "{";
        // 0 to 4 members. About one separator in 16 is a blank instead of a comma, and about one
        // object in 16 is left without its closing brace, so that some texts are faulty.
        const int members = int(random() % 5);
        for (int k = 0; k < members; ++k) {
            if (k > 0)
                text += random() % 16 ? "," : " ";
            text += names[random() % (sizeof names / sizeof *names)];
            text += random() % 2 ? ":" : " : ";
            text += values[random() % (sizeof values / sizeof *values)];
        }
        text += random() % 16 ? "}" : "";
        int at = -1;
        const bool repeated = repeatsMemberName(text, &at);
        QJsonParseError expectedError;
        // Qt's own parse is only consulted when no name repeats: it is the expected result, error
        // and offset included, for every other text.
        const QJsonDocument expected = repeated ? QJsonDocument() : QJsonDocument::fromJson(text, &expectedError);
        QJsonParseError error;
        const QJsonDocument doc = parseJson(text, &error);
        const auto fail = [&text](const char *what) { QFAIL(qPrintable(what + QString::fromUtf8(text))); };
        if (repeated) {
            if (!doc.isNull() || error.error != QJsonParseError::IllegalValue || error.offset != at)
                fail("repeat not refused: ");
        } else if (doc != expected || error.error != expectedError.error || error.offset != expectedError.offset) {
            fail("parsed apart: ");
        }
        repeats += repeated;
        parsed += !doc.isNull();
    }
    QVERIFY(repeats > 1000);
    QVERIFY(parsed > 1000);
}

// Qt's parser takes a raw NUL in a name and compares names only up to it:
// two such names would count as one repeated name and leak like one.  No
// JSON text holds a NUL byte, so any is refused where it stands.
void TestHx2Utils::nulBytesRefused_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("offset");
    // The QByteArray is built with an explicit length, because a plain C string would end at its
    // first NUL. The expected offset is that of the NUL itself: in the first row the name starts
    // at byte 1, so the NUL after "pa" is at byte 4.
    QTest::newRow("names equal up to the NUL") << QByteArray("{\"pa\0x\":[1],\"pa\0y\":{}}", 22) << 4;
    QTest::newRow("name of one") << QByteArray("{\"\0\":[1]}", 9) << 2;
    QTest::newRow("in a value") << QByteArray("{\"a\":\"x\0\"}", 10) << 7;
    // A NUL after a complete object is refused too, at byte 7, just past the closing brace.
    QTest::newRow("after the text") << QByteArray("{\"a\":1}\0", 8) << 7;
}

void TestHx2Utils::nulBytesRefused()
{
    QFETCH(QByteArray, text);
    QFETCH(int, offset);
    QJsonParseError error;
    QVERIFY(parseJson(text, &error).isNull());
    QCOMPARE(error.error, QJsonParseError::IllegalValue);
    QCOMPARE(error.offset, offset);
    // Escaped, a NUL is an ordinary character of a name.
    QByteArray escaped = text;
    escaped.replace(QByteArray(1, '\0'), "\\u0000");
    QCOMPARE(parseJson(escaped, &error), QJsonDocument::fromJson(escaped));
}

// Qt's parser refuses texts nested more than 1,024 levels deep; the check
// for repeated names refuses them first, at the first level too many,
// without keeping anything per level.
void TestHx2Utils::deepNesting_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("offset");  // just past the level too many, as Qt says; -1: parsed as Qt parses it
    // 1024 levels parse; at 1025 the offset is 1025, just past the bracket that opens the level
    // too many.
    QTest::newRow("arrays at the limit") << QByteArray(1024, '[') + QByteArray(1024, ']') << -1;
    QTest::newRow("arrays past the limit") << QByteArray(1025, '[') + QByteArray(1025, ']') << 1025;
    QTest::newRow("objects at the limit")
        << QByteArray(R"({"a":)").repeated(1023) + "{}" + QByteArray(1023, '}') << -1;
    // Each {"a": is 5 bytes, so the 1025th level's brace stands at 5 * 1024, and the offset just
    // past it is 5 * 1024 + 1. The wrappers at the limit are 1023 of them, plus "{}", making 1024
    // levels.
    QTest::newRow("objects past the limit") << QByteArray(R"({"a":)").repeated(1025) + "1" + QByteArray(1025, '}')
                                            << 5 * 1024 + 1;
    // The walk stops at the first level too many: a repeated name deeper
    // than that is never reached (it would answer IllegalValue there).
    QTest::newRow("a repeated name past the limit")
        << QByteArray(R"({"a":)").repeated(1100) + R"({"b":1,"b":2})" + QByteArray(1100, '}') << 5 * 1024 + 1;
    // 5000 brackets and braces inside strings add no depth, so this text parses as Qt parses it.
    QTest::newRow("brackets inside strings do not count")
        << "[\"" + QByteArray(5000, '[') + "\",{\"" + QByteArray(5000, '{') + "\":1}]" << -1;
    // Each {"a":[ is 6 bytes and opens two levels. The first 512 pieces open 1024 levels, so the
    // brace at 6 * 512 opens level 1025, and the refusal stands at 6 * 512 + 1 in a text of 6 MiB.
    QTest::newRow("deep and never closed") << QByteArray(R"({"a":[)").repeated(1 << 20) << 6 * 512 + 1;
}

void TestHx2Utils::deepNesting()
{
    QFETCH(QByteArray, text);
    QFETCH(int, offset);
    QJsonParseError error;
    const QJsonDocument doc = parseJson(text, &error);
    if (offset < 0) {
        QCOMPARE(error.error, QJsonParseError::NoError);
        QCOMPARE(doc, QJsonDocument::fromJson(text));
        return;
    }
    QVERIFY(doc.isNull());
    QCOMPARE(error.error, QJsonParseError::DeepNesting);
    QCOMPARE(error.offset, offset);
    // repeatsMemberName must answer false for every text refused as too deep, including the one
    // whose repeated "b" lies past the limit.
    QVERIFY(!repeatsMemberName(text));
}

// Long texts of one flat object or array: a run of one repeated name ends
// the check at its second name (nothing kept per name), names repeated in
// turn are found when the object closes, and a text whose parsed form would
// hold more than twice its size plus 32 MiB (mostly tiny values or short
// names: Qt keeps 16 bytes and more for each) is refused before Qt parses
// it.  Whatever the text, the heap it takes stays within that limit.  The
// limit is the README's figure, written out here, not the product's own.
void TestHx2Utils::wideTextsStaySmall_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("error");   // QJsonParseError::ParseError
    QTest::addColumn<int>("offset");  // where, for a refusal; -1: anywhere
    const int MiB = 1024 * 1024;
    // Repeats one member, separated by commas, until the text reaches at least the given size,
    // then closes it.
    const auto object = [](const QByteArray &member, int size) {
        QByteArray text = "{" + member;
        while (text.size() < size)
            text += "," + member;
        return text + "}";
    };
    // Names are i times an odd constant, taken modulo 2^32 and written in base 36. Multiplying by
    // an odd number is one-to-one modulo 2^32, so no two names are equal.
    const auto distinct = [](int size, const QByteArray &value) {
        QByteArray text = "{";
        for (quint32 i = 0; text.size() < size; ++i)
            text += (i ? ",\"k" : "\"k") + QByteArray::number(i * 2654435761u, 36) + "\":" + value;
        return text + "}";
    };
    // The second "a" starts at byte 7 of {"a":0,"a":0,...}.
    QTest::newRow("a run of one name, 8 MiB") << object(R"("a":0)", 8 * MiB) << int(QJsonParseError::IllegalValue) << 7;
    // The five members take 29 bytes, from byte 1 to byte 29, and a comma follows at 30, so the
    // second "a" begins at byte 31.
    QTest::newRow("five names in turn, 600 KiB")
        << object(R"("a":0,"b":0,"c":0,"d":0,"e":0)", 600 * 1024) << int(QJsonParseError::IllegalValue) << 31;
    // The same pattern at 8 MiB is refused as too large instead, and where it is refused is not
    // checked.
    QTest::newRow("five names in turn, 8 MiB")
        << object(R"("a":0,"b":0,"c":0,"d":0,"e":0)", 8 * MiB) << int(QJsonParseError::DocumentTooLarge) << -1;
    QTest::newRow("distinct names, 8 MiB") << distinct(8 * MiB, "0") << int(QJsonParseError::DocumentTooLarge) << -1;
    QTest::newRow("distinct names, 2 MiB") << distinct(2 * MiB, "0") << int(QJsonParseError::NoError) << -1;
    QTest::newRow("tiny values, 2 MiB") << "[" + QByteArray("0,").repeated(MiB) + "0]"
                                        << int(QJsonParseError::DocumentTooLarge) << -1;
    QTest::newRow("one long string, 8 MiB") << R"({"s":")" + QByteArray(8 * MiB, 'x') + R"("})"
                                            << int(QJsonParseError::NoError) << -1;
    // Members of a 9-character name and a 47-character string: parsed, about
    // 3.5 times the text, 112 MiB for 32 MiB, past twice the text plus
    // 32 MiB (96 MiB) and within four times it plus 32 MiB.
    QByteArray mid;
    // The reserve fits the whole text, so the appends below never regrow the buffer.
    mid.reserve(32 * MiB + 128);
    mid += '{';
    char member[80];
    for (quint32 i = 0; mid.size() < 32 * MiB; ++i) {
        // Each member takes 62 bytes: the quote, the 9-character name (k and 8 hex digits), the
        // quote, the colon, the quote, 47 zeros, the quote and the comma. That fits the 80-byte
        // buffer, and snprintf returns the count to append.
        const int n = std::snprintf(member, sizeof member, "%s\"k%08x\":\"%047d\"", i ? "," : "", i * 2654435761u, 0);
        mid.append(member, n);
    }
    QTest::newRow("names and strings, 3.5 times their text, 32 MiB")
        << mid + "}" << int(QJsonParseError::DocumentTooLarge) << -1;
}

void TestHx2Utils::wideTextsStaySmall()
{
    QFETCH(QByteArray, text);
    QFETCH(int, error);
    QFETCH(int, offset);
    QJsonParseError parsed;
    QJsonDocument doc;
    // peakHeapGrowth runs the parse and reports the highest heap growth reached while it ran,
    // which is what the limit below is checked against.
    const qint64 peak = peakHeapGrowth([&] { doc = parseJson(text, &parsed); });
    qInfo("%d bytes: error %d at %d, at most %lld kB of heap (%.2f times the text)", text.size(), parsed.error,
          parsed.offset, peak / 1024, double(peak) / text.size());
    QCOMPARE(int(parsed.error), error);
    if (offset >= 0)
        QCOMPARE(parsed.offset, offset);
    // The limit the README states: twice the text plus 32 MiB.
    const qint64 limit = 2 * qint64(text.size()) + 32 * 1024 * 1024;
    if (error == QJsonParseError::NoError) {
        QCOMPARE(doc, QJsonDocument::fromJson(text));
        QVERIFY2(peak <= limit, qPrintable(QString::number(peak)));
    } else {
        QVERIFY(doc.isNull());
        QVERIFY2(peak <= limit, qPrintable(QString::number(peak)));
        // A run of one repeated name keeps nothing per name.
        if (offset == 7)
            QVERIFY2(peak < 1024 * 1024, qPrintable(QString::number(peak)));
    }
}

// The heap measure that the memory tests read counts every block, a large
// one that the allocator maps on its own too.
void TestHx2Utils::heapInUseCountsLargeBlocks()
{
    const qint64 before = heapInUse();
    // 64 MiB is far beyond the size at which the allocator maps a block on its own, so this block
    // is counted only if mapped blocks are.
    const QByteArray block(64 * 1024 * 1024, 'b');  // past any threshold
    const qint64 grown = heapInUse() - before;
    QVERIFY2(grown >= block.size(), qPrintable(QString::number(grown)));
}

void TestHx2Utils::fileHelpers()
{
    QTemporaryDir dir;
    const QString nested = dir.path() + "/a/b/c.json";
    // saveJson refuses a value that is neither an object nor an array, and leaves no file behind.
    QVERIFY(!HX2File::saveJson(nested, QJsonValue("text")));
    QVERIFY(!QFile::exists(nested));
    // With the third argument true, the save succeeds although the directories a and b did not
    // exist; the file holds compact JSON.
    QVERIFY(HX2File::saveJson(nested, QJsonObject{{"k", "v"}}, true));
    QCOMPARE(HX2File::readAll(nested), QByteArray(R"({"k":"v"})"));
    QCOMPARE(HX2File::readJsonObject(nested), (QJsonObject{{"k", "v"}}));
    // Each typed reader gives an empty result when the file holds the other kind, holds malformed
    // text, or is missing.
    QVERIFY(HX2File::readJsonArray(nested).isEmpty());

    QVERIFY(HX2File::saveBinary("[1]", dir.path() + "/arr.json"));
    QVERIFY(HX2File::readJsonObject(dir.path() + "/arr.json").isEmpty());
    QCOMPARE(HX2File::readJsonArray(dir.path() + "/arr.json"), (QJsonArray{1}));
    QVERIFY(HX2File::saveBinary("{bad", dir.path() + "/bad.json"));
    QVERIFY(HX2File::readJsonObject(dir.path() + "/bad.json").isEmpty());
    QVERIFY(HX2File::readJsonObject(dir.path() + "/missing.json").isEmpty());
    QVERIFY(HX2File::readAll(dir.path() + "/missing").isEmpty());

    QString text = "unchanged";
    // A failed load leaves the target string unchanged.
    QVERIFY(!HX2File::loadText(text, dir.path() + "/missing.txt"));
    QCOMPARE(text, QStringLiteral("unchanged"));
    // saveText succeeds although the directory t did not exist, and the UTF-8 text reads back
    // unchanged.
    QVERIFY(HX2File::saveText("Grüße\n", dir.path() + "/t/x.txt", "UTF-8"));
    QVERIFY(HX2File::loadText(text, dir.path() + "/t/x.txt", "UTF-8"));
    QCOMPARE(text, QStringLiteral("Grüße\n"));
}

void TestHx2Utils::saveAtomicReplacesWhole()
{
    QTemporaryDir dir;
    const QString path = dir.path() + "/fstab";
    QVERIFY(HX2File::saveBinary("old\n", path));
    QVERIFY(HX2File::saveAtomic("new content\n", path, 0644));
    QCOMPARE(HX2File::readAll(path), QByteArray("new content\n"));
    // Qt gives one hexadecimal digit to each of owner, user, group and other, so the mask 0x7777
    // keeps just those. Mode 0644 shows as owner read and write, mirrored for the user, plus group
    // and other read.
    QCOMPARE(QFileInfo(path).permissions() & 0x7777,
             QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser | QFileDevice::WriteUser
                 | QFileDevice::ReadGroup | QFileDevice::ReadOther);
    // Only the target remains in the directory: no temporary file is left beside it after the
    // rename.
    QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList{"fstab"});
}

void TestHx2Utils::saveAtomicFailureKeepsOld()
{
    QTemporaryDir dir;
    const QString path = dir.path() + "/conf";
    QVERIFY(HX2File::saveBinary("old\n", path));
    // A directory in the way of the rename: the old file stays whole and no
    // temporary file is left behind.
    QString error;
    // A missing parent directory fails, and the message is filled in.
    QVERIFY(!HX2File::saveAtomic("x", dir.path() + "/missing-dir/conf", 0644, &error));
    QVERIFY(!error.isEmpty());
    QDir(dir.path()).mkdir("sub");
    // With a directory standing at the target path, the save fails and the directory stays.
    QVERIFY(!HX2File::saveAtomic("x", dir.path() + "/sub", 0644, &error));
    QCOMPARE(HX2File::readAll(path), QByteArray("old\n"));
    QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), (QStringList{"conf", "sub"}));
}

// Temporary files left by writers of the same file that died go with the
// next write; everything else beside it stays.
void TestHx2Utils::saveAtomicRemovesAbandonedTemporaries()
{
    QTemporaryDir dir;
    const QString path = dir.path() + "/fstab";
    QVERIFY(HX2File::saveBinary("old\n", path));
    // Writes a small file, then sets its access and modification times to ageSeconds ago; a
    // negative age sets them in the future.
    auto make = [&](const QString &name, qint64 ageSeconds) {
        const QString file = dir.path() + "/" + name;
        QVERIFY(HX2File::saveBinary("partial", file));
        const struct timespec times[2] = {{time(nullptr) - ageSeconds, 0}, {time(nullptr) - ageSeconds, 0}};
        QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(file).constData(), times, 0), 0);
    };
    // Abandoned: saveAtomic's own pattern, no writer holds them, older.
    const QStringList abandoned{".fstab.a1B2c3", ".fstab.ZZZZZZ", ".fstab.000000"};
    for (const QString &name : abandoned)
        make(name, 60);
    // Kept: a live writer's file (locked), a file written after this writer
    // started, names of another pattern or another file, and what is not a
    // regular file.
    const QStringList kept{".fstab.live01", ".fstab.future", ".fstab.12345", ".fstab.1234567", ".fstab.ab-cd1",
                           ".fstab.abcdef~", "fstab.abcdef", ".fstab2.abcdef", ".mtab.abcdef", ".fstab.subdir",
                           ".fstab.link01"};
    // The first nine names are made as regular files 60 seconds old; .fstab.future is then
    // rewritten an hour in the future, while the directory and the symbolic link are made apart.
    for (const QString &name : kept.mid(0, 9))
        make(name, 60);
    make(".fstab.future", -3600);
    QVERIFY(QDir(dir.path()).mkdir(".fstab.subdir"));
    // The link points at .fstab.a1B2c3, which the save removes, so the link is left dangling and
    // must still be kept.
    QVERIFY(QFile::link(dir.path() + "/.fstab.a1B2c3", dir.path() + "/.fstab.link01"));
    const int live = ::open(QFile::encodeName(dir.path() + "/.fstab.live01").constData(), O_RDONLY | O_CLOEXEC);
    QVERIFY(live >= 0);
    // An exclusive flock held while saveAtomic runs makes .fstab.live01 a live writer's file.
    QCOMPARE(::flock(live, LOCK_EX), 0);

    QVERIFY(HX2File::saveAtomic("new\n", path, 0644));
    ::close(live);
    QCOMPARE(HX2File::readAll(path), QByteArray("new\n"));
    QStringList expected = kept + QStringList{"fstab"};
    expected.sort();
    // QDir::System is needed for a dangling symbolic link to be listed at all.
    QStringList left = QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    left.sort();
    QCOMPARE(left, expected);
}

// Writers of one file at the same time: each one's clean-up of abandoned
// temporary files must never take the file another is about to rename.
void TestHx2Utils::saveAtomicConcurrentWriters()
{
    QTemporaryDir dir;
    const QString path = dir.path() + "/group";
    QVERIFY(HX2File::saveBinary("old\n", path));
    std::atomic<int> failures{0};
    std::vector<std::thread> writers;
    // Four threads save the same file 1500 times each. Every failure is counted, and its reason is
    // printed.
    for (int w = 0; w < 4; ++w) {
        writers.emplace_back([&, w] {
            const QByteArray content = QByteArray("writer ") + QByteArray::number(w) + "\n";
            for (int i = 0; i < 1500; ++i) {
                QString why;
                if (!HX2File::saveAtomic(content, path, 0644, &why)) {
                    failures.fetch_add(1);
                    qWarning("%s", qPrintable(why));
                }
            }
        });
    }
    for (std::thread &t : writers)
        t.join();
    QCOMPARE(failures.load(), 0);
    // The file always holds one writer's whole content, and no temporary file is left beside it,
    // so a single file remains.
    QVERIFY(HX2File::readAll(path).startsWith("writer "));
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 1);
}

// QTEST_GUILESS_MAIN supplies a main that runs the tests with a QCoreApplication. Including the
// moc output is needed because the Q_OBJECT class is declared in this .cpp file.
QTEST_GUILESS_MAIN(TestHx2Utils)
#include "tst_hx2utils.moc"
