#include "hx2cabinet.h"

#include <QJsonObject>

#include <mutex>

class HX2CabinetPrivate
{
public:
    // A plain mutex, not Qt's: ThreadSanitizer sees its hand-overs, while
    // those of a contended QMutex happen inside the uninstrumented Qt.
    mutable std::mutex mutex;
    QJsonObject values;
};

HX2Cabinet::HX2Cabinet() : d(std::make_unique<HX2CabinetPrivate>()) {}

HX2Cabinet::~HX2Cabinet() = default;

void HX2Cabinet::insert(const QString &key, const QJsonValue &value)
{
    std::lock_guard<std::mutex> locker(d->mutex);
    d->values.insert(key, value);
}

QJsonValue HX2Cabinet::value(const QString &key) const
{
    std::lock_guard<std::mutex> locker(d->mutex);
    return d->values.value(key);
}
