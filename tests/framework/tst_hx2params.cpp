// HX2Params: a command's parameter read as text, or only as a string, and
// a string's length in UTF-8, learnt without taking it out.
#include "hx2params.h"

#include <QJsonDocument>
#include <QtTest>

class TestHx2Params : public QObject
{
    Q_OBJECT
private slots:
    void paramsAsText_data()
    {
        QTest::addColumn<QJsonValue>("value");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("string");
        QTest::newRow("blanks around") << QJsonValue("  vg1 \t") << "vg1" << "vg1";
        QTest::newRow("a number") << QJsonValue(5) << "5" << "";
        QTest::newRow("a bool") << QJsonValue(true) << "" << "";
        QTest::newRow("missing") << QJsonValue(QJsonValue::Undefined) << "" << "";
    }
    void paramsAsText()
    {
        QFETCH(QJsonValue, value);
        QFETCH(QString, text);
        QFETCH(QString, string);
        QJsonObject params;
        if (!value.isUndefined())
            params.insert("name", value);
        QCOMPARE(HX2Params::text(params, "name"), text);
        QCOMPARE(HX2Params::string(params, "name"), string);
    }

    void utf8Size_data()
    {
        QTest::addColumn<QJsonValue>("value");
        QTest::addColumn<qint64>("size");
        // Lengths on each side of where the CBOR head of a text grows.
        for (int n : {0, 23, 24, 255, 256, 65535, 65536, 3 << 20})
            QTest::addRow("%d ASCII bytes", n) << QJsonValue(QString(n, QLatin1Char('a'))) << qint64(n);
        QTest::newRow("two-byte characters") << QJsonValue(QString(300, QChar(0xe9))) << qint64(600);
        QTest::newRow("a number") << QJsonValue(5) << qint64(-1);
        QTest::newRow("an object") << QJsonValue(QJsonObject{{"a", "b"}}) << qint64(-1);
        QTest::newRow("missing") << QJsonValue(QJsonValue::Undefined) << qint64(-1);
    }
    void utf8Size()
    {
        QFETCH(QJsonValue, value);
        QFETCH(qint64, size);
        QJsonObject params{{"other", "x"}};
        if (!value.isUndefined())
            params.insert("name", value);
        QCOMPARE(HX2Params::utf8Size(params, "name"), size);
        // So too in a parsed command, where a long ASCII text is kept as it
        // came.
        const QJsonObject parsed = QJsonDocument::fromJson(QJsonDocument(params).toJson()).object();
        QCOMPARE(HX2Params::utf8Size(parsed, "name"), size);
    }
};

QTEST_GUILESS_MAIN(TestHx2Params)
#include "tst_hx2params.moc"
