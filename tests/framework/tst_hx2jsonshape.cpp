// A JSON object made from a fixed list of names: the same object as
// QJsonObject's own list constructor makes of the same names and values.
#include "hx2jsonshape.h"

#include <QJsonArray>
#include <QtTest>

using Pairs = QList<QPair<QString, QJsonValue>>;
// Registers the pair list as a metatype so that QTest can carry it in the "pairs" data column.
Q_DECLARE_METATYPE(Pairs)

class TestHx2JsonShape : public QObject
{
    Q_OBJECT
private slots:
    void sameAsInserts_data();
    void sameAsInserts();
    void fieldByField();
};

void TestHx2JsonShape::sameAsInserts_data()
{
    QTest::addColumn<Pairs>("pairs");
    QTest::newRow("kinds") << Pairs{{"s", "text"}, {"n", 1.5}, {"i", 7}, {"b", true}, {"z", QJsonValue()},
                                    {"a", QJsonArray{1, "x"}}, {"o", QJsonObject{{"k", "v"}}}};
    QTest::newRow("names out of order") << Pairs{{"zeta", 1}, {"alpha", 2}, {"mid", 3}};
    QTest::newRow("undefined leaves out") << Pairs{{"a", 1}, {"b", QJsonValue(QJsonValue::Undefined)}, {"c", 3}};
    QTest::newRow("all undefined") << Pairs{{"a", QJsonValue(QJsonValue::Undefined)}, {"b", QJsonValue(QJsonValue::Undefined)}};
    // The expected object comes from QJsonObject::insert, where the last value wins, so this row
    // expects {"a": 3, "b": 2}.
    QTest::newRow("repeated, later counts") << Pairs{{"a", 1}, {"b", 2}, {"a", 3}};
    // Inserting an Undefined value removes the key, so a later Undefined erases the earlier "a"
    // and the expected object is empty.
    QTest::newRow("repeated, later undefined") << Pairs{{"a", 1}, {"a", QJsonValue(QJsonValue::Undefined)}};
    QTest::newRow("repeated, earlier undefined") << Pairs{{"a", QJsonValue(QJsonValue::Undefined)}, {"a", 1}};
    QTest::newRow("non-ASCII names") << Pairs{{"名称", "值"}, {"é", 1}};
    QTest::newRow("none") << Pairs{};
}

void TestHx2JsonShape::sameAsInserts()
{
    QFETCH(Pairs, pairs);
    QStringList names;
    QVector<QJsonValue> values;
    QJsonObject expected;
    for (const auto &p : pairs) {
        names << p.first;
        values << p.second;
        expected.insert(p.first, p.second);
    }
    const HX2JsonShape shape(names);
    // size() must equal the count of names as passed, so duplicate and undefined-valued names
    // still count.
    QCOMPARE(shape.size(), names.size());
    for (int pass = 0; pass < 2; ++pass) // the shape itself is left as it was
        QCOMPARE(shape.make(values.constData(), values.size()), expected);
}

void TestHx2JsonShape::fieldByField()
{
    const HX2JsonShape shape({"dev", "size", "model"});
    // object() starts with every name set to null; set() fills one field by its index in the name
    // list, and the rest stay null.
    QJsonObject a = shape.object();
    shape.set(a, 0, "/dev/sda");
    shape.set(a, 2, "ST8000");
    QJsonObject b = shape.object();
    shape.set(b, 1, 42);
    QCOMPARE(a, (QJsonObject{{"dev", "/dev/sda"}, {"size", QJsonValue()}, {"model", "ST8000"}}));
    QCOMPARE(b, (QJsonObject{{"dev", QJsonValue()}, {"size", 42}, {"model", QJsonValue()}}));
    // make() also takes an initializer list, with values in the same order as the names.
    QCOMPARE(shape.make({"/dev/sdb", 1, "m"}), (QJsonObject{{"dev", "/dev/sdb"}, {"size", 1}, {"model", "m"}}));
}

QTEST_GUILESS_MAIN(TestHx2JsonShape)
#include "tst_hx2jsonshape.moc"
