/*
 * Declares EkFileSystemPrivate with the mount-options lookup, the builder of a format command's
 * program and arguments, and format itself.
 */
#ifndef EKFILESYSTEMPRIVATE_H
#define EKFILESYSTEMPRIVATE_H

#include "ekfilesystem.h"

class EkFileSystemPrivate
{
public:
    QString mountOptions(const QString &type) const;
    bool formatCmd(QString &program, QStringList &args, const QString &dev, const QString &type, int blockSize) const;
    bool format(HX2Error &err, const QString &dev, const QString &type, int blockSize) const;
};

#endif
