#ifndef PEERCLIENT_H
#define PEERCLIENT_H

#include <QJsonObject>
#include <QString>

// Sends one command from a forked child running under another uid/gid (the
// credential check sees a real foreign peer) and reports what came back.
enum class PeerOutcome { Answered, ClosedSilently, NoAnswer, Failed };

PeerOutcome callAsUser(const QString &socketPath, unsigned uid, unsigned gid, const QJsonObject &command,
                       QJsonObject *reply = nullptr, int timeoutMs = 5000);

#endif
