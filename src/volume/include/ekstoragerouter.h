/*
 * Declares the router for the single `storage_mountpoints` command, its state kept behind `d` so
 * the header never needs the private type.
 */
#ifndef EKSTORAGEROUTER_H
#define EKSTORAGEROUTER_H

#include "hx2todorouter.h"

#include <memory>

class EkStorageRouterPrivate;

// The command storage_mountpoints: the mounted logical volumes.
class EkStorageRouter : public HX2TodoRouter
{
    Q_OBJECT
public:
    explicit EkStorageRouter(QObject *parent = nullptr);
    ~EkStorageRouter() override;

private slots:
    void storage_mountpoints(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *envObject);

private:
    std::unique_ptr<EkStorageRouterPrivate> d;
};

#endif
