// The frame codec of the local channel.
#include "hx2rpcpacket.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QtEndian>
#include <QtTest>

#include <random>

#include <cmath>
#include <limits>

namespace {

// Builds the 16-byte frame header: PACKET_MARK (3 bytes), two 0x01 bytes, the JSON length n and
// the attachment length m as little-endian 32-bit words, then three 0xFF bytes. The rows below
// rely on this size, e.g. 16 + 5 = 21 bytes left for "broken json".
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

// Qt's own compact text, the reference every compactJson result and frame body is compared with.
QByteArray qtText(const QJsonObject &o) { return QJsonDocument(o).toJson(QJsonDocument::Compact); }

// Random JSON of every kind, with the numbers and strings a writer can get
// wrong: integral doubles around 2^53 and 2^64, tiny and huge values,
// control characters, non-ASCII text and lone surrogates.
class RandomJson
{
public:
    // A fixed seed gives the same sequence of objects on every run, so a failing index can be
    // reproduced.
    explicit RandomJson(quint32 seed) : m_random(seed) {}

    // Draws 0 to 5 members with random names; insert replaces a repeated name, so an object can
    // end up with fewer members.
    QJsonObject object(int depth)
    {
        QJsonObject o;
        const int n = int(m_random.bounded(6));
        for (int i = 0; i < n; ++i)
            o.insert(string(), value(depth));
        return o;
    }

    // At depth 0 only cases 0–5 can be drawn, so nesting stops at the requested depth. Numbers
    // come out twice as often as other kinds. Case 5 shifts a random 64-bit integer right by 0–63
    // bits, which yields integers of every bit length.
    QJsonValue value(int depth)
    {
        switch (m_random.bounded(depth > 0 ? 8 : 6)) {
        case 0: return QJsonValue();
        case 1: return m_random.bounded(2) == 1;
        case 2: return number();
        case 3: return number();
        case 4: return string();
        case 5: return QJsonValue(qint64(m_random.generate64()) >> m_random.bounded(64));
        case 6: {
            QJsonArray a;
            const int n = int(m_random.bounded(5));
            for (int i = 0; i < n; ++i)
                a.append(value(depth - 1));
            return a;
        }
        default: return object(depth - 1);
        }
    }
    // Five kinds of double: a table of edge values; shifted random integers; a [0,1) fraction
    // scaled by 2^-1075 through 2^1024, covering subnormals up to near the largest finite double;
    // two-decimal values from 0 to 999.99; and negated 64-bit integers scaled by 2^-20 through
    // 2^19.
    double number()
    {
        static const double edges[] = {0.0, -0.0, 1.0, -1.0, 9972, 0.1, 0.5, 1e-7, 123.456, 1e15, 1e16, 1e20, 1e21,
                                       1e22, 1e300, 5e-324, 9007199254740991.0, 9007199254740992.0,
                                       9007199254740993.0, 18446744073709551616.0, 18446744073709549568.0,
                                       -9223372036854775808.0, 8001563222016.0, 4096.0 * 1024 * 1024 * 1024,
                                       std::numeric_limits<double>::max(), std::numeric_limits<double>::infinity(),
                                       std::numeric_limits<double>::quiet_NaN()};
        switch (m_random.bounded(5)) {
        case 0: return edges[m_random.bounded(int(sizeof edges / sizeof *edges))];
        case 1: return double(qint64(m_random.generate64()) >> m_random.bounded(64));
        case 2: return std::ldexp(m_random.generateDouble(), int(m_random.bounded(2100)) - 1075);
        case 3: return double(m_random.bounded(100000)) / 100.0;
        default: return -std::ldexp(double(m_random.generate64()), int(m_random.bounded(40)) - 20);
        }
    }
    // From 0 to 11 UTF-16 units, each taken from the table, so lone surrogates and unpaired
    // high/low halves turn up alongside escapes and non-ASCII text.
    QString string()
    {
        static const ushort pieces[] = {'a', 'Z', '0', ' ', '"', '\\', '/', 0x00, 0x01, 0x08, 0x09, 0x0a, 0x0c,
                                        0x0d, 0x1f, 0x7f, 0x80, 0xe9, 0x7ff, 0x800, 0x4e2d, 0xfeff, 0xfffd,
                                        0xffff, 0xd800, 0xdbff, 0xdc00, 0xdfff};
        QString s;
        const int n = int(m_random.bounded(12));
        for (int i = 0; i < n; ++i)
            s.append(QChar(pieces[m_random.bounded(int(sizeof pieces / sizeof *pieces))]));
        return s;
    }

