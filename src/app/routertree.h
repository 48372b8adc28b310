#ifndef ROUTERTREE_H
#define ROUTERTREE_H

#include "ekservices.h"

#include <QList>
#include <QStringList>

#include <memory>

class HX2TodoRouter;
class RequestRouter;
class RouterTreePrivate;

// The agent's router tree, built here and nowhere else: the agent, its
// tests and its fuzz target serve commands through the same tree.
// RequestRouter is the top (the local channel's router, and the front
// end's entry); below it the domain routers, in the order that decides
// which serves a name two of them register: RAID, LVM, disk, account,
// storage, SAN.  Every router takes what it needs of `services`, so the
// routers of one tree share its claim registry.  The tree does not change
// once built.
class RouterTree
{
public:
    explicit RouterTree(const EkServices &services);
    ~RouterTree();
    RouterTree(const RouterTree &) = delete;
    RouterTree &operator=(const RouterTree &) = delete;

    RequestRouter *top() const;
    // Every router of the tree: the top, then the domain routers in order.
    QList<HX2TodoRouter *> routers() const;
    // The commands of the whole tree by the names a client sends, in the
    // order of the routers and of their registrations: the ordinary ones,
    // and the local-only ones.
    QStringList commands() const;
    QStringList localCommands() const;
    // For tests: waits until no account import runs.
    bool waitIdle(int timeoutMs) const;

private:
    std::unique_ptr<RouterTreePrivate> d;
};

#endif
