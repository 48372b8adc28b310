#ifndef TESTUTIL_H
#define TESTUTIL_H

#include <QByteArray>
#include <QJsonObject>
#include <QString>

// Contents of a file under tests/fixtures (a fatal test failure when missing).
QByteArray fixture(const QString &name);
QString fixturePath(const QString &name);
QJsonObject fixtureJson(const QString &name);

#endif
