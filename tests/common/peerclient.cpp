/*
 * Runs one command over the local channel from a forked child that has taken on the given groups,
 * gid and uid, and turns the child's exit code into a PeerOutcome. The child reports mostly
 * through its exit status; on a reply it also writes the compact JSON down a pipe. The parent
 * reads that pipe to end-of-file while pumping Qt events, then reaps the child and parses the
 * bytes only for exit code 0.
 */
#include "peerclient.h"

#include "frameclient.h"

#include <QCoreApplication>
#include <QJsonDocument>

#include <vector>

#include <cerrno>
#include <grp.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

PeerOutcome callAsUser(const QString &socketPath, unsigned uid, unsigned gid, const QJsonObject &command,
                       QJsonObject *reply, int timeoutMs, const QList<unsigned> &groups)
{
    // Converted before the fork because setgroups takes a gid_t array; an empty list clears every
    // supplementary group.
    const std::vector<gid_t> groupList(groups.begin(), groups.end());
    int pipeFds[2];
    if (::pipe(pipeFds) != 0)
        return PeerOutcome::Failed;
    const pid_t child = ::fork();
    if (child < 0)
        return PeerOutcome::Failed;
    if (child == 0) {
        ::close(pipeFds[0]);
        // setgroups and setgid need privileges that setuid gives up, so the uid changes last; exit
        // code 3, like 4, maps to Failed.
        if (::setgroups(groupList.size(), groupList.data()) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)
            ::_exit(3);
        FrameClient client;
        if (!client.connectTo(socketPath, 2000))
            ::_exit(4);
        // The agent may drop a refused peer before its frame is even sent.
        if (!client.send(command))
            ::_exit(7);
        // A peer closed without a reply shares exit code 7 with a failed send: ClosedSilently.
        if (client.waitClosedSilently(timeoutMs))
            ::_exit(7);
        QJsonObject answer;
        if (client.readReply(answer, timeoutMs)) {
            const QByteArray bytes = QJsonDocument(answer).toJson(QJsonDocument::Compact);
            (void)::write(pipeFds[1], bytes.constData(), static_cast<size_t>(bytes.size()));
            ::_exit(0);
        }
        ::_exit(6);
    }
    ::close(pipeFds[1]);
    QByteArray bytes;
    char buf[4096];
    for (;;) {
        pollfd p{pipeFds[0], POLLIN, 0};
        // A short poll keeps Qt events flowing, so a server in this process can answer the child
        // while the parent waits.
        const int r = ::poll(&p, 1, 10);
        if (r < 0 && errno != EINTR)
            break;
        if (r <= 0) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            continue;
        }
        const ssize_t n = ::read(pipeFds[0], buf, sizeof buf);
        // End-of-file comes once the child exits, since the parent closed its own write end above.
        if (n <= 0)
            break;
        bytes.append(buf, static_cast<int>(n));
    }
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child ended by a signal is Failed, whatever it wrote.
    if (!WIFEXITED(status))
        return PeerOutcome::Failed;
    switch (WEXITSTATUS(status)) {
    case 0:
        if (reply)
            *reply = QJsonDocument::fromJson(bytes).object();
        return PeerOutcome::Answered;
    case 6:
        return PeerOutcome::NoAnswer;
    case 7:
        return PeerOutcome::ClosedSilently;
    default:
        return PeerOutcome::Failed;
    }
}
