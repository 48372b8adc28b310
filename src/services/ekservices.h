#ifndef EKSERVICES_H
#define EKSERVICES_H

#include <QString>

#include <atomic>
#include <functional>
#include <memory>

class EkDeviceClaims;
class HX2SessionDb;

// What the application hands to the routers it builds, in one bundle: the
// few things the whole process shares, so that no router or connection
// handler reaches for the application object.  The application (AppData)
// fills it in before it builds its routers and owns everything it points
// at for the life of the process; a router takes what it needs of it in
// its constructor and keeps nothing else.  A member left empty is one the
// process does not have: a test builds a router with only what it
// exercises.  A plain bundle of handles, as HX2Job::Start is.
struct EkServices
{
    // A registry of its own, and nothing else.
    EkServices();
    // Only the claim registry: what a router that changes disks needs.
    explicit EkServices(const EkDeviceClaims &registry);

    // The device-claim registry (ekdeviceclaims.h): every operation that
    // changes a disk claims its devices here first.  The routers of the
    // subsystems that change disks need it.  Never null: a bundle made
    // without a registry has one of its own, which every copy of the bundle
    // shares, and so do the routers built from it.  (A handle to the
    // handle, so that a library that never claims, the accounts', need not
    // see the registry's header.)
    std::shared_ptr<const EkDeviceClaims> claims;
    // The quit flag, set on SIGINT and SIGTERM; long operations read it
    // between their steps.
    const std::atomic<bool> *quit = nullptr;
    // The login sessions of the HTTP/WebSocket front end and of the local
    // session commands.
    HX2SessionDb *sessions = nullptr;
    // The group whose holders may use the local channel ("localgroup" of
    // the configuration), which no account import may hand out.  Asked at
    // each check, from any thread, so that a new configuration counts at
    // once.
    std::function<QString()> accessGroup;
    // The HTTP/WebSocket front end's port switch: 0 when it listens on the
    // port now, 9931 when it did already, 9999 when it cannot (the running
    // server keeps serving).  Called from any thread.
    std::function<int(int port)> relisten;
    // The operation log: one record of an operation (module, method,
    // level, result code, content, description) under the application's
    // name.
    std::function<void(const QString &module, const QString &method, int level, int code, const QString &content,
                       const QString &description)>
        record;
};

#endif
