// HX2SessionDb: tokens, values kept as text, the sliding 20-minute expiry
// (on an injected clock), removal, the cabinet form, and set/get/remove
// from several threads at once, where no session may ever see another
// session's values.

#include <QtTest>

#include <QRegularExpression>

#include <atomic>
#include <thread>
#include <vector>

#include "hx2cabinet.h"
#include "hx2sessiondb.h"
#include "tsansuppressions.h"

namespace {

// A clock that runs with the real one, shifted by a number of minutes.
struct ShiftedClock
{
    std::shared_ptr<std::atomic<int>> minutes = std::make_shared<std::atomic<int>>(0);
    std::function<QDateTime()> function() const
    {
        auto shift = minutes;
        return [shift] { return QDateTime::currentDateTime().addSecs(60 * shift->load()); };
    }
};

} // namespace

class TestHX2SessionDb : public QObject
{
    Q_OBJECT

private slots:
    void generateGivesFreshTokens();
    void setCreatesAndAdds();
    void valuesAreText_data();
    void valuesAreText();
    void expiry_data();
    void expiry();
    void setAfterExpiryStartsAfresh();
    void removeAndUnknownTokens();
    void reusedNumbersCarryNoOldValues();
    void cabinet_data();
    void cabinet();
    void database();
    void concurrentSessionsStayApart();
    void boundsRefuseAndStoreNothing_data();
    void boundsRefuseAndStoreNothing();
    void refusedWriteDoesNotRenew_data();
    void refusedWriteDoesNotRenew();
    void totalBound();
};

// A write over a bound stores nothing: not the session, not its other
// values, not a renewal.
void TestHX2SessionDb::boundsRefuseAndStoreNothing_data()
{
    QTest::addColumn<QString>("token");
    QTest::addColumn<QJsonObject>("values");
    QTest::addColumn<bool>("stored");
    QJsonObject many;
    for (int i = 0; i < 64; ++i)
        many.insert(QStringLiteral("k%1").arg(i), i);
    QJsonObject tooMany = many;
    tooMany.insert(QStringLiteral("k64"), 64);
    QTest::newRow("a value of 64 KiB") << "t1" << QJsonObject{{"v", QString(65536, QLatin1Char('a'))}} << true;
    QTest::newRow("a value of 64 KiB and a byte") << "t2" << QJsonObject{{"v", QString(65537, QLatin1Char('a'))}} << false;
    QTest::newRow("in UTF-8 bytes") << "t3" << QJsonObject{{"v", QString(32769, QChar(0x00e9))}} << false;
    QTest::newRow("64 values") << "t4" << many << true;
    QTest::newRow("65 values") << "t5" << tooMany << false;
    QTest::newRow("a name of 256 bytes") << "t6" << QJsonObject{{QString(256, QLatin1Char('n')), 1}} << true;
    QTest::newRow("a name of 257 bytes") << "t7" << QJsonObject{{QString(257, QLatin1Char('n')), 1}} << false;
    QTest::newRow("a token of 256 bytes") << QString(256, QLatin1Char('t')) << QJsonObject{{"v", 1}} << true;
    QTest::newRow("a token of 257 bytes") << QString(257, QLatin1Char('t')) << QJsonObject{{"v", 1}} << false;
}

void TestHX2SessionDb::boundsRefuseAndStoreNothing()
{
    QFETCH(QString, token);
    QFETCH(QJsonObject, values);
    QFETCH(bool, stored);
    HX2SessionDb store;
    QString given = token;
    const QJsonObject result = store.set(given, values);
    QCOMPARE(result.isEmpty(), !stored);
    QCOMPARE(store.get(token).isEmpty(), !stored);

    // A session that holds 64 values takes no 65th, and keeps what it had.
    QString full = QStringLiteral("full");
    QJsonObject many;
    for (int i = 0; i < 64; ++i)
        many.insert(QStringLiteral("k%1").arg(i), QString::number(i));
    QCOMPARE(store.set(full, many), many);
    QVERIFY(store.set(full, QJsonObject{{"extra", "1"}}).isEmpty());
    QCOMPARE(store.get(full), many);
    QCOMPARE(store.set(full, QJsonObject{{"k1", "changed"}}).value("k1").toString(), QStringLiteral("changed"));
}

