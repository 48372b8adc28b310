// The frame codec of the local channel.
#include "hx2rpcpacket.h"

#include <QtEndian>
#include <QtTest>

namespace {

QByteArray header(quint32 n, quint32 m)
{
    QByteArray h = PACKET_MARK + QByteArray("\x01\x01", 2);
    uchar b[4];
    qToLittleEndian(n, b);
    h.append(reinterpret_cast<char *>(b), 4);
    qToLittleEndian(m, b);
    h.append(reinterpret_cast<char *>(b), 4);
    return h + QByteArray("\xFF\xFF\xFF", 3);
}

} // namespace

class TestHx2RpcPacket : public QObject
{
    Q_OBJECT
private slots:
    void layoutIsByteExact();
    void keepAlive();
    void emptyObjectWithAttachmentIsKeepAlive();
    void splitAtEveryByte();
    void twoFramesAndAttachment();
    void results_data();
    void results();
    void consumedByOffset();
};

void TestHx2RpcPacket::layoutIsByteExact()
{
    HX2RpcPacket p(QJsonObject{{"cmd", "x"}});
    p.attachment = "AB";
    const QByteArray json = R"({"cmd":"x"})";
    QCOMPARE(p.toDatagram(), header(json.size(), 2) + json + "AB");
}

void TestHx2RpcPacket::keepAlive()
{
    QCOMPARE(PACKET_KEEPALIVE, QByteArray("\x00kA\x00", 4).replace('A', 'a'));
    QByteArray buffer = PACKET_KEEPALIVE + "rest";
    HX2RpcPacket p(QJsonObject{{"old", 1}});
    QCOMPARE(p.fromDatagram(buffer), int(HX2RpcPacket::KeepAlive));
    QVERIFY(p.isKeepAlive());
    QCOMPARE(buffer, QByteArray("rest"));
}

void TestHx2RpcPacket::emptyObjectWithAttachmentIsKeepAlive()
{
    HX2RpcPacket p;
    p.attachment = "data";
    QCOMPARE(p.toDatagram(), PACKET_KEEPALIVE);
}

void TestHx2RpcPacket::splitAtEveryByte()
{
    HX2RpcPacket out(QJsonObject{{"cmd", "disk_allist"}, {"params", QJsonObject{{"ü", 1}}}});
    out.attachment = QByteArray("\x00\x01\x02", 3);
    const QByteArray frame = out.toDatagram();
    for (int cut = 0; cut < frame.size(); ++cut) {
        QByteArray buffer = frame.left(cut);
        HX2RpcPacket in;
        QCOMPARE(in.fromDatagram(buffer), int(HX2RpcPacket::Incomplete));
        QCOMPARE(buffer.size(), cut);
        buffer.append(frame.mid(cut));
        QCOMPARE(in.fromDatagram(buffer), int(HX2RpcPacket::DataFrame));
        QCOMPARE(in.json, out.json);
        QCOMPARE(in.attachment, out.attachment);
        QVERIFY(buffer.isEmpty());
    }
}

void TestHx2RpcPacket::twoFramesAndAttachment()
{
    HX2RpcPacket a(QJsonObject{{"cmd", "a"}});
    HX2RpcPacket b(QJsonObject{{"cmd", "b"}});
    b.attachment = "xyz";
    QByteArray buffer = a.toDatagram() + PACKET_KEEPALIVE + b.toDatagram();
    HX2RpcPacket in;
    QCOMPARE(in.fromDatagram(buffer), 0);
    QCOMPARE(in.json.value("cmd").toString(), QStringLiteral("a"));
    QVERIFY(in.attachment.isEmpty());
    QCOMPARE(in.fromDatagram(buffer), 1);
    QCOMPARE(in.fromDatagram(buffer), 0);
    QCOMPARE(in.json.value("cmd").toString(), QStringLiteral("b"));
    QCOMPARE(in.attachment, QByteArray("xyz"));
    QCOMPARE(in.fromDatagram(buffer), 2);
}

