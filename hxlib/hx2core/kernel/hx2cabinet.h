#ifndef HX2CABINET_H
#define HX2CABINET_H

#include <QJsonValue>
#include <QMetaType>
#include <QString>

#include <memory>

class HX2CabinetPrivate;

// The per-connection property bag handed to every command slot.  Its own
// mutex lets connection code and slots on different threads share it.
class HX2Cabinet
{
public:
    HX2Cabinet();
    ~HX2Cabinet();
    HX2Cabinet(const HX2Cabinet &) = delete;
    HX2Cabinet &operator=(const HX2Cabinet &) = delete;

    void insert(const QString &key, const QJsonValue &value);
    QJsonValue value(const QString &key) const;

private:
    std::unique_ptr<HX2CabinetPrivate> d;
};

Q_DECLARE_METATYPE(HX2Cabinet *)

#endif
