#include "hx2rsa.h"

#include <openssl/bio.h>
#include <openssl/decoder.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <mutex>

namespace {

// PKCS#1 v1.5 padding takes 11 bytes of every block.
constexpr int PaddingOverhead = 11;

// Never asks for a passphrase: a public key has none.
int noPassphrase(char *, int, int, void *) { return -1; }

// The RSA public key of a PEM text, or null.  The label chooses the
// structure: "PUBLIC KEY" is SubjectPublicKeyInfo, "RSA PUBLIC KEY" PKCS#1.
EVP_PKEY *readPublicKey(const QByteArray &pem)
{
    const char *structure = nullptr;
    if (pem.contains("-----BEGIN PUBLIC KEY-----"))
        structure = "SubjectPublicKeyInfo";
    else if (pem.contains("-----BEGIN RSA PUBLIC KEY-----"))
        structure = "type-specific";
    else
        return nullptr;

    EVP_PKEY *key = nullptr;
    OSSL_DECODER_CTX *decoder =
        OSSL_DECODER_CTX_new_for_pkey(&key, "PEM", structure, "RSA", EVP_PKEY_PUBLIC_KEY, nullptr, nullptr);
    if (!decoder)
        return nullptr;
    OSSL_DECODER_CTX_set_pem_password_cb(decoder, noPassphrase, nullptr);
    BIO *bio = BIO_new_mem_buf(pem.constData(), pem.size());
    const bool decoded = bio && OSSL_DECODER_from_bio(decoder, bio) == 1;
    BIO_free_all(bio);
    OSSL_DECODER_CTX_free(decoder);
    if (!decoded || !key || !EVP_PKEY_is_a(key, "RSA")) {
        EVP_PKEY_free(key);
        return nullptr;
    }
    return key;
}

} // namespace

class HX2RsaPrivate
{
public:
    // Guards the key slot; encrypt() works on its own reference.
    mutable std::mutex lock;
    EVP_PKEY *publicKey = nullptr;

    EVP_PKEY *takeReference() const
    {
        std::lock_guard<std::mutex> guard(lock);
        if (publicKey)
            EVP_PKEY_up_ref(publicKey);
        return publicKey;
    }
};

HX2Rsa::HX2Rsa() : d(std::make_unique<HX2RsaPrivate>()) {}

HX2Rsa::~HX2Rsa()
{
    EVP_PKEY_free(d->publicKey);
}

bool HX2Rsa::setPublicKey(const QByteArray &pem)
{
    EVP_PKEY *key = readPublicKey(pem);
    std::lock_guard<std::mutex> guard(d->lock);
    EVP_PKEY_free(d->publicKey);
    d->publicKey = key;
    return key != nullptr;
}

bool HX2Rsa::hasPublicKey() const
{
    std::lock_guard<std::mutex> guard(d->lock);
    return d->publicKey != nullptr;
}

QByteArray HX2Rsa::encrypt(const QByteArray &data) const
{
    if (data.isEmpty())
        return QByteArray();
    EVP_PKEY *key = d->takeReference();
    if (!key)
        return QByteArray();

    QByteArray out;
    const int k = EVP_PKEY_get_size(key);
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    bool ok = k > PaddingOverhead && ctx && EVP_PKEY_encrypt_init(ctx) > 0
              && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0;
    if (ok) {
        const int chunk = k - PaddingOverhead;
        const int blocks = (data.size() + chunk - 1) / chunk;
        out.resize(blocks * k);
        auto *dst = reinterpret_cast<unsigned char *>(out.data());
        const auto *src = reinterpret_cast<const unsigned char *>(data.constData());
        for (int i = 0; i < blocks && ok; ++i) {
            const int offset = i * chunk;
            const size_t length = size_t(qMin(chunk, data.size() - offset));
            size_t written = size_t(k);
            // A refused chunk fails the whole text: a gap would silently
            // lose part of the secret.
            ok = EVP_PKEY_encrypt(ctx, dst + i * k, &written, src + offset, length) > 0 && written == size_t(k);
        }
    }
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(key);
    return ok ? out : QByteArray();
}
