#ifndef PEERCLIENT_H
#define PEERCLIENT_H

#include <QJsonObject>
#include <QString>

#include <QList>

// Sends one command from a forked child running under another uid/gid and
// exactly the supplementary groups given (the credential check sees a real
// foreign peer) and reports what came back.  While it waits, the caller's
// Qt events are processed, so a server in the calling process keeps serving.
enum class PeerOutcome { Answered, ClosedSilently, NoAnswer, Failed };

PeerOutcome callAsUser(const QString &socketPath, unsigned uid, unsigned gid, const QJsonObject &command,
                       QJsonObject *reply = nullptr, int timeoutMs = 5000,
                       const QList<unsigned> &groups = QList<unsigned>());

#endif
