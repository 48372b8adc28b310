/*
 * Owns every router of the tree as members of RouterTreePrivate and attaches each domain router
 * under the top, in the order routers() gives. The command lists join each router's names in that
 * same order, and waitIdle asks only the account router.
 */
#include "routertree.h"

#include "ekdiskrouter.h"
#include "eklvmrouter.h"
#include "ekraidrouter.h"
#include "ekstoragerouter.h"
#include "ektargetclirouter.h"
#include "ekuserrouter.h"
#include "requestrouter.h"

class RouterTreePrivate
{
public:
    // The disk and storage routers are built without services; all members are built in
    // declaration order, the top first.
    explicit RouterTreePrivate(const EkServices &services)
        : top(services), raid(services), lvm(services), user(services), targetcli(services)
    {
    }

    RequestRouter top;
    EkRaidRouter raid;
    EkLvmRouter lvm;
    EkDiskRouter disk;
    EkUserRouter user;
    EkStorageRouter storage;
    EkTargetcliRouter targetcli;
};

RouterTree::RouterTree(const EkServices &services) : d(new RouterTreePrivate(services))
{
    // mid(1) skips the top, so it is never added below itself.
    for (HX2TodoRouter *router : routers().mid(1))
        d->top.add(router);
}

RouterTree::~RouterTree() = default;

RequestRouter *RouterTree::top() const { return &d->top; }

QList<HX2TodoRouter *> RouterTree::routers() const
{
    return {&d->top, &d->raid, &d->lvm, &d->disk, &d->user, &d->storage, &d->targetcli};
}

QStringList RouterTree::commands() const
{
    QStringList names;
    for (const HX2TodoRouter *router : routers())
        names += router->commands();
    return names;
}

QStringList RouterTree::localCommands() const
{
    QStringList names;
    for (const HX2TodoRouter *router : routers())
        names += router->localCommands();
    return names;
}

bool RouterTree::waitIdle(int timeoutMs) const { return d->user.waitIdle(timeoutMs); }
