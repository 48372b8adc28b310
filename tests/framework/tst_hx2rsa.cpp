// HX2Rsa: PKCS#1 v1.5 encryption in chunks with 2048- and 4096-bit keys in
// both PEM forms.  Every block is decrypted by the openssl command-line tool
// with the private key, as the reading side would; keys are made by openssl
// in a QTemporaryDir.

#include <QtTest>

#include <QTemporaryDir>

#include "hx2process.h"
#include "hx2rsa.h"

namespace {

HX2ProcessResult openssl(const QStringList &args, const QByteArray &input = QByteArray())
{
    return HX2Process::run(QStringLiteral("openssl"), args, 10000, 120000, input);
}

// A file that cannot be opened reads as empty, so a missing key shows up as a failed load or a
// failed prefix check.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Bytes of every value, zeros included, in a fixed order.
QByteArray sample(int size)
{
    // Byte i is (37·i + 11) mod 256. Because 37 is odd, any 256 consecutive bytes hold every value
    // once: i = 0 gives 11, i = 1 gives 48.
    QByteArray bytes(size, '\0');
    for (int i = 0; i < size; ++i)
        bytes[i] = char((i * 37 + 11) & 0xff);
    return bytes;
}

// Short form below 128. Otherwise the 0x82 long form with two length bytes follows, which covers
// the roughly 530-byte key body built here.
QByteArray derLength(int length)
{
    if (length < 0x80)
        return QByteArray(1, char(length));
    return QByteArray("\x82") + char(length >> 8) + char(length & 0xff);
}

QByteArray derInteger(const QByteArray &bigEndian)
{
    // A set top bit would read as a negative DER integer, so a zero byte is prepended. The
    // modulus, starting 0xc3, gets one; the exponent, starting 0x02, does not.
    QByteArray body = bigEndian;
    if (quint8(body[0]) & 0x80)
        body.prepend('\0');
    return QByteArray("\x02") + derLength(body.size()) + body;
}

// A PKCS#1 public key with a 4096-bit modulus and a 66-bit exponent, which
// OpenSSL reads but refuses to encrypt with.
QByteArray keyWithHugeExponent()
{
    // 512 bytes give a 4096-bit modulus. The top byte 0xc3 keeps the full bit length, and the last
    // byte makes it odd.
    QByteArray modulus(512, '\x5a');
    modulus[0] = '\xc3';
    modulus[511] = '\x01';
    const QByteArray exponent = QByteArray::fromHex("020000000000000001");
    const QByteArray body = derInteger(modulus) + derInteger(exponent);
    // Wrapped in a SEQUENCE (0x30), then base64 in 64-character lines between the PKCS#1 PEM
    // markers.
    const QByteArray der = QByteArray("\x30") + derLength(body.size()) + body;
    QByteArray pem("-----BEGIN RSA PUBLIC KEY-----\n");
    const QByteArray base64 = der.toBase64();
    for (int i = 0; i < base64.size(); i += 64)
        pem += base64.mid(i, 64) + '\n';
    return pem + "-----END RSA PUBLIC KEY-----\n";
}

} // namespace

class TestHX2Rsa : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void blocksDecrypt_data();
    void blocksDecrypt();
    void paddingIsRandom();
    void badKeys_data();
    void badKeys();
    void refusedChunkFailsAll();

private:
    QString key(int bits, const char *form) const
    {
        return m_dir.filePath(QStringLiteral("%1.%2.pem").arg(bits).arg(QLatin1String(form)));
    }

    // Holds every key file for the whole run; the directory and its files go away when the test
    // object is destroyed.
    QTemporaryDir m_dir;
};

void TestHX2Rsa::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // For each size this writes a private key, its SubjectPublicKeyInfo form ("spki") and its
    // PKCS#1 form ("pkcs1"). The prefix checks confirm the two PEM headers differ.
    for (int bits : {2048, 4096}) {
        const QString priv = key(bits, "private");
        QVERIFY(openssl({"genpkey", "-algorithm", "RSA", "-pkeyopt", QStringLiteral("rsa_keygen_bits:%1").arg(bits),
                         "-out", priv})
                    .ok());
        QVERIFY(openssl({"pkey", "-in", priv, "-pubout", "-out", key(bits, "spki")}).ok());
        QVERIFY(openssl({"rsa", "-in", priv, "-RSAPublicKey_out", "-out", key(bits, "pkcs1")}).ok());
        QVERIFY(readFile(key(bits, "spki")).startsWith("-----BEGIN PUBLIC KEY-----"));
        QVERIFY(readFile(key(bits, "pkcs1")).startsWith("-----BEGIN RSA PUBLIC KEY-----"));
    }
    // The EC key serves only as a public key that is not RSA, for badKeys.
    QVERIFY(openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
                     m_dir.filePath("ec.private.pem")})
                .ok());
    QVERIFY(openssl({"pkey", "-in", m_dir.filePath("ec.private.pem"), "-pubout", "-out", m_dir.filePath("ec.pem")})
                .ok());
}

