#ifndef TESTUTIL_H
#define TESTUTIL_H

#include <QByteArray>
#include <QSet>
#include <QJsonObject>
#include <QString>
#include <QStringList>

// Contents of a file under tests/fixtures (a fatal test failure when missing).
QByteArray fixture(const QString &name);
QString fixturePath(const QString &name);
QJsonObject fixtureJson(const QString &name);

// A real program run by a test (no shell): its exit code (-1 when it did not
// start or was killed), standard output and standard error.
struct ProgramRun
{
    int code = -1;
    QByteArray out;
    QByteArray err;
};
ProgramRun runProgram(const QString &program, const QStringList &args, const QByteArray &input = QByteArray());
// A list as a set (device lists are handed on as sets).
QSet<QString> toSet(const QStringList &list);
// A file's bytes; empty when it cannot be read.
QByteArray fileBytes(const QString &path);
// Every path below `root` with its size and change time, one a line, for
// telling whether anything in a tree changed; empty when it does not exist.
QString treeListing(const QString &root);

#endif