    QRandomGenerator m_random;
};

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
    void compactJsonIsQtsText_data();
    void compactJsonIsQtsText();
    void compactJsonOfRandomObjects();
    void replyFramesOfRandomMembers();
    void compactJsonOfRecordedOutputs();
};

void TestHx2RpcPacket::layoutIsByteExact()
{
    // The whole datagram must be the header with JSON length 11 and attachment length 2, then the
    // compact JSON, then the attachment bytes, in that order.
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
    // fromDatagram takes only the four keep-alive bytes off the front and leaves "rest". The
    // packet had JSON beforehand, so isKeepAlive reflects this call.
    QCOMPARE(p.fromDatagram(buffer), int(HX2RpcPacket::KeepAlive));
    QVERIFY(p.isKeepAlive());
    QCOMPARE(buffer, QByteArray("rest"));
}

void TestHx2RpcPacket::emptyObjectWithAttachmentIsKeepAlive()
{
    // An empty JSON object is sent as a bare keep-alive, and its attachment is not sent.
    HX2RpcPacket p;
    p.attachment = "data";
    QCOMPARE(p.toDatagram(), PACKET_KEEPALIVE);
}

void TestHx2RpcPacket::splitAtEveryByte()
{
    // The non-ASCII name makes the byte length differ from the character count, so a length taken
    // in characters would break the split.
    HX2RpcPacket out(QJsonObject{{"cmd", "disk_allist"}, {"params", QJsonObject{{"ü", 1}}}});
    out.attachment = QByteArray("\x00\x01\x02", 3);
    const QByteArray frame = out.toDatagram();
    // Cut 0 covers an empty buffer. Every proper prefix must report Incomplete without consuming
    // anything; once the rest is appended, the frame is taken whole and the buffer is emptied.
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
    // As plain ints, 0 is a data frame, 1 a keep-alive and 2 incomplete. Each call takes exactly
    // one frame off the front of the buffer.
    QCOMPARE(in.fromDatagram(buffer), 0);
    QCOMPARE(in.json.value("cmd").toString(), QStringLiteral("a"));
    QVERIFY(in.attachment.isEmpty());
    QCOMPARE(in.fromDatagram(buffer), 1);
    QCOMPARE(in.fromDatagram(buffer), 0);
    QCOMPARE(in.json.value("cmd").toString(), QStringLiteral("b"));
    QCOMPARE(in.attachment, QByteArray("xyz"));
    // Once the buffer is empty, the result is incomplete (2).
    QCOMPARE(in.fromDatagram(buffer), 2);
}

void TestHx2RpcPacket::results_data()
{
    QTest::addColumn<QByteArray>("buffer");
    QTest::addColumn<int>("result");
    QTest::addColumn<int>("left");  // bytes left in the buffer
    QTest::addColumn<int>("members");  // of the JSON object taken
    // Fewer than four bytes are not judged yet, so "abc" waits untouched, while a fourth byte
    // makes the same junk bad (4). Every bad row keeps all its bytes, so a bad result consumes
    // nothing.
    QTest::newRow("three bytes of garbage wait") << QByteArray("abc") << 2 << 3 << 0;
    QTest::newRow("fourth byte makes it bad") << QByteArray("abcd") << 4 << 4 << 0;
    QTest::newRow("bad magic") << QByteArray("\x01hx\x01\x01", 5) << 4 << 5 << 0;
    QTest::newRow("mark only") << PACKET_MARK << 2 << 3 << 0;
    QTest::newRow("short header") << header(2, 0).left(10) << 2 << 10 << 0;
    QTest::newRow("empty object taken") << header(2, 0) + "{}" << 0 << 0 << 0;
    // A JSON array is consumed but yields an empty object.
    QTest::newRow("array taken as empty") << header(3, 0) + "[1]" << 0 << 0 << 0;
    QTest::newRow("broken json") << header(5, 0) + "{bad}" << 4 << 21 << 0;
    QTest::newRow("not json at all") << header(4, 0) + QByteArray("\xff\xfe\x00\x01", 4) << 4 << 20 << 0;
    // 64 MiB of JSON plus a 1-byte attachment is refused from the header alone, whereas exactly 64
    // MiB with no attachment waits for its body.
    QTest::newRow("oversize announced") << header(64 * 1024 * 1024, 1) << 4 << 16 << 0;
    // Both lengths at 0xFFFFFFFF must be refused rather than wrap into a small sum.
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
    // Names repeat only across different objects, which is allowed; members counts the two
    // top-level members.
    QTest::newRow("same name in distinct objects") << header(distinct.size(), 0) + distinct << 0 << 0 << 2;
}

