#include "hx2cabinet.h"

#include <QJsonObject>
#include <QMutex>
#include <QMutexLocker>

class HX2CabinetPrivate
{
public:
    mutable QMutex mutex;
    QJsonObject values;
};

HX2Cabinet::HX2Cabinet() : d(std::make_unique<HX2CabinetPrivate>()) {}

HX2Cabinet::~HX2Cabinet() = default;

void HX2Cabinet::insert(const QString &key, const QJsonValue &value)
{
    QMutexLocker locker(&d->mutex);
    d->values.insert(key, value);
}

QJsonValue HX2Cabinet::value(const QString &key) const
{
    QMutexLocker locker(&d->mutex);
    return d->values.value(key);
}
