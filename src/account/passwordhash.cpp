/*
 * Hashes import passwords as SHA-512 crypt strings by piping them, one per line, into `openssl
 * passwd -6 -stdin`. The wanted passwords are split into chunks of kPerRun, and up to
 * kParallelRuns threads, the calling one included, take chunks from a shared counter until none is
 * left. Each run writes only its own slots of a shared vector. A password that is skipped, or
 * whose run fails, yields an empty string at its index.
 */
#include "passwordhash.h"

#include "accountcheck.h"
#include "hx2logger.h"
#include "hx2process.h"

#include <QList>

#include <atomic>
#include <thread>
#include <vector>

namespace {

const int kStartMs = 2000;
const int kFinishMs = 5000;
// What one more password may add to a run's finish time-out.
const int kPerPasswordMs = 50;

void warnTool(const HX2ProcessResult &r)
{
    if (HX2Logger *logger = HX2Logger::i())
        logger->write(HX2Logger::Warn, QStringLiteral("account"), QStringLiteral("openssl"), 0,
                      "openssl passwd failed (started %d, finished %d, exit %d): %s", r.started, r.finished,
                      r.exitCode, QString::fromUtf8(r.err).trimmed().toUtf8().constData());
}

// One run for the passwords at `indexes`; their hashes go into `out`.
void hashRun(const QStringList &args, const QStringList &passwords, const QList<int> &indexes,
             std::vector<QString> &out)
{
    QByteArray input;
    for (int i : indexes)
        input += passwords.at(i).toUtf8() + '\n';
    const HX2ProcessResult r = HX2Process::run(QStringLiteral("openssl"), args, kStartMs,
                                               kFinishMs + kPerPasswordMs * indexes.size(), input);
    const QStringList lines = QString::fromUtf8(r.out).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // Lines are matched to passwords by order alone, so a wrong count leaves the whole chunk's
    // hashes empty.
    if (!r.ok() || lines.size() != indexes.size()) {
        warnTool(r);
        return;
    }
    for (int i = 0; i < lines.size(); ++i) {
        const QString h = lines.at(i).trimmed();
        // Any answer line that is not a "$6$" hash leaves that password's slot empty.
        if (h.startsWith(QLatin1String("$6$")))
            out[static_cast<size_t>(indexes.at(i))] = h;
    }
}

} // namespace

QStringList EkPasswordHash::hash(const QStringList &passwords, const QString &salt)
{
    QStringList out;
    QList<int> todo;
    for (int i = 0; i < passwords.size(); ++i) {
        out.append(QString());
        // Empty passwords, and those isImportPassword rejects, never reach openssl and keep an
        // empty string.
        if (!passwords.at(i).isEmpty() && isImportPassword(passwords.at(i)))
            todo.append(i);
    }
    QStringList args{QStringLiteral("passwd"), QStringLiteral("-6")};
    if (!salt.isEmpty())
        args << QStringLiteral("-salt") << salt;
    args << QStringLiteral("-stdin");

    QList<QList<int>> chunks;
    // With a run size of 3, seven wanted indexes give the chunks [0,1,2], [3,4,5] and [6].
    for (int i = 0; i < todo.size(); i += kPerRun)
        chunks.append(todo.mid(i, kPerRun));
    // Each run writes only its own indexes of `hashes`, which no one resizes meanwhile.
    std::vector<QString> hashes(static_cast<size_t>(passwords.size()));
    std::atomic<int> nextChunk{0};
    auto worker = [&]() {
        // fetch_add hands each chunk number to exactly one thread; a thread stops once its number
        // passes the last chunk.
        for (int c = nextChunk.fetch_add(1); c < chunks.size(); c = nextChunk.fetch_add(1))
            hashRun(args, passwords, chunks.at(c), hashes);
    };
    std::vector<std::thread> threads;
    // Counting starts at 1 because the calling thread is a worker too, and no more threads start
    // than there are chunks.
    for (int t = 1; t < kParallelRuns && t < chunks.size(); ++t)
        threads.emplace_back(worker);
    worker();
    for (std::thread &t : threads)
        t.join();
    for (int i : todo)
        out[i] = hashes[static_cast<size_t>(i)];
    return out;
}