void TestHx2RpcPacket::results_data()
{
    QTest::addColumn<QByteArray>("buffer");
    QTest::addColumn<int>("result");
    QTest::addColumn<int>("left");  // bytes left in the buffer
    QTest::addColumn<int>("members");  // of the JSON object taken
    QTest::newRow("three bytes of garbage wait") << QByteArray("abc") << 2 << 3 << 0;
    QTest::newRow("fourth byte makes it bad") << QByteArray("abcd") << 4 << 4 << 0;
    QTest::newRow("bad magic") << QByteArray("\x01hx\x01\x01", 5) << 4 << 5 << 0;
    QTest::newRow("mark only") << PACKET_MARK << 2 << 3 << 0;
    QTest::newRow("short header") << header(2, 0).left(10) << 2 << 10 << 0;
    QTest::newRow("empty object taken") << header(2, 0) + "{}" << 0 << 0 << 0;
    QTest::newRow("array taken as empty") << header(3, 0) + "[1]" << 0 << 0 << 0;
    QTest::newRow("broken json") << header(5, 0) + "{bad}" << 4 << 21 << 0;
    QTest::newRow("not json at all") << header(4, 0) + QByteArray("\xff\xfe\x00\x01", 4) << 4 << 20 << 0;
    QTest::newRow("oversize announced") << header(64 * 1024 * 1024, 1) << 4 << 16 << 0;
    QTest::newRow("huge lengths do not overflow") << header(0xFFFFFFFFu, 0xFFFFFFFFu) << 4 << 16 << 0;
    QTest::newRow("at the limit waits") << header(64 * 1024 * 1024, 0) << 2 << 16 << 0;
    // A repeated member name is refused like broken JSON (Qt's parser would
    // leak the earlier array, frame after frame).
    const QByteArray repeated = R"({"cmd":"help_interfaces","params":{"":[]},"params":{}})";
    QTest::newRow("repeated member name") << header(repeated.size(), 0) + repeated << 4 << 16 + repeated.size() << 0;
    // So are names that differ only after a raw NUL, which Qt's parser takes as one.
    const QByteArray nul("{\"cmd\":\"help_interfaces\",\"pa\0x\":[1],\"pa\0y\":[2]}", 47);
    QTest::newRow("NUL in member names") << header(nul.size(), 0) + nul << 4 << 16 + nul.size() << 0;
    const QByteArray distinct = R"({"cmd":"x","params":{"a":[{"a":1}],"b":{"a":2}}})";
    QTest::newRow("same name in distinct objects") << header(distinct.size(), 0) + distinct << 0 << 0 << 2;
}

void TestHx2RpcPacket::results()
{
    QFETCH(QByteArray, buffer);
    QFETCH(int, result);
    QFETCH(int, left);
    QFETCH(int, members);
    HX2RpcPacket p;
    QCOMPARE(p.fromDatagram(buffer), result);
    QCOMPARE(buffer.size(), left);
    if (result == 0)
        QCOMPARE(p.json.size(), members);
}

void TestHx2RpcPacket::consumedByOffset()
{
    // A reader walks a whole read by offset; the buffer is not touched, and
    // a partial frame at the end is left where it starts.
    const QByteArray a = HX2RpcPacket(QJsonObject{{"cmd", "a"}}).toDatagram();
    const QByteArray b = HX2RpcPacket(QJsonObject{{"cmd", "b"}}).toDatagram();
    const QByteArray buffer = PACKET_KEEPALIVE + a + PACKET_KEEPALIVE + b.left(20);
    QCOMPARE(HX2RpcPacket::frameLength(buffer, 0), quint64(0));
    QCOMPARE(HX2RpcPacket::frameLength(buffer, 4), quint64(a.size()));
    QCOMPARE(HX2RpcPacket::frameLength(buffer, 4 + a.size() + 4), quint64(b.size()));
    QCOMPARE(HX2RpcPacket::frameLength(header(0xFFFFFFFFu, 0xFFFFFFFFu), 0), quint64(16) + 2 * quint64(0xFFFFFFFFu));
    QCOMPARE(HX2RpcPacket::frameLength(header(1, 0).left(15), 0), quint64(0));
    HX2RpcPacket in;
    int offset = 0;
    QCOMPARE(in.fromDatagram(buffer, offset), int(HX2RpcPacket::KeepAlive));
    QCOMPARE(offset, 4);
    QCOMPARE(in.fromDatagram(buffer, offset), int(HX2RpcPacket::DataFrame));
    QCOMPARE(in.json.value("cmd").toString(), QStringLiteral("a"));
    QCOMPARE(in.fromDatagram(buffer, offset), int(HX2RpcPacket::KeepAlive));
    const int partial = offset;
    QCOMPARE(in.fromDatagram(buffer, offset), int(HX2RpcPacket::Incomplete));
    QCOMPARE(offset, partial);
    QCOMPARE(buffer, PACKET_KEEPALIVE + a + PACKET_KEEPALIVE + b.left(20));
    const QByteArray whole = buffer + b.mid(20);
    QCOMPARE(in.fromDatagram(whole, offset), int(HX2RpcPacket::DataFrame));
    QCOMPARE(in.json.value("cmd").toString(), QStringLiteral("b"));
    QCOMPARE(offset, whole.size());
}

QTEST_GUILESS_MAIN(TestHx2RpcPacket)
#include "tst_hx2rpcpacket.moc"
