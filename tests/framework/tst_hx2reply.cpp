// HX2Reply: what each way of answering writes into a reply that holds the
// local channel's preset, and a null reply left alone.
#include "hx2codes.h"
#include "hx2error.h"
#include "hx2reply.h"

#include <QJsonArray>
#include <QtTest>

#include <functional>

// Checks what each HX2Reply helper writes into a reply object, through one data-driven test. Each
// row carries a lambda that calls one helper on a QJsonObject pointer, plus the whole object
// expected afterwards. writes() starts every reply with only an err of 9972, runs the lambda,
// compares the full object, then runs the same lambda on a null pointer. Declaring the
// std::function as a metatype is what lets QTest carry it in a data column.
Q_DECLARE_METATYPE(std::function<void(QJsonObject *)>)

namespace {

using Write = std::function<void(QJsonObject *)>;

// Passes the message as the argument of a "%s" format rather than as the format itself, so the
// text reaches the error unchanged.
HX2Error error(int code, const char *message)
{
    HX2Error e;
    e.setError(code, "%s", message);
    return e;
}

} // namespace

class TestHx2Reply : public QObject
{
    Q_OBJECT
private slots:
    void writes_data()
    {
        QTest::addColumn<Write>("write");
        QTest::addColumn<QJsonObject>("expected");
        // Captured by value into the lambdas that need it, so every row compares against the same
        // object.
        const QJsonObject results{{"dev", "/dev/md0"}};
        QTest::newRow("ok") << Write([](QJsonObject *r) { HX2Reply::ok(r); }) << QJsonObject{{"err", 0}};
        QTest::newRow("ok with results") << Write([results](QJsonObject *r) { HX2Reply::ok(r, results); })
                                         << QJsonObject{{"err", 0}, {"results", results}};
        // A null QJsonValue still yields a results member holding null; it is not treated as "no
        // results".
        QTest::newRow("ok with null results") << Write([](QJsonObject *r) { HX2Reply::ok(r, QJsonValue()); })
                                              << QJsonObject{{"err", 0}, {"results", QJsonValue()}};
        QTest::newRow("code alone") << Write([](QJsonObject *r) { HX2Reply::code(r, HX2Codes::Busy); })
                                    << QJsonObject{{"err", 9992}};
        QTest::newRow("code, message, results")
            << Write([](QJsonObject *r) { HX2Reply::code(r, 9887, "no such", QJsonArray{1}); })
            << QJsonObject{{"err", 9887}, {"errmsg", "no such"}, {"results", QJsonArray{1}}};
        QTest::newRow("success with a message") << Write([](QJsonObject *r) { HX2Reply::code(r, 0, "switched"); })
                                                << QJsonObject{{"err", 0}, {"errmsg", "switched"}};
        // An empty message passed to code() writes no errmsg member at all.
        QTest::newRow("an empty message is none") << Write([](QJsonObject *r) { HX2Reply::code(r, 9893, QString("")); })
                                                  << QJsonObject{{"err", 9893}};
        // message() called on its own writes errmsg even for a null QString, as an empty string,
        // unlike the empty-message case of code() just above.
        QTest::newRow("a tool's words, even none") << Write([](QJsonObject *r) {
            HX2Reply::code(r, 9893);
            HX2Reply::message(r, QString());
        }) << QJsonObject{{"err", 9893}, {"errmsg", ""}};
        QTest::newRow("error") << Write([](QJsonObject *r) { HX2Reply::error(r, error(9994, "gone")); })
                               << QJsonObject{{"err", 9994}, {"errmsg", "gone"}};
        // A default HX2Error writes err 0 and no errmsg.
        QTest::newRow("error without message") << Write([](QJsonObject *r) { HX2Reply::error(r, HX2Error()); })
                                               << QJsonObject{{"err", 0}};
        // The success code is written as 10000 and its message "x" is dropped.
        QTest::newRow("success code keeps no message") << Write([](QJsonObject *r) { HX2Reply::error(r, error(HX2Codes::OkQuiet, "x")); })
                                                       << QJsonObject{{"err", 10000}};
        QTest::newRow("result without error") << Write([results](QJsonObject *r) { HX2Reply::result(r, results, HX2Error()); })
                                              << QJsonObject{{"err", 0}, {"results", results}};
        // When the error is set, its code and message are written and the results are left out.
        QTest::newRow("result with error") << Write([results](QJsonObject *r) {
            HX2Reply::result(r, results, error(9999, "lsblk failed"));
        }) << QJsonObject{{"err", 9999}, {"errmsg", "lsblk failed"}};
        // A null reason writes no errmsg, so only the usage appears, under the name "usages".
        QTest::newRow("usage") << Write([](QJsonObject *r) { HX2Reply::badParameter(r, QString(), "(token)"); })
                               << QJsonObject{{"err", 9995}, {"usages", "(token)"}};
        QTest::newRow("bad parameter alone") << Write([](QJsonObject *r) { HX2Reply::badParameter(r); })
                                             << QJsonObject{{"err", 9995}};
        QTest::newRow("bad parameter with its reason")
            << Write([](QJsonObject *r) { HX2Reply::badParameter(r, "请指定卷组名(name)"); })
            << QJsonObject{{"err", 9995}, {"errmsg", "请指定卷组名(name)"}};
        QTest::newRow("bad parameter, reason and usage")
            << Write([](QJsonObject *r) { HX2Reply::badParameter(r, "too long", "(token, values)"); })
            << QJsonObject{{"err", 9995}, {"errmsg", "too long"}, {"usages", "(token, values)"}};
    }
    void writes()
    {
        QFETCH(Write, write);
        QFETCH(QJsonObject, expected);
        // The starting err of 9972 matches no expected row, so every passing row shows that the
        // helper overwrote err instead of keeping the old value.
        QJsonObject reply{{"err", 9972}};
        write(&reply);
        QCOMPARE(reply, expected);
        // A null reply must be ignored; the row passes as long as this call returns.
        write(nullptr);
    }
};

QTEST_GUILESS_MAIN(TestHx2Reply)
#include "tst_hx2reply.moc"