void TestHX2Rsa::blocksDecrypt_data()
{
    QTest::addColumn<int>("bits");
    QTest::addColumn<QString>("form");
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("blocks");
    for (const char *form : {"spki", "pkcs1"}) {
        // With PKCS#1 v1.5 a block carries at most k − 11 bytes: 245 for 2048-bit keys and 501 for
        // 4096-bit keys. So 246 bytes need two blocks, 600 bytes need three (245 + 245 + 110), and
        // empty input gives no blocks.
        const int sizes2048[][2] = {{0, 0}, {1, 1}, {245, 1}, {246, 2}, {600, 3}};
        for (const auto &s : sizes2048)
            QTest::addRow("2048 %s %d", form, s[0]) << 2048 << form << s[0] << s[1];
        const int sizes4096[][2] = {{0, 0}, {1, 1}, {501, 1}, {502, 2}};
        for (const auto &s : sizes4096)
            QTest::addRow("4096 %s %d", form, s[0]) << 4096 << form << s[0] << s[1];
    }
}

void TestHX2Rsa::blocksDecrypt()
{
    QFETCH(int, bits);
    QFETCH(QString, form);
    QFETCH(int, size);
    QFETCH(int, blocks);
    HX2Rsa rsa;
    QVERIFY(rsa.setPublicKey(readFile(key(bits, form.toLatin1().constData()))));
    QVERIFY(rsa.hasPublicKey());
    const QByteArray plain = sample(size);
    const QByteArray cipher = rsa.encrypt(plain);
    const int k = bits / 8;
    QCOMPARE(cipher.size(), blocks * k);

    QByteArray decrypted;
    // Each k-byte block must decrypt on its own to the next k − 11 bytes of the plain text, which
    // shows the blocks are independent and in order.
    for (int i = 0; i < blocks; ++i) {
        const HX2ProcessResult r = openssl({"pkeyutl", "-decrypt", "-inkey", key(bits, "private"), "-pkeyopt",
                                            "rsa_padding_mode:pkcs1"},
                                           cipher.mid(i * k, k));
        QVERIFY2(r.ok(), r.err.constData());
        QCOMPARE(r.out, plain.mid(i * (k - 11), k - 11));
        decrypted += r.out;
    }
    QCOMPARE(decrypted, plain);
}

void TestHX2Rsa::paddingIsRandom()
{
    HX2Rsa rsa;
    QVERIFY(rsa.setPublicKey(readFile(key(2048, "spki"))));
    const QByteArray plain("secret password");
    const QByteArray first = rsa.encrypt(plain);
    const QByteArray second = rsa.encrypt(plain);
    QCOMPARE(first.size(), 256);
    QCOMPARE(second.size(), 256);
    // Random padding makes two encryptions of the same text differ while both stay one block long.
    QVERIFY(first != second);
}

// Texts that hold no RSA public key: the load fails, and a key loaded
// before is dropped.
void TestHX2Rsa::badKeys_data()
{
    QTest::addColumn<QByteArray>("pem");
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("no PEM") << QByteArray("not a key at all");
    QTest::newRow("private key") << readFile(key(2048, "private"));
    QTest::newRow("EC public key") << readFile(m_dir.filePath("ec.pem"));
    // Changing byte 40 damages the base64 body while keeping the PEM markers; chopping 40
    // characters cuts into the end of the file.
    QByteArray broken = readFile(key(2048, "spki"));
    broken[40] = '*';
    QTest::newRow("damaged body") << broken;
    QByteArray cut = readFile(key(2048, "pkcs1"));
    cut.chop(40);
    QTest::newRow("cut short") << cut;
}

void TestHX2Rsa::badKeys()
{
    QFETCH(QByteArray, pem);
    HX2Rsa rsa;
    QVERIFY(rsa.encrypt("x").isEmpty()); // no key yet
    // A good key is loaded first, so each row shows that a failed load also drops the earlier key,
    // not just that the load fails.
    QVERIFY(rsa.setPublicKey(readFile(key(2048, "pkcs1"))));
    QCOMPARE(rsa.encrypt("x").size(), 256);
    QVERIFY(!rsa.setPublicKey(pem));
    QVERIFY(!rsa.hasPublicKey());
    QVERIFY(rsa.encrypt("x").isEmpty());
}

void TestHX2Rsa::refusedChunkFailsAll()
{
    HX2Rsa rsa;
    QVERIFY(rsa.setPublicKey(keyWithHugeExponent()));
    // This key loads, but 1200 bytes need three 4096-bit blocks, and encryption must return
    // nothing at all rather than a partial result.
    QVERIFY(rsa.encrypt(sample(1200)).isEmpty());
}

QTEST_GUILESS_MAIN(TestHX2Rsa)
#include "tst_hx2rsa.moc"