// A session with 64 values, written again a second later: a write that a
// bound refuses does not renew it, an accepted one does.  Measured from the
// first write's second, the session has expired unless it was renewed.
void TestHX2SessionDb::refusedWriteDoesNotRenew_data()
{
    QTest::addColumn<QJsonObject>("write");
    QTest::addColumn<bool>("renewed");
    QTest::newRow("accepted") << QJsonObject{{"k1", "changed"}} << true;
    QTest::newRow("a 65th value") << QJsonObject{{"extra", "1"}} << false;
    QTest::newRow("a value over 64 KiB") << QJsonObject{{"k1", QString(65537, QLatin1Char('a'))}} << false;
}

void TestHX2SessionDb::refusedWriteDoesNotRenew()
{
    QFETCH(QJsonObject, write);
    QFETCH(bool, renewed);
    HX2SessionDb store;
    QString token;
    QJsonObject many;
    for (int i = 0; i < 64; ++i)
        many.insert(QStringLiteral("k%1").arg(i), QString::number(i));
    QCOMPARE(store.set(token, many), many);
    const qint64 written = QDateTime::currentSecsSinceEpoch();
    QTRY_VERIFY(QDateTime::currentSecsSinceEpoch() > written);
    QCOMPARE(store.set(token, write).isEmpty(), !renewed);
    const QDateTime expiresFrom = QDateTime::fromSecsSinceEpoch(written).addMSecs(HX2SessionDb::Expire);
    store.setClock([expiresFrom] { return expiresFrom; });
    QCOMPARE(store.get(token).isEmpty(), !renewed);
}

// All sessions together hold at most 16 MiB: past it a write is refused
// (a new session as well as a bigger value), one that makes room or fits is
// taken, and expired or removed sessions give their room back.
void TestHX2SessionDb::totalBound()
{
    HX2SessionDb store;
    ShiftedClock clock;
    store.setClock(clock.function());
    const QString value(60 * 1024, QLatin1Char('v'));
    int accepted = 0;
    for (int i = 0; i < 400; ++i) {
        QString token = QStringLiteral("s%1").arg(i);
        if (!store.set(token, QJsonObject{{"v", value}}).isEmpty())
            ++accepted;
    }
    qInfo("%d sessions of 60 KiB taken", accepted);
    QVERIFY2(accepted > 200 && accepted * 60 <= 16 * 1024, qPrintable(QString::number(accepted)));
    QString last = QStringLiteral("s%1").arg(accepted - 1);
    QString next = QStringLiteral("s%1").arg(accepted);
    QVERIFY(store.get(next).isEmpty());
    // A smaller value in place of a bigger one fits; a bigger one does not.
    QVERIFY(!store.set(last, QJsonObject{{"v", "small"}}).isEmpty());
    QVERIFY(store.set(last, QJsonObject{{"v", value + value}}).isEmpty());
    QCOMPARE(store.get(last).value("v").toString(), QStringLiteral("small"));
    // Removed sessions give their room back.
    store.remove(QStringLiteral("s0"));
    store.remove(QStringLiteral("s1"));
    QVERIFY(!store.set(next, QJsonObject{{"v", value}}).isEmpty());
    // So do expired ones, all at once.
    clock.minutes->store(21);
    QString fresh = QStringLiteral("fresh");
    QVERIFY(!store.set(fresh, QJsonObject{{"v", value}}).isEmpty());
    for (int i = 0; i < accepted - 5; ++i) {
        QString token = QStringLiteral("again%1").arg(i);
        QVERIFY2(!store.set(token, QJsonObject{{"v", value}}).isEmpty(), qPrintable(token));
    }
}

