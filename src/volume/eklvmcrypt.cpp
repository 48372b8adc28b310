// LUKS encryption of a logical volume.
#include "eklvm.h"
#include "eklvmprivate.h"

#include "volumetables.h"
#include "volumetool.h"

namespace {

const int kCryptMs = 900000;

} // namespace

bool EkLvm::lvEncrypt(HX2Error &err, const QString &vg, const QString &lv, const QString &pwd) const
{
    if (!checkName(err, vg) || !checkName(err, lv))
        return false;
    // cryptsetup reads a piped passphrase up to its first newline, while the
    // key file holds every byte: a newline would make the two disagree.
    if (pwd.isEmpty() || pwd.contains(QLatin1Char('\n'))) {
        err.setError(9995, "密码不能为空，也不能包含换行符");
        return false;
    }
    QString path;
    if (!toVolume(vg, lv, &path)) {
        err.setError(9994, "逻辑卷不存在");
        return false;
    }
    const QByteArray input = pwd.toUtf8() + '\n';
    // XTS with 64-bit sector IVs: CBC with plain IVs leaks patterns of the
    // data and repeats IVs past 2 TiB.
    if (!EkVolumeTool::run(err, QStringLiteral("cryptsetup"),
                           QStringList{QStringLiteral("-q"), QStringLiteral("-c"), QStringLiteral("aes-xts-plain64"),
                                       QStringLiteral("luksFormat"), path},
                           kCryptMs, input))
        return false;
    if (!EkVolumeTool::run(err, QStringLiteral("cryptsetup"),
                           QStringList{QStringLiteral("luksOpen"), path, EkVolumeTables::mappingName(vg, lv)}, kCryptMs, input))
        return false;
    // The tag decides which device is formatted next: it must be there.
    return EkVolumeTool::run(err, QStringLiteral("lvchange"),
                             QStringList{QStringLiteral("-y"), path, QStringLiteral("--addtag"), QStringLiteral("crypt")});
}
