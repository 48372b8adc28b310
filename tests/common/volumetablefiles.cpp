/*
 * Points the volume tables' fstab, crypttab and key-folder paths into a test directory, then
 * deletes any tables already there.
 */
#include "volumetablefiles.h"

#include "ekvolumetables.h"

#include <QDir>
#include <QFile>

void volumeTablesIn(const QString &dir, const QString &keyDir)
{
    EkVolumeTables::Paths &paths = EkVolumeTables::paths();
    paths.fstab = QDir(dir).filePath(QStringLiteral("fstab"));
    paths.crypttab = QDir(dir).filePath(QStringLiteral("crypttab"));
    paths.keyDir = QDir(dir).filePath(keyDir);
    QFile::remove(paths.fstab);
    QFile::remove(paths.crypttab);
}
