#ifndef EKFILESYSTEM_H
#define EKFILESYSTEM_H

#include <QObject>
#include <QString>
#include <QStringList>

#include "hx2error.h"

#include <memory>

class EkFileSystemPrivate;

// The file systems the system can put on a logical volume: the supported
// types, the mount options of each, the smallest volume each may be made on
// and the mkfs command line that makes it.  The tables are fixed texts; the
// class keeps no state, so any thread may use it.
class EkFileSystem : public QObject
{
    Q_OBJECT
public:
    explicit EkFileSystem(QObject *parent = nullptr);
    ~EkFileSystem() override;

    static QStringList fstypes();
    // Minimum volume size in MiB; 0 for a type not in the table.
    static int minSize(const QString &type);
    QString mountOptions(const QString &type) const;
    // Makes the file system (mkfs, up to two hours).  9974 for an
    // unsupported type, 9999 with mkfs's standard error when it fails.
    bool format(HX2Error &err, const QString &dev, const QString &type, int blockSize) const;

private:
    std::unique_ptr<EkFileSystemPrivate> d;
    friend class EkFileSystemPrivate;
};

#endif
