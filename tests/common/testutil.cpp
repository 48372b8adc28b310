/*
 * Helpers for tests: they read fixture files from the fixtures directory set at build time, run a
 * program without a shell and collect its exit code and output, read a file's bytes, turn a list
 * into a set, and list a directory tree so that two listings can be compared to tell whether
 * anything changed.
 */
#include "testutil.h"

#include <QDateTime>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QProcess>

#include <cstdio>
#include <cstdlib>

QString fixturePath(const QString &name) { return QStringLiteral(EK_FIXTURES_DIR "/") + name; }

QByteArray fixture(const QString &name)
{
    QFile file(fixturePath(name));
    if (!file.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "missing fixture %s\n", qPrintable(name));
        // A missing fixture ends the whole test run here instead of handing the test empty data.
        std::abort();
    }
    return file.readAll();
}

QJsonObject fixtureJson(const QString &name) { return QJsonDocument::fromJson(fixture(name)).object(); }

ProgramRun runProgram(const QString &program, const QStringList &args, const QByteArray &input)
{
    QProcess p;
    p.start(program, args);
    ProgramRun r;
    // If the program never started, the result keeps its default code of -1 and empty output.
    if (!p.waitForStarted(10000))
        return r;
    p.write(input);
    p.closeWriteChannel();
    p.waitForFinished(60000);
    // A crash or kill reports -1, so it cannot be mistaken for a real exit code.
    r.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    return r;
}

QByteArray fileBytes(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QSet<QString> toSet(const QStringList &list)
{
    return QSet<QString>(list.begin(), list.end());
}

QString treeListing(const QString &root)
{
    QStringList entries;
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        const QFileInfo info = it.fileInfo();
        entries << QString("%1 %2 %3").arg(info.filePath()).arg(info.size()).arg(info.metadataChangeTime().toMSecsSinceEpoch());
    }
    // Sorting makes the listing independent of the iteration order, so two listings of an
    // unchanged tree compare equal.
    entries.sort();
    // An existing but empty root still yields its own path plus a newline, which is unlike the
    // empty string returned for a missing root.
    return QFileInfo::exists(root) ? root + "\n" + entries.join("\n") : QString();
}
