/*
 * Answers storage_mountpoints, the one storage command, with EkStorage's mount-point list; the
 * command's parameters are not read.
 */
#include "ekstoragerouter.h"

#include "hx2reply.h"
#include "ekstorage.h"

class EkStorageRouterPrivate
{
public:
    EkStorage storage;
};

EkStorageRouter::EkStorageRouter(QObject *parent) : HX2TodoRouter(parent), d(new EkStorageRouterPrivate)
{
    command("storage_mountpoints", &EkStorageRouter::storage_mountpoints);
}

EkStorageRouter::~EkStorageRouter() = default;

void EkStorageRouter::storage_mountpoints(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *envObject)
{
    Q_UNUSED(cmdObject);
    Q_UNUSED(envObject);
    HX2Reply::ok(retObject, d->storage.mountpoints());
}