void TestHX2SessionDb::generateGivesFreshTokens()
{
    HX2SessionDb store;
    const QRegularExpression alnum(QStringLiteral("^[0-9A-Za-z]{20,}$"));
    QSet<QString> seen;
    for (int i = 0; i < 200; ++i) {
        const QString token = store.generate();
        QVERIFY2(alnum.match(token).hasMatch(), qPrintable(token));
        seen.insert(token);
    }
    QCOMPARE(seen.size(), 200);
}

void TestHX2SessionDb::setCreatesAndAdds()
{
    HX2SessionDb store;
    for (const QString &blank : {QString(), QStringLiteral("   ")}) {
        QString token = blank;
        QCOMPARE(store.set(token, QJsonObject{{"logined", "1"}}), (QJsonObject{{"logined", "1"}}));
        QVERIFY(QRegularExpression(QStringLiteral("^[0-9A-Za-z]+$")).match(token).hasMatch());
        QCOMPARE(store.set(token, QJsonObject{{"uid", "1000"}}), (QJsonObject{{"logined", "1"}, {"uid", "1000"}}));
        QCOMPARE(store.set(token, QJsonObject{{"logined", "0"}}), (QJsonObject{{"logined", "0"}, {"uid", "1000"}}));
        QCOMPARE(store.get(token), (QJsonObject{{"logined", "0"}, {"uid", "1000"}}));
    }
    // A given token is used as it is, blanks included.
    QString token = QStringLiteral(" abc ");
    store.set(token, QJsonObject{{"k", "v"}});
    QCOMPARE(token, QStringLiteral(" abc "));
    QCOMPARE(store.get(QStringLiteral(" abc ")), (QJsonObject{{"k", "v"}}));
    QCOMPARE(store.get(QStringLiteral("abc")), QJsonObject());
    // An empty write still makes the session: a later write adds to it,
    // and a further empty write answers its values and keeps them.
    QString empty = QStringLiteral("empty-session");
    QCOMPARE(store.set(empty, QJsonObject()), QJsonObject());
    QCOMPARE(store.set(empty, QJsonObject{{"k", "v"}}), (QJsonObject{{"k", "v"}}));
    QCOMPARE(store.set(empty, QJsonObject()), (QJsonObject{{"k", "v"}}));
    QCOMPARE(store.get(empty), (QJsonObject{{"k", "v"}}));
    // And it renews the session.  Both sessions are written within the
    // second `written` falls in; the empty write comes a second later.
    // Measured from that second, a session only written then has expired,
    // and one that the empty write renewed has not.
    QString other;
    store.set(other, QJsonObject{{"o", "1"}});
    store.set(empty, QJsonObject{{"k", "v"}});
    const qint64 written = QDateTime::currentSecsSinceEpoch();
    QTRY_VERIFY(QDateTime::currentSecsSinceEpoch() > written);
    QCOMPARE(store.set(empty, QJsonObject()), (QJsonObject{{"k", "v"}}));
    const QDateTime expiresFrom = QDateTime::fromSecsSinceEpoch(written).addMSecs(HX2SessionDb::Expire);
    store.setClock([expiresFrom] { return expiresFrom; });
    QCOMPARE(store.get(other), QJsonObject());
    QCOMPARE(store.get(empty), (QJsonObject{{"k", "v"}}));
}

