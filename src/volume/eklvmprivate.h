#ifndef EKLVMPRIVATE_H
#define EKLVMPRIVATE_H

#include "ekdisk.h"
#include "ekfilesystem.h"
#include "eklvm.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QMutex>

class EkLvmPrivate
{
public:
    explicit EkLvmPrivate(EkLvm *owner) : q(owner) {}

    EkLvm *q;
    EkDisk disk;
    EkFileSystem fileSystem;
    QMutex creatingMutex;
    QJsonObject creating;

    QList<QJsonObject> getLvArray(const QByteArray &bytes) const;
    bool crypttabAppend(const QString &vg, const QString &lv, const QString &device, const QString &pwd) const;
    QJsonArray fstabLoad() const;
    bool fstabAppend(const QString &source, const QString &target, const QString &fstype, const QString &options,
                     int freq, int passno) const;

    bool lvRemoveCrypt(const QString &vg, const QString &lv, const QString &path, bool encrypted, HX2Error *err) const;
    // The checks every creation makes before any tool runs.
    bool checkCreation(HX2Error &err, const QString &vg, const QString &lv, const QString &fstype, const QString &pwd) const;
    // Encrypt (when a passphrase is given), format, mount; "lun" is tagged.
    bool finish(HX2Error &err, const QString &vg, const QString &lv, const QString &fstype, int blockSize,
                const QString &pwd) const;
    // Removes what a failed creation made: the volume and its thin pool.
    void rollBack(const QString &vg, const QString &lv, const QString &type) const;
    void setCreating(const QString &key, bool running);

    // The devices a client named for a group, checked before anything
    // touches them: distinct, block devices, not holding a mounted file
    // system, not a member of a group, free by the exclusive-open probe.
    bool checkDevices(HX2Error &err, QStringList &devs) const;
};

#endif
