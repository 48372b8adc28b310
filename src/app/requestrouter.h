#ifndef REQUESTROUTER_H
#define REQUESTROUTER_H

#include "ekservices.h"
#include "hx2todorouter.h"

#include <QString>
#include <memory>

class RequestRouterPrivate;

// The top of the agent's router tree: passes commands to the domain routers
// and serves the descriptions of every command (help_interfaces), the port
// switch of the HTTP/WebSocket front end (httpserver_relisten) and the
// local-only session commands (EkSession_get, EkSession_set,
// EkSession_clear).
//
// It also carries the commands of the maintenance of the system disk
// (SystemImage: listing the system images under /storages, writing one to
// the boot device, pointing the boot loader at the kernel on that device)
// and a delayed reboot or power-off.  Those slots are registered as no
// command, so no command, and no help request, can reach them whatever
// their form: only the program calls them.
class RequestRouter : public HX2TodoRouter
{
    Q_OBJECT
public:
    // Takes the claim registry (the restore and the boot-loader repair
    // claim the boot device), the session store, the port switch and the
    // operation log; without a session store no caller is logged in.
    explicit RequestRouter(const EkServices &services, QObject *parent = nullptr);
    ~RequestRouter() override;

    // The fixed description of help_interfaces.
    static QJsonObject helpInterfacesDescription();
    // The fixed description of httpserver_relisten.
    static QJsonObject relistenDescription();

signals:
    void doActiveTimer(int action);

protected:
    void timerEvent(QTimerEvent *event) override;

private slots:
    void help_interfaces(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *envObject);
    void httpserver_relisten(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *envObject);
    void system_mirrors(QJsonObject *retObject, const QJsonObject &cmdObject, QJsonObject &envObject);
    void system_restore(QJsonObject *retObject, const QJsonObject &cmdObject, QJsonObject &envObject);
    void system_restore_progress(QJsonObject *retObject, const QJsonObject &cmdObject, QJsonObject &envObject);
    void system_grubfix(QJsonObject *retObject, const QJsonObject &cmdObject, QJsonObject &envObject);
    void system_reboot(QJsonObject *retObject, const QJsonObject &cmdObject, QJsonObject &envObject);
    void system_shutdown(QJsonObject *retObject, const QJsonObject &cmdObject, QJsonObject &envObject);
    void session_generate(QJsonObject *retObject, const QJsonObject &cmdObject, QJsonObject &envObject);
    void __LS__EkSession_get(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *envObject);
    void __LS__EkSession_set(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *envObject);
    void __LS__EkSession_clear(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *envObject);
    void activeTimer(int action);

private:
    std::unique_ptr<RequestRouterPrivate> d;
};

#endif