void TestHx2RpcPacket::results()
{
    QFETCH(QByteArray, buffer);
    QFETCH(int, result);
    QFETCH(int, left);
    QFETCH(int, members);
    HX2RpcPacket p;
    // The buffer is passed by reference, and left says how much of it remains; members is checked
    // only when a data frame was taken.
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
    // Computed in 64 bits: 16 + 2 × 0xFFFFFFFF does not fit in 32 bits.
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
    // A partial frame leaves the offset at its start, so the next read resumes there.
    QCOMPARE(in.fromDatagram(buffer, offset), int(HX2RpcPacket::Incomplete));
    QCOMPARE(offset, partial);
    QCOMPARE(buffer, PACKET_KEEPALIVE + a + PACKET_KEEPALIVE + b.left(20));
    const QByteArray whole = buffer + b.mid(20);
    // A longer buffer that holds the same leading bytes picks up from the saved offset.
    QCOMPARE(in.fromDatagram(whole, offset), int(HX2RpcPacket::DataFrame));
    QCOMPARE(in.json.value("cmd").toString(), QStringLiteral("b"));
    QCOMPARE(offset, whole.size());
}

void TestHx2RpcPacket::compactJsonIsQtsText_data()
{
    QTest::addColumn<QJsonObject>("json");
    QTest::newRow("empty") << QJsonObject();
    QTest::newRow("trivial reply") << QJsonObject{{"err", 9972}};
    QTest::newRow("kinds") << QJsonObject{{"n", QJsonValue()}, {"t", true}, {"f", false}, {"s", "text"},
                                         {"a", QJsonArray{1, "x", QJsonArray(), QJsonObject()}},
                                         {"o", QJsonObject{{"k", -2.5}}}};
    QTest::newRow("numbers") << QJsonObject{{"a", 1e6}, {"b", 1e20}, {"c", 1e21}, {"d", 0.1},
                                            {"e", qint64(123456789012345678)}, {"f", -0.0},
                                            {"g", std::numeric_limits<double>::infinity()},
                                            {"h", std::numeric_limits<double>::quiet_NaN()},
                                            {"i", 18446744073709551616.0}, {"j", 9223372036854775807LL},
                                            {"k", 1e-7}, {"l", 5e-324}, {"m", 8001563222016.0}};
    QTest::newRow("escapes") << QJsonObject{{"q\"\\/\b\f\n\r\t", QString(QChar(0)) + QChar(0x1f) + QChar(0x7f)}};
    QTest::newRow("utf-8") << QJsonObject{{"中文", QString("退出码 1: é ") + QChar(0xfeff) + " \U0001F600"}};
    QTest::newRow("lone surrogates") << QJsonObject{{"s", QString(QChar(0xd800)) + "a" + QChar(0xdc00) + QChar(0xd83d)}};
    QTest::newRow("Undefined in an array") << QJsonObject{{"a", QJsonArray{QJsonValue(QJsonValue::Undefined)}}};
    // A reply's usual members are written by a path of their own.
    QTest::newRow("reply with results") << QJsonObject{{"err", 0}, {"results", QJsonObject{{"a", QJsonArray{1}}}}};
    QTest::newRow("reply with a message") << QJsonObject{{"err", 9995}, {"errmsg", "参数中含有控制字符: \n"}};
    // QJsonObject orders members by name, so the insertion order here does not reach the text.
    QTest::newRow("reply with all three") << QJsonObject{{"results", QJsonValue()}, {"errmsg", "x"}, {"err", -1.5}};
    QTest::newRow("message alone") << QJsonObject{{"errmsg", ""}};
    QTest::newRow("results alone") << QJsonObject{{"results", QJsonArray{1, "2"}}};
    QTest::newRow("reply and a name besides") << QJsonObject{{"err", 0}, {"results", 1}, {"token", "t"}};
    // A name that only begins with "err", and names that sort before and after it, check that the
    // reply path matches whole names and keeps Qt's member order.
    QTest::newRow("a name that starts alike") << QJsonObject{{"err", 0}, {"erra", 1}};
    QTest::newRow("names before and after") << QJsonObject{{"a", 0}, {"err", 1}, {"zz", 2}};
}

