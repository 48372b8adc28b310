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
    // The length in UTF-8 of the parameter when it is a string (-1 for
    // anything else), learnt without taking the text out: Qt hands a
    // string out as UTF-16, twice the bytes of a long ASCII text, so a
    // parameter that may be refused for its length is measured first.
    static qint64 utf8Size(const QJsonObject &params, const char *key);
};

#endif
