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
#include "hx2error.h"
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
    void peersShareTheStore();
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

// All sessions together hold at most 16 MiB: past it a new session, or a
// bigger one, takes the room of the least recently written sessions (never
// its own), and removed or expired sessions give their room back.
void TestHX2SessionDb::totalBound()
{
    HX2SessionDb store;
    ShiftedClock clock;
    store.setClock(clock.function());
    const QString value(60 * 1024, QLatin1Char('v'));
    // Names of one length: every session holds the same.
    const auto name = [](int i) { return QStringLiteral("s%1").arg(i, 3, 10, QLatin1Char('0')); };
    const auto live = [&](int i) { return !store.get(name(i)).isEmpty(); };
    for (int i = 0; i < 400; ++i) {
        QString token = name(i);
        QVERIFY2(!store.set(token, QJsonObject{{"v", value}}).isEmpty(), qPrintable(token));
        QVERIFY2(store.held() <= HX2SessionDb::MaxTotalBytes, qPrintable(QString::number(store.held())));
    }
    int kept = 0;
    while (kept < 400 && live(399 - kept))
        ++kept;
    qInfo("%d sessions of 60 KiB kept", kept);
    QVERIFY2(kept > 200 && kept * 60 <= 16 * 1024, qPrintable(QString::number(kept)));
    // The ones written first went.
    for (int i = 0; i < 400 - kept; ++i)
        QVERIFY2(!live(i), qPrintable(name(i)));

    // A write renews a session's place: the oldest kept one, written again,
    // stays when the next new session comes; the one after it goes.
    const int oldest = 400 - kept;
    QString renewed = name(oldest);
    QVERIFY(!store.set(renewed, QJsonObject{{"v", value}}).isEmpty());
    QString next = name(400);
    QVERIFY(!store.set(next, QJsonObject{{"v", value}}).isEmpty());
    QVERIFY(live(oldest));
    QVERIFY(!live(oldest + 1));
    QVERIFY(live(oldest + 2));

    // A session that grows takes others' room, the least recently written
    // first, never its own values.
    QString grown = name(oldest);
    const QJsonObject big{{"v", value}, {"x", value}, {"y", value}};
    QCOMPARE(store.set(grown, big).size(), 3);
    QCOMPARE(store.get(grown).value("y").toString(), value);
    QVERIFY(!live(oldest + 2));
    QVERIFY(live(399));
    QVERIFY(store.held() <= HX2SessionDb::MaxTotalBytes);

    // Removed sessions give their room back: a new session displaces none.
    int first = oldest + 1;
    while (!live(first))
        ++first;
    store.remove(name(399));
    store.remove(name(398));
    QString fresh = name(401);
    QVERIFY(!store.set(fresh, QJsonObject{{"v", value}}).isEmpty());
    QVERIFY(live(first));
    // So do expired ones, all at once: the store then holds the one
    // written since.
    const qint64 one = store.held() / (kept - 1);
    clock.minutes->store(21);
    QString later = name(402);
    QVERIFY(!store.set(later, QJsonObject{{"v", value}}).isEmpty());
    QVERIFY2(store.held() < 2 * one, qPrintable(QString::number(store.held())));
}

// Peers (uids) share the store: one that fills it makes room only from its
// own sessions, so another's new sessions are taken and kept; and once that
// one holds the most, its own oldest give way.  Two peers that both write
// on end with shares about equal.
void TestHX2SessionDb::peersShareTheStore()
{
    HX2SessionDb store;
    const QString value(60 * 1024, QLatin1Char('v'));
    const qint64 a = 1000;
    const qint64 b = 1001;
    // Names of one length: every session holds the same.
    const auto name = [](char prefix, int i) {
        return QLatin1Char(prefix) + QStringLiteral("%1").arg(i, 3, 10, QLatin1Char('0'));
    };
    const auto write = [&](const QString &token, qint64 peer) {
        QString t = token;
        HX2Error error;
        const bool stored = !store.set(t, QJsonObject{{"v", value}}, &error, peer).isEmpty();
        if (!stored)
            qWarning("%s refused: %d %s", qPrintable(token), error.errcode(), qPrintable(error.errmsg()));
        return stored;
    };
    const auto live = [&](char prefix, int i) { return !store.get(name(prefix, i)).isEmpty(); };
    QVERIFY(write(name('a', 0), a));
    const qint64 one = store.held();
    for (int i = 1; i < 280; ++i)
        QVERIFY(write(name('a', i), a));
    QVERIFY(store.held() > HX2SessionDb::MaxTotalBytes - one);

    // The other peer's sessions are taken, and stay while the first writes
    // on.
    QVERIFY(write(name('b', 0), b));
    QVERIFY(write(name('b', 1), b));
    for (int i = 280; i < 560; ++i)
        QVERIFY(write(name('a', i), a));
    QVERIFY(live('b', 0) && live('b', 1));
    QCOMPARE(store.heldBy(b), 2 * one);

    // The second writes on: the first's sessions make room until the second
    // holds the most, then the second's own oldest do.
    for (int i = 2; i < 150; ++i)
        QVERIFY(write(name('b', i), b));
    qInfo("sessions of %lld bytes: peer a holds %lld, peer b %lld", one, store.heldBy(a), store.heldBy(b));
    QVERIFY(store.held() <= HX2SessionDb::MaxTotalBytes);
    QCOMPARE(store.heldBy(a), store.heldBy(b));
    QVERIFY(!live('b', 0));
    QVERIFY(live('b', 149));
    QVERIFY(live('a', 559));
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
