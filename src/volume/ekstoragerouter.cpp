#include "ekstoragerouter.h"

#include "ekstorage.h"

EkStorageRouter::EkStorageRouter(QObject *parent) : HX2TodoRouter(parent), m_storage(new EkStorage(nullptr)) {}

EkStorageRouter::~EkStorageRouter() { delete m_storage; }

void EkStorageRouter::storage_mountpoints(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *envObject)
{
    Q_UNUSED(envObject);
    if (isHelpRequest(cmdObject))
        return;
    answer(retObject, m_storage->mountpoints());
}
