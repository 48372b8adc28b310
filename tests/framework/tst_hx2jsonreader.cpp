// The quick reader of tools' JSON against parseJson() and Qt's parser: every
// text it reads is one parseJson() takes, with the same values; every text
// parseJson() refuses (and every other text that is not plain) it leaves to
// the parse.
#include "hx2json.h"
#include "hx2jsonreader.h"
#include "hx2utils.h"
#include "testutil.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

namespace {

// Two values alike down to how Qt keeps their numbers (an integer or a
// double tells in toVariant()) and how they are written.
bool sameValue(const QJsonValue &a, const QJsonValue &b)
{
    // Type, the variant's type and equality are checked first: toVariant() tells an integer-kept
    // number from a double, so 1 read as an integer and 1.0 read as a double differ here even
    // where the values compare equal.
    if (a.type() != b.type() || a.toVariant().userType() != b.toVariant().userType() || a != b)
        return false;
    // Arrays are walked element by element so the same check on how numbers are kept reaches every
    // nested value.
    if (a.isArray()) {
        const QJsonArray x = a.toArray(), y = b.toArray();
        if (x.size() != y.size())
            return false;
        for (int i = 0; i < x.size(); ++i) {
            if (!sameValue(x.at(i), y.at(i)))
                return false;
        }
    }
    if (a.isObject()) {
        const QJsonObject x = a.toObject(), y = b.toObject();
        // keys() comes back sorted, so this checks both objects hold the same names; each value is
        // then compared by the recursion below.
        if (x.keys() != y.keys())
            return false;
        for (auto it = x.begin(); it != x.end(); ++it) {
            if (!sameValue(it.value(), y.value(it.key())))
                return false;
        }
        // The written forms, indented and compact, must match too, so any difference in how a
        // value would be printed shows.
        return QJsonDocument(x).toJson() == QJsonDocument(y).toJson()
            && QJsonDocument(x).toJson(QJsonDocument::Compact) == QJsonDocument(y).toJson(QJsonDocument::Compact);
    }
    // Scalars and arrays are settled by the checks above.
    return true;
}

// When the reader reads a text, parseJson() takes it and every value agrees.
void checkAgainstParse(const QByteArray &text, bool *read = nullptr)
{
    HX2JsonReader reader;
    // A text the reader leaves is not compared at all: only what the reader claims to have read
    // must agree with the parse.
    const bool ok = reader.read(text);
    if (read)
        *read = ok;
    if (!ok)
        return;
    QJsonParseError error;
    // The parse must take the text with no error and give an object, since the reader's root is
    // compared as an object.
    const QJsonDocument doc = parseJson(text, &error);
    QCOMPARE(error.error, QJsonParseError::NoError);
    QVERIFY(doc.isObject());
    QVERIFY(sameValue(reader.value(reader.root()), doc.object()));
}

QByteArrayList recordedJson()
{
    QByteArrayList texts;
    // Only files directly in the fixtures directory whose names end in .json; subdirectories are
    // not searched.
    for (const QFileInfo &f : QDir(QStringLiteral(EK_FIXTURES_DIR)).entryInfoList({"*.json"}, QDir::Files))
        texts.append(fileBytes(f.filePath()));
    return texts;
}

} // namespace

class TestJsonReader : public QObject
{
    Q_OBJECT

private slots:
    // The recorded tool outputs and JSON files: the reader reads the tools'
    // answers, and what it reads is what the parse gives.
    void recordedOutputs()
    {
        const QByteArrayList texts = recordedJson();
        // More than 15 texts guards against an empty or wrong fixtures directory letting the loop
        // pass with nothing checked.
        QVERIFY(texts.size() > 15);
        int read = 0;
        for (const QByteArray &text : texts) {
            bool ok = false;
            checkAgainstParse(text, &ok);
            // A failed QCOMPARE in checkAgainstParse returns only from that helper, so the failure
            // is checked here to stop at the first bad text.
            if (QTest::currentTestFailed())
                return;
            read += ok ? 1 : 0;
        }
        // At least half the recorded texts must be read; with 20 texts, 10 must be.
        QVERIFY2(read >= texts.size() / 2, qPrintable(QString("%1 of %2 read").arg(read).arg(texts.size())));
        // These two recorded outputs must be read, whatever the share of the rest.
        QVERIFY(HX2JsonReader().read(fixture("lvm-fullreport-thin-cache.json")));
        QVERIFY(HX2JsonReader().read(fixture("lsblk-flags-full.json")));
    }

