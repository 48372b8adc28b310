#ifndef EKRAID_H
#define EKRAID_H

#include <QJsonObject>
#include <QObject>
#include <QSet>
#include <QStringList>

#include "hx2error.h"

class EkRaidPrivate;

// Linux software RAID (md): inspection from /proc/mdstat and `mdadm -D`,
// creation (levels 0, 1, 5, 6, 10 and nested 50, 60) and removal on worker
// threads, with /etc/mdadm/mdadm.conf rebuilt after every change.
class EkRaid : public QObject
{
    Q_OBJECT
public:
    explicit EkRaid(QObject *parent = nullptr);
    ~EkRaid() override;

    // Inspection.
    QStringList names() const;
    bool detail(const QString &md, QJsonObject &mdObject, const QJsonObject *disks = nullptr) const;
    QJsonObject allist() const;
    QJsonObject alload() const;
    bool status(const QString &dev, QJsonObject &result) const;

    // Creation and removal: check, start the worker, return at once.
    bool create(HX2Error &err, QString &dev, int level, const QSet<QString> &devs, const QSet<QString> &spares,
                int chunk) const;
    bool remove(HX2Error &err, const QString &dev) const;
    bool creating() const;
    bool removing() const;

signals:
    void onCreated(QJsonObject mdObject);
    void onRemoved(QString mdName);

private:
    EkRaidPrivate *d;
    friend class EkRaidPrivate;
};

#endif
