#ifndef SANFILES_H
#define SANFILES_H

// Whole-file reads and writes of the SAN tests (target files, LIO
// configuration, canned sysfs entries); a write makes the directories.
// And the code a store operation answers.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include "hx2error.h"

inline QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

inline QJsonObject readJson(const QString &path) { return QJsonDocument::fromJson(readFile(path)).object(); }

inline bool writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// What a store operation answers: 0, or its error's code.
inline int answered(bool ok, const HX2Error &err) { return ok ? 0 : err.errcode(); }

#endif
