#ifndef HX2PARAMS_H
#define HX2PARAMS_H

#include <QJsonObject>
#include <QString>

// Reading a command's parameters ("params" of the command object).
class HX2Params
{
public:
    // The parameter as text (toString: a number as its digits, anything
    // but a string or number as empty) with surrounding white space
    // removed.
    static QString text(const QJsonObject &params, const char *key);
    // The parameter when it is a string, with surrounding white space
    // removed; empty for anything else.
    static QString string(const QJsonObject &params, const char *key);
};

#endif
