/*
 * Serves three disk inventory commands from one EkDisk that it owns. The constructor binds each
 * command name to its handler. Each handler fills an HX2Error, asks the disk for an inventory, and
 * passes both to HX2Reply::result to fill the reply.
 */
#include "ekdiskrouter.h"

#include "hx2reply.h"
#include "ekdisk.h"
#include "hx2error.h"
#include "hx2utils.h"

class EkDiskRouterPrivate
{
public:
    // Created without a parent, so the destructor below must delete it.
    EkDisk *disk = new EkDisk(nullptr);
    ~EkDiskRouterPrivate() { delete disk; }
};

EkDiskRouter::EkDiskRouter(QObject *parent) : HX2TodoRouter(parent), d(new EkDiskRouterPrivate)
{
    command("disk_alload", &EkDiskRouter::disk_alload);
    command("disk_allist", &EkDiskRouter::disk_allist);
    command("disk_overall", &EkDiskRouter::disk_overall);
}

EkDiskRouter::~EkDiskRouter() = default;

void EkDiskRouter::timerEvent(QTimerEvent *) {}

void EkDiskRouter::disk_alload(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *)
{
    // The "flags" parameter is read as a number and taken as EkDisk::DiskTypeFlags bits, e.g. 0x09
    // asks for Disk and Smart.
    const int flags = toInt(params(cmdObject).value(QLatin1String("flags")));
    HX2Error error;
    const QJsonObject inventory = d->disk->alload(error, EkDisk::DiskTypeFlags(flags));
    HX2Reply::result(retObject, inventory, error);
}

void EkDiskRouter::disk_allist(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *)
{
    Q_UNUSED(cmdObject);
    HX2Error error;
    const QJsonObject inventory = d->disk->allist(error);
    HX2Reply::result(retObject, inventory, error);
}

void EkDiskRouter::disk_overall(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *)
{
    Q_UNUSED(cmdObject);
    HX2Error error;
    // Unlike disk_allist, passes recurse as true.
    const QJsonObject inventory = d->disk->allist(error, true);
    HX2Reply::result(retObject, inventory, error);
}
