// HX2Params: a command's parameter read as text, or only as a string.
#include "hx2params.h"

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
};

QTEST_GUILESS_MAIN(TestHx2Params)
#include "tst_hx2params.moc"