// What set() answers and get() reads back for a value of each JSON type.
void TestHX2SessionDb::valuesAreText_data()
{
    QTest::addColumn<QJsonValue>("value");
    QTest::addColumn<QJsonValue>("afterSet");
    QTest::addColumn<QJsonValue>("afterGet");
    const QJsonValue missing(QJsonValue::Undefined);
    QTest::newRow("string") << QJsonValue("x") << QJsonValue("x") << QJsonValue("x");
    QTest::newRow("integer") << QJsonValue(5) << QJsonValue("5") << QJsonValue("5");
    QTest::newRow("real") << QJsonValue(2.5) << QJsonValue("2.5") << QJsonValue("2.5");
    QTest::newRow("true") << QJsonValue(true) << QJsonValue("") << missing;
    QTest::newRow("null") << QJsonValue(QJsonValue::Null) << QJsonValue("") << missing;
    QTest::newRow("object") << QJsonValue(QJsonObject{{"a", 1}}) << QJsonValue("") << missing;
}

void TestHX2SessionDb::valuesAreText()
{
    QFETCH(QJsonValue, value);
    QFETCH(QJsonValue, afterSet);
    QFETCH(QJsonValue, afterGet);
    HX2SessionDb store;
    QString token;
    const QJsonObject set = store.set(token, QJsonObject{{"v", value}, {"other", "o"}});
    QCOMPARE(set.value("v"), afterSet);
    QCOMPARE(set.value("other"), QJsonValue("o"));
    const QJsonObject get = store.get(token);
    QCOMPARE(get.value("v"), afterGet);
    QCOMPARE(get.value("other"), QJsonValue("o"));
}

// A session written at minute 0 and read at the given minutes: only writes
// renew it.
void TestHX2SessionDb::expiry_data()
{
    QTest::addColumn<QList<int>>("reads");
    QTest::addColumn<QList<bool>>("live");
    QTest::newRow("19 minutes") << QList<int>{19} << QList<bool>{true};
    QTest::newRow("21 minutes") << QList<int>{21} << QList<bool>{false};
    QTest::newRow("a read does not renew") << QList<int>{10, 19, 21} << QList<bool>{true, true, false};
}

void TestHX2SessionDb::expiry()
{
    QFETCH(QList<int>, reads);
    QFETCH(QList<bool>, live);
    HX2SessionDb store;
    ShiftedClock clock;
    store.setClock(clock.function());
    QString token;
    store.set(token, QJsonObject{{"logined", "1"}});
    for (int i = 0; i < reads.size(); ++i) {
        clock.minutes->store(reads[i]);
        QCOMPARE(store.get(token).isEmpty(), !live[i]);
    }
}

void TestHX2SessionDb::setAfterExpiryStartsAfresh()
{
    HX2SessionDb store;
    ShiftedClock clock;
    store.setClock(clock.function());
    QString token;
    QString other;
    store.set(token, QJsonObject{{"a", "1"}});
    store.set(other, QJsonObject{{"b", "2"}});
    clock.minutes->store(21);
    // The old values are gone with the expired session; the token goes on.
    QCOMPARE(store.set(token, QJsonObject{{"c", "3"}}), (QJsonObject{{"c", "3"}}));
    // The write of one session cleared the other expired one.
    clock.minutes->store(0);
    QCOMPARE(store.get(other), QJsonObject());
    QCOMPARE(store.get(token), (QJsonObject{{"c", "3"}}));
}

void TestHX2SessionDb::removeAndUnknownTokens()
{
    HX2SessionDb store;
    QString token;
    QString kept;
    store.set(token, QJsonObject{{"a", "1"}});
    store.set(kept, QJsonObject{{"k", "1"}});
    store.remove(QStringLiteral("unknown"));
    QCOMPARE(store.get(token), (QJsonObject{{"a", "1"}}));
    store.remove(token);
    QCOMPARE(store.get(token), QJsonObject());
    QCOMPARE(store.get(kept), (QJsonObject{{"k", "1"}}));
    QCOMPARE(store.get(QStringLiteral("unknown")), QJsonObject());
    QCOMPARE(store.get(QString()), QJsonObject());
}

