#ifndef ROUTERCALL_H
#define ROUTERCALL_H

#include <QJsonObject>
#include <QString>

class HX2TodoRouter;

// A command as the local client sends it: its name and parameters.
QJsonObject request(const QString &name, const QJsonObject &params = QJsonObject());

// What a failed local-only search leaves in the reply before the ordinary
// slots are asked.
QJsonObject unservedReply();

// One command through a router in this process, the way the local channel
// hands it on: the reply starts as `preset` and the slot writes into it.
// `served`, when given, receives whether a slot took the command.
QJsonObject call(HX2TodoRouter &router, const QJsonObject &command, bool *served = nullptr,
                 const QJsonObject &preset = unservedReply());

// The same, with "served": false in the reply of a command no slot took,
// so that a table of cases compares one object.
QJsonObject callMarked(HX2TodoRouter &router, const QJsonObject &command);

#endif
