#ifndef EKPASSWORDHASH_H
#define EKPASSWORDHASH_H

#include <QString>
#include <QStringList>

// SHA-512 crypt hashes ("$6$...") made by `openssl passwd -6`.  The
// passwords reach the tool on its standard input, one a line (-stdin), never
// on its command line, where any local user could read them.  Many
// passwords go through one run, a few runs side by side, since starting the
// tool costs more than one hash.
class EkPasswordHash
{
public:
    EkPasswordHash() = delete;

    // One hash per password, in order; an empty text where the tool did not
    // start, failed, timed out or answered something else than a hash, and
    // for a password that cannot travel on one line (see isImportPassword).
    // With a salt every hash uses it (equal passwords give equal hashes);
    // without one the tool draws a fresh random salt for each password.
    static QStringList hash(const QStringList &passwords, const QString &salt = QString());

    // Passwords per run and runs at a time.
    static const int kPerRun = 250;
    static const int kParallelRuns = 4;
};

#endif
