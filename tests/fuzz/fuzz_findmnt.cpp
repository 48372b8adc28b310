// findmnt -J output (its view of /etc/fstab) and the table rewritten with a
// new entry over a recorded /etc/fstab.  Whatever the view says, the rewrite
// keeps the file's lines byte for byte and in order, drops only entry lines
// of the new entry's source (by their first field, or by a view entry of
// that source at their mount point), and puts the new entry last.
#include "fuzzsupport.h"

#include "hx2utils.h"
#include "testutil.h"
#include "ekvolumetables.h"

#include <QJsonArray>
#include <QJsonObject>

EK_FUZZ_SETUP()

namespace {

using namespace EkVolumeTables;

QStringList split(const QString &line)
{
    return EkFuzz::blankFields(line);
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
    const QList<QByteArray> in = old.split('\n');
    QList<QByteArray> kept = out.split('\n');
    EK_FUZZ_ASSERT(split(QString::fromUtf8(kept.last())) == (QStringList{entry.source, entry.target, entry.fstype, entry.options, "0", "0"}));
    kept.removeLast();
    EK_FUZZ_ASSERT(EkFuzz::keptInOrder(kept, in));
    // The targets at which the view mounts the new entry's source.
    QStringList replaced;
    for (const QJsonValue &v : view) {
        if (toString(v.toObject().value(QLatin1String("source"))) == entry.source)
            replaced.append(toString(v.toObject().value(QLatin1String("target"))));
    }
    for (const QByteArray &line : in) {
        const QString trimmed = QString::fromUtf8(line).trimmed();
        if (trimmed.isEmpty() || trimmed.startsWith(QLatin1Char('#'))) {
            EK_FUZZ_ASSERT(kept.contains(line));
            continue;
        }
        const QStringList f = split(trimmed);
        const bool ours = unescapeField(f.value(0)) == entry.source || replaced.contains(unescapeField(f.value(1)));
        EK_FUZZ_ASSERT(ours || kept.contains(line));
    }
    return 0;
}
