#include "testutil.h"

#include <QFile>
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
    if (!p.waitForStarted(10000))
        return r;
    p.write(input);
    p.closeWriteChannel();
    p.waitForFinished(60000);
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
