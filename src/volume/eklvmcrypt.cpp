// LUKS encryption of a logical volume.
#include "eklvm.h"
#include "hx2codes.h"
#include "eklvm_p.h"

#include "ekvolumetables.h"

namespace {

const int kCryptMs = 900000;

} // namespace

bool EkLvmPrivate::passphraseOk(HX2Error &err, const QString &pwd, bool required)
{
    // cryptsetup reads a piped passphrase up to its first newline, while the
    // key file holds every byte: a newline would make the two disagree.
    if (!pwd.contains(QLatin1Char('\n')) && !(required && pwd.isEmpty()))
        return true;
    err.setError(HX2Codes::BadParameter, "密码不能为空，也不能包含换行符");
    return false;
}

bool EkLvm::lvEncrypt(HX2Error &err, const QString &vg, const QString &lv, const QString &pwd) const
{
    if (!checkName(err, vg) || !checkName(err, lv) || !d->passphraseOk(err, pwd, true))
        return false;
    QString path;
    if (!toVolume(vg, lv, &path)) {
        err.setError(HX2Codes::NotFound, "逻辑卷不存在");
        return false;
    }
    // A volume of the system's group is the system's, wherever it lies.
    if (!d->checkGroup(err, vg))
        return false;
    const QString node = EkDisk::kernelNode(path);
    if (node.isEmpty()) {
        err.setError(HX2Codes::NotFound, "逻辑卷不存在");
        return false;
    }
    // luksFormat overwrites the volume: claimed, and free while claimed.
    EkDeviceClaim claim;
    if (!d->claims.claim(QStringList{node}, QStringLiteral("lv_encrypt ") + vg + QLatin1Char('/') + lv, claim)
        || EkDisk::inUse(node)) {
        err.setError(HX2Codes::DeviceInUse, "磁盘设备被占用中: %s", qUtf8Printable(path));
        return false;
    }
    return d->encrypt(err, vg, lv, path, pwd);
}

bool EkLvmPrivate::encrypt(HX2Error &err, const QString &vg, const QString &lv, const QString &path, const QString &pwd) const
{
    // The volume's node, once: cryptsetup writes to that device and no
    // other, whatever becomes of the volume's links meanwhile.
    const QString node = EkDisk::kernelNode(path);
    if (node.isEmpty()) {
        err.setError(HX2Codes::NotFound, "逻辑卷不存在");
        return false;
    }
    // luksFormat overwrites the device: never the system's disk or
    // anything on it (a volume of the system's own group), and not while
    // the disks cannot be told.
    HX2Error lsblk;
    const QJsonObject tree = disk.alload(lsblk);
    if (lsblk.errcode()) {
        err = lsblk;
        return false;
    }
    if (EkDisk::onSystemDisk(tree, node)) {
        err.setError(HX2Codes::DeviceInUse, "磁盘设备被占用中: %s", qUtf8Printable(path));
        return false;
    }
    const QByteArray input = pwd.toUtf8() + '\n';
    // XTS with 64-bit sector IVs: CBC with plain IVs leaks patterns of the
    // data and repeats IVs past 2 TiB.
    if (!tool(err, QStringLiteral("cryptsetup"),
              QStringList{QStringLiteral("-q"), QStringLiteral("-c"), QStringLiteral("aes-xts-plain64"), QStringLiteral("luksFormat"), node},
              kCryptMs, input))
        return false;
    if (!tool(err, QStringLiteral("cryptsetup"), QStringList{QStringLiteral("luksOpen"), node, EkVolumeTables::mappingName(vg, lv)},
              kCryptMs, input))
        return false;
    // The tag decides which device is formatted next: it must be there.
    return tool(err, QStringLiteral("lvchange"), QStringList{QStringLiteral("-y"), path, QStringLiteral("--addtag"), QStringLiteral("crypt")});
}
