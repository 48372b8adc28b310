#ifndef REQUESTROUTER_H
#define REQUESTROUTER_H

#include "hx2todorouter.h"

// The top of the agent's router tree: passes commands to the domain routers
// and serves the descriptions of every command (help_interfaces).
class RequestRouter : public HX2TodoRouter
{
    Q_OBJECT
public:
    explicit RequestRouter(QObject *parent = nullptr);
    ~RequestRouter() override;

    // The fixed description of help_interfaces.
    static QJsonObject helpInterfacesDescription();

private slots:
    void help_interfaces(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *envObject);
};

#endif
