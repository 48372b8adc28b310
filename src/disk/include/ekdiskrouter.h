#ifndef EKDISKROUTER_H
#define EKDISKROUTER_H

#include "hx2todorouter.h"

#include <memory>

class EkDiskRouterPrivate;

// The disk inventory commands: disk_alload (the flagged inventory),
// disk_allist (top-level writable disks) and disk_overall (disks and md
// arrays).  A machine whose lsblk cannot run has no empty inventory: the
// command then answers 9999 with the cause.
class EkDiskRouter : public HX2TodoRouter
{
    Q_OBJECT
public:
    explicit EkDiskRouter(QObject *parent = nullptr);
    ~EkDiskRouter() override;

protected:
    void timerEvent(QTimerEvent *event) override;

private slots:
    void disk_alload(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *envObject);
    void disk_allist(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *envObject);
    void disk_overall(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *envObject);

private:
    std::unique_ptr<EkDiskRouterPrivate> d;
};

#endif