// Session numbers are reused once the newest session is gone; the new
// session must start empty.
void TestHX2SessionDb::reusedNumbersCarryNoOldValues()
{
    HX2SessionDb store;
    QString a;
    QString b;
    store.set(a, QJsonObject{{"a", "1"}});
    store.set(b, QJsonObject{{"secret", "b"}, {"logined", "1"}});
    store.remove(b);
    QString c;
    QCOMPARE(store.set(c, QJsonObject{{"c", "1"}}), (QJsonObject{{"c", "1"}}));
    QCOMPARE(store.get(c), (QJsonObject{{"c", "1"}}));
    QCOMPARE(store.get(a), (QJsonObject{{"a", "1"}}));
}

void TestHX2SessionDb::cabinet_data()
{
    QTest::addColumn<QJsonValue>("protocol");
    QTest::addColumn<QJsonValue>("sessions");
    QTest::addColumn<bool>("withToken");
    QTest::addColumn<QJsonObject>("expected");
    const QJsonObject stored{{"logined", "1"}};
    const QJsonObject pushed{{"uid", "7"}};
    const QJsonValue none(QJsonValue::Undefined);
    QTest::newRow("http with token") << QJsonValue(4) << none << true << stored;
    QTest::newRow("http without token") << QJsonValue(4) << none << false << QJsonObject();
    QTest::newRow("websocket sessions") << QJsonValue(8) << QJsonValue(pushed) << true << pushed;
    QTest::newRow("websocket no object") << QJsonValue(8) << QJsonValue("x") << true << QJsonObject();
    QTest::newRow("websocket none") << QJsonValue(8) << none << true << QJsonObject();
    QTest::newRow("local socket") << QJsonValue(128) << QJsonValue(pushed) << true << QJsonObject();
    QTest::newRow("tcp") << QJsonValue(2) << none << true << QJsonObject();
    QTest::newRow("no protocol") << none << none << true << QJsonObject();
}

void TestHX2SessionDb::cabinet()
{
    QFETCH(QJsonValue, protocol);
    QFETCH(QJsonValue, sessions);
    QFETCH(bool, withToken);
    QFETCH(QJsonObject, expected);
    HX2SessionDb store;
    QString token;
    store.set(token, QJsonObject{{"logined", "1"}});
    HX2Cabinet cabinet;
    if (!protocol.isUndefined())
        cabinet.insert(QStringLiteral("protocol"), protocol);
    if (!sessions.isUndefined())
        cabinet.insert(QStringLiteral("sessions"), sessions);
    QCOMPARE(store.get(&cabinet, withToken ? token : QString()), expected);
    QCOMPARE(store.get(nullptr, token), QJsonObject());
}

void TestHX2SessionDb::database()
{
    HX2SessionDb store;
    QCOMPARE(store.database(), QString());
}

// Writers, readers and removers on several threads: each thread's session
// holds only what that thread wrote.
void TestHX2SessionDb::concurrentSessionsStayApart()
{
    HX2SessionDb store;
    constexpr int Threads = 4;
    constexpr int Rounds = 60;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t) {
        threads.emplace_back([&, t] {
            const QString owner = QString::number(t);
            for (int i = 0; i < Rounds; ++i) {
                QString token;
                const QJsonObject wrote{{"owner", owner}, {"round", i}};
                const QJsonObject expected{{"owner", owner}, {"round", QString::number(i)}};
                if (store.set(token, wrote) != expected || store.get(token) != expected)
                    ++failures;
                if (store.set(token, QJsonObject{{"more", owner}}).value("owner") != QJsonValue(owner))
                    ++failures;
                if (i % 2 == 0) {
                    // As the clear command does: removal on a thread of its own.
                    std::thread remover([&store, token] { store.remove(token); });
                    remover.join();
                    if (!store.get(token).isEmpty())
                        ++failures;
                }
            }
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    QCOMPARE(failures.load(), 0);
}

QTEST_GUILESS_MAIN(TestHX2SessionDb)
#include "tst_hx2sessiondb.moc"
