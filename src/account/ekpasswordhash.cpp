/*
 * Hashes passwords by running `openssl passwd -6 -stdin`, one password per input line, in chunks
 * of kPerRun that HX2Worker::forEach runs with kParallelRuns. The runs share one vector sized to
 * the input, and each run writes only its own chunk's indexes. The results are then copied back in
 * input order. An index stays empty when its password was skipped or its run produced no usable
 * hash.
 */
#include "ekpasswordhash.h"

#include "accountcheck.h"
#include "hx2logger.h"
#include "hx2process.h"
#include "hx2worker.h"

#include <QList>

#include <vector>

namespace {

const int kStartMs = 2000;
const int kFinishMs = 5000;
// What one more password may add to a run's finish time-out.
const int kPerPasswordMs = 50;

// One run for the passwords at `indexes`; their hashes go into `out`.
void hashRun(const QStringList &args, const QStringList &passwords, const QList<int> &indexes,
             std::vector<QString> &out)
{
    QByteArray input;
    for (int i : indexes)
        input += passwords.at(i).toUtf8() + '\n';
    const HX2ProcessResult r = HX2Process::run(QStringLiteral("openssl"), args, kStartMs,
                                               kFinishMs + kPerPasswordMs * indexes.size(), input);
    if (!HX2Process::check(r))
        return;
    const QStringList lines = QString::fromUtf8(r.out).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // Lines can be matched to passwords only by position, so a count mismatch drops the whole
    // chunk and leaves its hashes empty.
    if (lines.size() != indexes.size()) {
        if (HX2Logger *logger = HX2Logger::i())
            logger->write(HX2Logger::Warn, QStringLiteral("account"), QStringLiteral("openssl"), 0,
                          "openssl passwd gave %d lines for %d passwords", int(lines.size()), int(indexes.size()));
        return;
    }
    for (int i = 0; i < lines.size(); ++i) {
        const QString h = lines.at(i).trimmed();
        // Only a line that starts like a SHA-512 crypt hash is kept; any other line leaves that
        // index empty.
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
        // Empty or refused passwords keep their empty slot and never reach openssl.
        if (!passwords.at(i).isEmpty() && isImportPassword(passwords.at(i)))
            todo.append(i);
    }
    QStringList args{QStringLiteral("passwd"), QStringLiteral("-6")};
    if (!salt.isEmpty())
        args << QStringLiteral("-salt") << salt;
    args << QStringLiteral("-stdin");

    QList<QList<int>> chunks;
    // For example, 600 queued indexes give chunks of 250, 250 and 100.
    for (int i = 0; i < todo.size(); i += kPerRun)
        chunks.append(todo.mid(i, kPerRun));
    // Each run writes only its own indexes of `hashes`, which no one resizes meanwhile.
    std::vector<QString> hashes(static_cast<size_t>(passwords.size()));
    HX2Worker::forEach(chunks.size(), kParallelRuns, "ekpwhash",
                       [&](int c) { hashRun(args, passwords, chunks.at(c), hashes); });
    for (int i : todo)
        out[i] = hashes[static_cast<size_t>(i)];
    return out;
}
