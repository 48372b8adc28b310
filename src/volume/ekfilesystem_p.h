/*
 * Declares EkFileSystem's private helper: per-type mount options, the mkfs program and arguments
 * for a device, and the formatting run.
 */
#ifndef EKFILESYSTEM_P_H
#define EKFILESYSTEM_P_H

#include "ekfilesystem.h"

class EkFileSystemPrivate
{
public:
    QString mountOptions(const QString &type) const;
    bool formatCmd(QString &program, QStringList &args, const QString &dev, const QString &type, int blockSize) const;
    bool format(HX2Error &err, const QString &dev, const QString &type, int blockSize) const;
};

#endif
