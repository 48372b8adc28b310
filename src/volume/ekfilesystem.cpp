/*
 * Formats block devices with the mkfs tool for one of five file-system types and answers the mount
 * options and minimum volume size for each type. The public class forwards to its private part,
 * which builds the command line and runs it through HX2Process with a long time limit. The option
 * and size tables are JSON text parsed on each lookup, so an unknown type simply finds no entry.
 */
#include "ekfilesystem.h"
#include "hx2codes.h"
#include "eklvmcodes.h"
#include "ekfilesystem_p.h"

#include "hx2process.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace {

// The file-system types formatCmd knows how to build commands for.
const QStringList G_FSTYPES{QStringLiteral("ext3"), QStringLiteral("ext4"), QStringLiteral("ntfs"), QStringLiteral("xfs"),
                            QStringLiteral("btrfs")};

const char kMountOptions[] = R"({
    "ext3": "nofail,defaults,usrjquota=aquota.user,grpjquota=aquota.group,jqfmt=vfsv0",
    "ext4": "nofail,defaults,usrjquota=aquota.user,grpjquota=aquota.group,jqfmt=vfsv0",
    "ntfs": "nofail,defaults,usrjquota=aquota.user,grpjquota=aquota.group,jqfmt=vfsv0",
    "xfs": "nofail,defaults,usrquota,grpquota",
    "btrfs": "nofail,defaults"
})";

// mkfs.xfs refuses file systems below 300 MB, so an xfs volume starts at
// 300 MiB; the others at the smallest size their mkfs accepts with room.
const char kMinSizes[] = R"({
    "ext3": 32,
    "ext4": 32,
    "ntfs": 32,
    "xfs": 300,
    "btrfs": 128,
    "lun": 32
})";

const int kFormatMs = 7200000;

// Parses the text on every call; a key not present yields an undefined value, which callers turn
// into 0 or an empty string.
QJsonObject table(const char *text) { return QJsonDocument::fromJson(QByteArray(text)).object(); }

} // namespace

EkFileSystem::EkFileSystem(QObject *parent) : QObject(parent), d(new EkFileSystemPrivate) {}

EkFileSystem::~EkFileSystem() = default;

QStringList EkFileSystem::fstypes() { return G_FSTYPES; }

// Unknown types give 0. The table also has a "lun" entry, which is not a file-system type.
int EkFileSystem::minSize(const QString &type) { return table(kMinSizes).value(type).toInt(0); }

QString EkFileSystem::mountOptions(const QString &type) const { return d->mountOptions(type); }

bool EkFileSystem::format(HX2Error &err, const QString &dev, const QString &type, int blockSize) const
{
    return d->format(err, dev, type, blockSize);
}

QString EkFileSystemPrivate::mountOptions(const QString &type) const { return table(kMountOptions).value(type).toString(); }

bool EkFileSystemPrivate::formatCmd(QString &program, QStringList &args, const QString &dev, const QString &type,
                                    int blockSize) const
{
    // A block size below 1 falls back to 4096. Only the ext and xfs commands pass it on; ntfs and
    // btrfs ignore it.
    const QString block = QString::number(blockSize < 1 ? 4096 : blockSize);
    if (type == QLatin1String("ext3") || type == QLatin1String("ext4")) {
        program = QStringLiteral("mkfs.") + type;
        // For ext3 and ext4 the block size follows the device argument; xfs takes it as "size="
        // plus the number.
        args = QStringList{QStringLiteral("-F"), QStringLiteral("-q"), QStringLiteral("-T"), QStringLiteral("largefile"), dev,
                           QStringLiteral("-b"), block};
    } else if (type == QLatin1String("ntfs")) {
        program = QStringLiteral("mkfs.ntfs");
        args = QStringList{QStringLiteral("-f"), QStringLiteral("-q"), dev};
    } else if (type == QLatin1String("xfs")) {
        program = QStringLiteral("mkfs.xfs");
        args = QStringList{QStringLiteral("-f"), QStringLiteral("-q"), QStringLiteral("-b"), QStringLiteral("size=") + block, dev};
    } else if (type == QLatin1String("btrfs")) {
        program = QStringLiteral("mkfs.btrfs");
        args = QStringList{QStringLiteral("-f"), QStringLiteral("-q"), dev};
    } else {
        // An unknown type leaves program and args untouched, and format reports it as an
        // unsupported file system.
        return false;
    }
    return true;
}

bool EkFileSystemPrivate::format(HX2Error &err, const QString &dev, const QString &type, int blockSize) const
{
    QString program;
    QStringList args;
    if (!formatCmd(program, args, dev, type, blockSize)) {
        err.setError(EkLvmCodes::BadFileSystem, "不支持该文件系统类型");
        return false;
    }
    // The formatting run may take up to kFormatMs, two hours; HX2Process::check maps a failed run
    // to ToolFailed with the tool's stderr quoted.
    return HX2Process::check(HX2Process::run(program, args, HX2Process::StartMs, kFormatMs), err, HX2Codes::ToolFailed, HX2Process::QuoteStderr);
}