// The reply's text is Qt's own compact JSON, byte for byte.
void TestHx2RpcPacket::compactJsonIsQtsText()
{
    QFETCH(QJsonObject, json);
    // Skipped for the empty object, since toDatagram turns that into a keep-alive. With no
    // attachment, everything after the header is exactly the JSON text.
    QCOMPARE(HX2RpcPacket::compactJson(json), qtText(json));
    HX2RpcPacket p(json);
    if (!json.isEmpty())
        QCOMPARE(p.toDatagram().mid(HX2RpcPacket::HeaderSize), qtText(json));
}

void TestHx2RpcPacket::compactJsonOfRandomObjects()
{
    RandomJson random(20240601);
    for (int i = 0; i < 20000; ++i) {
        const QJsonObject o = random.object(3);
        const QByteArray ours = HX2RpcPacket::compactJson(o);
        const QByteArray qt = qtText(o);
        // Percent-encoding everything except JSON punctuation makes control bytes and non-ASCII
        // text readable in the failure message.
        if (ours != qt) {
            const QByteArray shown = "object " + QByteArray::number(i) + ":\n ours " + ours.toPercentEncoding("{}[]:,\"")
                                     + "\n Qt   " + qt.toPercentEncoding("{}[]:,\"");
            QFAIL(shown.constData());
        }
    }
}

// Replies made of the members replies carry and a few others, in every
// mix: the frame's text is Qt's.
void TestHx2RpcPacket::replyFramesOfRandomMembers()
{
    // Beside the three reply members, near-misses such as "e", "errmsgs", "result" and "Err" test
    // that the reply path picks its members by exact name.
    const char *const names[] = {"err", "errmsg", "results", "e", "errmsgs", "result", "token", "Err"};
    RandomJson random(20261213);
    // A separate generator picks member counts and names, so the value stream of RandomJson is
    // kept apart from these picks.
    std::mt19937 pick(7);
    for (int i = 0; i < 5000; ++i) {
        QJsonObject o;
        const int members = int(pick() % 5);
        for (int k = 0; k < members; ++k)
            o.insert(QLatin1String(names[pick() % (sizeof names / sizeof *names)]), random.value(1));
        // Empty objects are skipped because their frame is a keep-alive, which holds no JSON text
        // to compare.
        if (o.isEmpty())
            continue;
        const QByteArray ours = HX2RpcPacket(o).toDatagram().mid(HX2RpcPacket::HeaderSize);
        if (ours != qtText(o))
            QFAIL(("reply " + QByteArray::number(i) + ": " + ours + " against " + qtText(o)).constData());
    }
}

// The tools' recorded JSON answers, read back as the agent reads them.
void TestHx2RpcPacket::compactJsonOfRecordedOutputs()
{
    const QDir dir(QStringLiteral(EK_FIXTURES_DIR));
    int seen = 0;
    for (const QString &name : dir.entryList({"*.json"}, QDir::Files)) {
        QFile f(dir.filePath(name));
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QJsonDocument doc = QJsonDocument::fromJson(f.readAll());
        // Arrays and files that fail to parse are skipped; only objects are compared.
        if (!doc.isObject())
            continue;
        QCOMPARE(HX2RpcPacket::compactJson(doc.object()), qtText(doc.object()));
        ++seen;
    }
    // Requiring more than ten objects makes an empty or wrong fixtures directory fail instead of
    // passing with nothing checked.
    QVERIFY(seen > 10);
}

QTEST_GUILESS_MAIN(TestHx2RpcPacket)
#include "tst_hx2rpcpacket.moc"
