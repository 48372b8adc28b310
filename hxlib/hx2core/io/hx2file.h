#ifndef HX2FILE_H
#define HX2FILE_H

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

// Whole-file reads and writes.  Savers create missing parent directories and
// report whether the file could be opened.  saveAtomic is the one writer for
// system files: the old content stays until the new one is complete on disk.
class HX2File
{
public:
    HX2File() = delete;

    static bool loadText(QString &out, const QString &path, const QString &codec = QString());
    static bool saveText(const QString &text, const QString &path, const QString &codec = QString());
    static bool saveBinary(const QByteArray &bytes, const QString &path);
    static bool saveJson(const QString &path, const QJsonValue &value, bool compact = false);
    static QByteArray readAll(const QString &path);
    static QJsonObject readJsonObject(const QString &path);
    static QJsonArray readJsonArray(const QString &path);

    // Writes the bytes to a temporary file in the target's directory
    // (".NAME.XXXXXX", locked while in use), fsyncs it, gives it the mode
    // (and the owner of the file it replaces) and renames it over the
    // target, then fsyncs the directory.  On any failure the target is left
    // as it was.  Temporary files of the same target that no writer holds
    // any more and that are older than its own (left by a writer that died)
    // are removed.  errorText, when given, receives the failing step.
    static bool saveAtomic(const QByteArray &bytes, const QString &path, int mode, QString *errorText = nullptr);
};

#endif
