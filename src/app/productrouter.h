#ifndef PRODUCTROUTER_H
#define PRODUCTROUTER_H

#include "hx2todorouter.h"

// Identifies the product.  The application keeps one but does not put it
// into the router tree, so no client reaches product_info.
class ProductRouter : public HX2TodoRouter
{
    Q_OBJECT
public:
    explicit ProductRouter(QObject *parent = nullptr);
    ~ProductRouter() override;

private slots:
    void product_info(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *envObject);
};

#endif
