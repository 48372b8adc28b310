#include "testutil.h"

#include <QFile>
#include <QJsonDocument>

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
