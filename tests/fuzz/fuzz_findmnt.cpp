// findmnt -J output (its view of /etc/fstab) and the table rebuilt from it
// with a new entry, over a recorded /etc/fstab.  A rebuilt table keeps the
// file's comments, has one line of six fields per entry of the view (less
// the one the new entry replaces) and the new entry last, and each line reads
// back as the view's mount point and source.
#include "fuzzsupport.h"

#include "hx2utils.h"
#include "testutil.h"
#include "volumetables.h"

#include <QJsonArray>
#include <QJsonObject>

EK_FUZZ_SETUP()

namespace {

using namespace EkVolumeTables;

QStringList split(const QString &line)
{
    return EkFuzz::blankFields(line);
}

// A view's text as a table can hold it: UTF-8 (JSON's \u escapes can name
// a lone surrogate, which no file name holds).
QString written(const QJsonValue &value)
{
    return QString::fromUtf8(toString(value).toUtf8());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const QByteArray old = fixture(QStringLiteral("etc-fstab-input.txt"));
    bool ok = false;
    const QJsonArray view = findmntEntries(EkFuzz::bytes(data, size), &ok);
    EK_FUZZ_ASSERT(ok || view.isEmpty());
    const FstabEntry entry{QStringLiteral("/dev/mapper/vg1-new"), QStringLiteral("/mnt/vg1/new"), QStringLiteral("ext4"),
                           QStringLiteral("nofail,defaults"), 0, 0};
    QByteArray out;
    if (!fstabText(out, old, ok, view, entry))
        return 0;
    EK_FUZZ_ASSERT(ok);
    EK_FUZZ_ASSERT(!out.contains('\0'));
    QList<QJsonObject> kept;
    for (const QJsonValue &v : view) {
        if (toString(v.toObject().value(QLatin1String("source"))) != entry.source)
            kept.append(v.toObject());
    }
    const QStringList lines = QString::fromUtf8(out).split(QLatin1Char('\n'));
    EK_FUZZ_ASSERT(lines.size() == kept.size() + 2);
    EK_FUZZ_ASSERT(lines.first() == QLatin1String("# /etc/fstab: static file system information."));
    EK_FUZZ_ASSERT(split(lines.last()) == (QStringList{entry.source, entry.target, entry.fstype, entry.options, "0", "0"}));
    for (int i = 0; i < kept.size(); ++i) {
        const QJsonObject e = kept.at(i);
        const QStringList f = split(lines.at(i + 1));
        // findmnt prints the dump and pass numbers as numbers.
        if (!e.value(QLatin1String("freq")).isString() && !e.value(QLatin1String("passno")).isString())
            EK_FUZZ_ASSERT(f.size() == 6);
        EK_FUZZ_ASSERT(unescapeField(f.value(1)) == written(e.value(QLatin1String("target"))));
        const QString source = written(e.value(QLatin1String("source")));
        const QString uuid = written(e.value(QLatin1String("uuid")));
        const QString first = unescapeField(f.value(0));
        EK_FUZZ_ASSERT(first == source || first == QStringLiteral("UUID=") + uuid
                       || (source.isEmpty() && uuid.isEmpty() && old.contains(f.value(0).toUtf8())));
    }
    return 0;
}
