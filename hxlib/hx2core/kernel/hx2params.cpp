#include "hx2params.h"

#include "hx2utils.h"

#include <QCborMap>
#include <QCborStreamWriter>
#include <QCborValue>
#include <QIODevice>

namespace {

// Counts what is written to it and keeps none of it.
class ByteCounter : public QIODevice
{
public:
    ByteCounter() { open(QIODevice::WriteOnly); }
    qint64 count = 0;

protected:
    qint64 readData(char *, qint64) override { return -1; }
    qint64 writeData(const char *, qint64 size) override
    {
        count += size;
        return size;
    }
};

} // namespace

QString HX2Params::text(const QJsonObject &params, const char *key)
{
    return toString(params.value(QLatin1String(key))).trimmed();
}

QString HX2Params::string(const QJsonObject &params, const char *key)
{
    return params.value(QLatin1String(key)).toString().trimmed();
}

qint64 HX2Params::utf8Size(const QJsonObject &params, const char *key)
{
    // The CBOR form of the object shares the parse's own storage, and its
    // text string is written from there as UTF-8: a head of 1, 2, 3, 5 or
    // 9 bytes, then the text.
    QCborValue value = QCborMap::fromJsonObject(params).value(QLatin1String(key));
    if (!value.isString())
        return -1;
    ByteCounter counter;
    {
        QCborStreamWriter writer(&counter);
        value.toCbor(writer);
    }
    const qint64 n = counter.count;
    const auto head = [](qint64 length) {
        return length < 24 ? 1 : length < 256 ? 2 : length < 65536 ? 3 : length < (qint64(1) << 32) ? 5 : 9;
    };
    for (const int h : {1, 2, 3, 5, 9}) {
        if (n - h >= 0 && head(n - h) == h)
            return n - h;
    }
    return n;
}
