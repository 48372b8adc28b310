#ifndef EKRAID_H
#define EKRAID_H

#include <QJsonObject>
#include <QObject>
#include <QSet>
#include <QStringList>

#include "hx2error.h"

#include <memory>

class EkDeviceClaims;
class EkRaidPrivate;

// Linux software RAID (md): inspection from /proc/mdstat and `mdadm -D`,
// creation (levels 0, 1, 5, 6, 10 and nested 50, 60) and removal on worker
// threads, with /etc/mdadm/mdadm.conf rebuilt after every change.  The
// disks and array names a creation or removal works on are claimed in the
// process's device-claim registry until its worker is done with them.
class EkRaid : public QObject
{
    Q_OBJECT
public:
    // `claims` is the process's one claim registry, which the application
    // hands to every subsystem.
    explicit EkRaid(const EkDeviceClaims &claims, QObject *parent = nullptr);
    ~EkRaid() override;

    // Inspection.  The forms with an error holder tell a missing mdadm
    // (9999 and the cause) from an array that cannot be inspected (9994).
    QStringList names() const;
    bool detail(HX2Error &err, const QString &md, QJsonObject &mdObject, const QJsonObject *disks = nullptr) const;
    QJsonObject allist(HX2Error &err) const;
    QJsonObject alload(HX2Error &err) const;
    bool status(HX2Error &err, const QString &dev, QJsonObject &result) const;
    bool detail(const QString &md, QJsonObject &mdObject, const QJsonObject *disks = nullptr) const
    {
        HX2Error e;
        return detail(e, md, mdObject, disks);
    }
    QJsonObject allist() const { HX2Error e; return allist(e); }
    QJsonObject alload() const { HX2Error e; return alload(e); }
    bool status(const QString &dev, QJsonObject &result) const { HX2Error e; return status(e, dev, result); }

    // Creation and removal: check, claim, start the worker, return at once.
    bool create(HX2Error &err, QString &dev, int level, const QSet<QString> &devs, const QSet<QString> &spares,
                int chunk) const;
    bool remove(HX2Error &err, const QString &dev) const;
    bool creating() const;
    bool removing() const;
    // The oldest removal that failed (mdadm would not stop an array) and
    // has not been reported yet: true, once, with its code (9999) and
    // mdadm's message in `err`.
    bool takeRemovalFailure(HX2Error &err) const;

signals:
    void onCreated(QJsonObject mdObject);
    void onRemoved(QString mdName);

private:
    std::unique_ptr<EkRaidPrivate> d;
    friend class EkRaidPrivate;
};

#endif
