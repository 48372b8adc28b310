#ifndef HX2RSA_H
#define HX2RSA_H

#include <QByteArray>

#include <memory>

class HX2RsaPrivate;

// RSA public-key encryption with PKCS#1 v1.5 padding (RSAES-PKCS1-v1_5).
// The input is cut into chunks of k - 11 bytes (k: the modulus length in
// bytes), each chunk becomes one k-byte block, and the blocks are returned
// concatenated in order, without separators or length prefixes.
class HX2Rsa
{
public:
    HX2Rsa();
    virtual ~HX2Rsa();
    HX2Rsa(const HX2Rsa &) = delete;
    HX2Rsa &operator=(const HX2Rsa &) = delete;

    // Reads the public key from PEM text: a "PUBLIC KEY" block
    // (SubjectPublicKeyInfo) or an "RSA PUBLIC KEY" block (PKCS#1).  The
    // previous key is dropped first; false, and no key, when the text holds
    // no RSA public key.
    bool setPublicKey(const QByteArray &pem);
    bool hasPublicKey() const;

    // The cipher blocks; empty without a key, for empty input, or when
    // any chunk cannot be encrypted.
    QByteArray encrypt(const QByteArray &data) const;

private:
    std::unique_ptr<HX2RsaPrivate> d;
};

#endif