    // Plain texts it reads, each agreeing with the parse.
    void plainTexts_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::newRow("empty") << QByteArray("{}");
        QTest::newRow("blanks") << QByteArray(" \t\r\n{ \"a\" :\t1 , \"b\" : [ ] }\n ");
        // Integers of up to 15 digits, negative ones too, are read.
        QTest::newRow("scalars") << QByteArray("{\"n\":null,\"t\":true,\"f\":false,\"z\":0,\"m\":-7,\"big\":123456789012345,\"neg\":-999999999999999}");
        // Every JSON escape, including a surrogate pair and an escaped NUL, is read; only raw
        // bytes of these kinds are left to the parse.
        QTest::newRow("strings") << QByteArray("{\"s\":\"plain\",\"e\":\"\",\"q\":\"a\\\"b\\\\c\\/d\\b\\f\\n\\r\\t\",\"u\":\"\\u0041\\u00e9\\u4e2d\\ud83d\\ude00\\u0000\"}");
        QTest::newRow("nested") << QByteArray("{\"a\":{\"b\":{\"c\":[1,[2,[3,{\"d\":\"x\"}]],{}]}},\"e\":[[],{}]}");
        QTest::newRow("rows of one shape") << QByteArray("{\"r\":[{\"a\":1,\"b\":\"x\"},{\"a\":2,\"b\":\"y\"},{\"a\":3,\"b\":null}]}");
        QTest::newRow("rows of other shapes")
            << QByteArray("{\"r\":[{\"a\":1,\"b\":\"x\"},{\"b\":2,\"a\":\"y\"},{\"a\":{\"b\":{\"a\":1}},\"b\":[{\"a\":1,\"b\":2}]},{\"c\":[]}]}");
        QTest::newRow("same names at other depths") << QByteArray("{\"a\":{\"a\":{\"a\":1}},\"b\":[{\"a\":1},{\"a\":{\"a\":2}}]}");
        // One object around 59 arrays is 60 levels of nesting, which is read; the "deep 65" row
        // below, with 64 arrays, is not.
        QTest::newRow("deep 60") << QByteArray(QByteArray(59, '[').prepend("{\"a\":") + QByteArray(59, ']') + "}");
        QByteArray wide = "{";
        for (int i = 0; i < 300; ++i)
            wide += QString("\"k%1\":%1,").arg(i).toUtf8();
        // chop drops the comma after the last member, k299.
        wide.chop(1);
        QTest::newRow("300 names") << QByteArray(wide + "}");
    }
    void plainTexts()
    {
        QFETCH(QByteArray, text);
        bool read = false;
        checkAgainstParse(text, &read);
        QVERIFY(read);
    }

    // Texts that are not plain, faulty or refused: left to the parse.
    void leftToTheParse_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::newRow("top array") << QByteArray("[1]");
        QTest::newRow("top string") << QByteArray("\"a\"");
        QTest::newRow("nothing") << QByteArray("");
        QTest::newRow("blanks only") << QByteArray("  \n");
        // A name repeated in one object is left to the parse, whether at the top, after objects,
        // deep inside, or after siblings that had the same first names.
        QTest::newRow("repeat at top") << QByteArray("{\"a\":1,\"a\":2}");
        QTest::newRow("repeat of objects") << QByteArray("{\"a\":{\"b\":1},\"a\":2}");
        QTest::newRow("repeat deep") << QByteArray("{\"x\":[{\"y\":{\"z\":{\"a\":[1],\"a\":[3]}}}]}");
        QTest::newRow("repeat after identical siblings")
            << QByteArray("{\"r\":[{\"a\":1,\"b\":2},{\"a\":1,\"b\":2},{\"a\":1,\"a\":2}]}");
        QTest::newRow("repeat after same first names") << QByteArray("{\"r\":[{\"a\":1,\"b\":2},{\"a\":1,\"b\":2,\"a\":3}]}");
        // A name written with an escape is left to the parse even when it spells an ordinary name.
        QTest::newRow("escaped name equal to plain") << QByteArray("{\"a\":1,\"\\u0061\":2}");
        QTest::newRow("escaped name") << QByteArray("{\"\\u0061\":1}");
        // The explicit length keeps the NUL byte in the text; without it the literal would end at
        // the NUL.
        QTest::newRow("NUL raw") << QByteArray("{\"a\":\"x\0y\"}", 11);
        QTest::newRow("NUL in name") << QByteArray("{\"a\0x\":1,\"a\0y\":2}", 18);
        // A raw tab, any non-ASCII byte, invalid UTF-8 or a byte-order mark inside or before the
        // text is left to the parse.
        QTest::newRow("control byte") << QByteArray("{\"a\":\"x\ty\"}");
        QTest::newRow("non-ASCII") << QByteArray("{\"a\":\"\xc3\xa9\"}");
        QTest::newRow("bad UTF-8") << QByteArray("{\"a\":\"\xff\"}");
        QTest::newRow("BOM") << QByteArray("\xef\xbb\xbf{}");
        // Only plain integers are read: fractions, exponents, minus zero, leading zeros and 16
        // digits are all left.
        QTest::newRow("fraction") << QByteArray("{\"a\":1.5}");
        QTest::newRow("exponent") << QByteArray("{\"a\":1e3}");
        QTest::newRow("minus zero") << QByteArray("{\"a\":-0}");
        QTest::newRow("leading zero") << QByteArray("{\"a\":01}");
        QTest::newRow("16 digits") << QByteArray("{\"a\":1234567890123456}");
        // From here the texts are faulty JSON, which the reader must refuse whatever the parse
        // makes of them.
        QTest::newRow("lone minus") << QByteArray("{\"a\":-}");
        QTest::newRow("lax escape") << QByteArray("{\"a\":\"\\q\"}");
        QTest::newRow("lone high surrogate") << QByteArray("{\"a\":\"\\ud800\"}");
        QTest::newRow("lone low surrogate") << QByteArray("{\"a\":\"\\udc00\"}");
        QTest::newRow("short escape") << QByteArray("{\"a\":\"\\u12\"}");
        // 65 levels exceed the depth the reader takes; 2000 levels must be refused as well.
        QTest::newRow("deep 65") << QByteArray(QByteArray(64, '[').prepend("{\"a\":") + QByteArray(64, ']') + "}");
        QTest::newRow("deep 2000") << QByteArray(QByteArray(2000, '[').prepend("{\"a\":") + QByteArray(2000, ']') + "}");
        QTest::newRow("truncated") << QByteArray("{\"a\":[1,2");
        QTest::newRow("truncated string") << QByteArray("{\"a\":\"xyz");
        QTest::newRow("truncated number") << QByteArray("{\"a\":12");
        QTest::newRow("trailing comma") << QByteArray("{\"a\":1,}");
        QTest::newRow("missing colon") << QByteArray("{\"a\" 1}");
        QTest::newRow("garbage after") << QByteArray("{\"a\":1} x");
        QTest::newRow("two documents") << QByteArray("{}{}");
        QTest::newRow("bad literal") << QByteArray("{\"a\":tru}");
        QTest::newRow("single quotes") << QByteArray("{'a':1}");
        QTest::newRow("vertical tab") << QByteArray("{\v\"a\":1}");
    }
    void leftToTheParse()
    {
        QFETCH(QByteArray, text);
        // Only refusal is checked; whether parseJson() takes the text is not.
        QVERIFY(!HX2JsonReader().read(text));
    }

    // The same, cut short at every place and with each byte changed: a
    // text the reader reads is one the parse takes alike.
    void cutAndChanged_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::newRow("lsblk") << fixture("lsblk-partexists-partition.json");
        QTest::newRow("escapes and numbers")
            << QByteArray("{\"a\": [1, -20, {\"b\": \"x\\u00e9\\n\\ud83d\\ude00\"}, true, false, null],\n \"c\": {\"d\": 123456789012345}}");
    }
    void cutAndChanged()
    {
        QFETCH(QByteArray, text);
        // Every prefix, from the empty text up to one byte short, is mostly faulty: the reader
        // must refuse it or agree with the parse.
        for (int n = 0; n < text.size(); ++n) {
            checkAgainstParse(text.left(n));
            if (QTest::currentTestFailed())
                return;
        }
        // 16 bytes, structural signs, parts of numbers and escapes, a space, a control byte and a
        // high byte, each put at every position; a 100-byte text gives 1600 checks.
        const QByteArray bytes("\"\\{}[],:0-.eu \x01\x80");
        for (int i = 0; i < text.size(); ++i) {
            for (char b : bytes) {
                QByteArray changed = text;
                changed[i] = b;
                checkAgainstParse(changed);
                if (QTest::currentTestFailed())
                    return;
            }
        }
    }

    void lookups()
    {
        HX2JsonReader reader;
        QVERIFY(reader.read("{\"a\":[1,\"x\",{\"b\":null}],\"c\":\"d\",\"e\":{}}"));
        // member() looks one name up in an object and gives -1 when the name is not there, as the
        // next lookup shows.
        const HX2JsonReader::Ref a = reader.member(reader.root(), QLatin1String("a"));
        QCOMPARE(reader.kind(a), HX2JsonReader::Array);
        QCOMPARE(reader.member(reader.root(), QLatin1String("zz")), -1);
        // -1 is the missing reference: its kind is Missing and its value undefined, so lookups can
        // be chained without checks.
        QCOMPARE(reader.kind(-1), HX2JsonReader::Missing);
        QVERIFY(reader.value(-1).isUndefined());
        QStringList kinds;
        // first() and next() walk an array's elements in order, ending with -1.
        for (HX2JsonReader::Ref e = reader.first(a); e >= 0; e = reader.next(e))
            kinds.append(QString::number(reader.kind(e)));
        QCOMPARE(kinds, (QStringList{QString::number(HX2JsonReader::Number), QString::number(HX2JsonReader::String),
                                     QString::number(HX2JsonReader::Object)}));
        const QLatin1String names[3] = {QLatin1String("e"), QLatin1String("c"), QLatin1String("q")};
        HX2JsonReader::Ref refs[3];
        // members() looks up several names at once, filling refs in the order of names, with -1
        // for a name that is not there.
        reader.members(reader.root(), names, 3, refs);
        QCOMPARE(reader.kind(refs[0]), HX2JsonReader::Object);
        QCOMPARE(reader.string(refs[1]), QString("d"));
        QCOMPARE(refs[2], -1);
        // An empty object and a string both have no first element, so first() gives -1 for each.
        QCOMPARE(reader.first(reader.member(reader.root(), QLatin1String("e"))), -1);
        QCOMPARE(reader.first(refs[1]), -1);
    }
};

// Runs the test object without a GUI application.
QTEST_GUILESS_MAIN(TestJsonReader)
#include "tst_hx2jsonreader.moc"
