// /etc/fstab line handling: the file's entries read (blank-separated fields,
// octal escapes), the table rewritten with a new entry (findmnt's view of the
// file telling which lines mount the new entry's source), the new entry taken
// back, and a group's mounts removed.  The rewrite keeps every line but the
// older entries of the source byte for byte, in order, the new one last;
// taking it back leaves the rest as it was; the removal keeps every other
// line byte for byte and is done at once.
#include "fuzzsupport.h"

#include "ekvolumetables.h"

#include <QJsonArray>
#include <QJsonObject>

EK_FUZZ_SETUP()

namespace {

using namespace EkVolumeTables;

struct Table
{
    QStringList comments;
    QList<QStringList> entries;  // source, target, fstype, options, freq, passno
};

QStringList split(const QString &line)
{
    return EkFuzz::blankFields(line);
}

// The table as mount reads it, up to a NUL byte as the table writer does.
Table read(const QByteArray &bytes)
{
    const int nul = bytes.indexOf('\0');
    Table t;
    for (const QString &line : QString::fromUtf8(nul < 0 ? bytes : bytes.left(nul)).split(QLatin1Char('\n'))) {
        const QString trimmed = line.trimmed();
        if (trimmed.startsWith(QLatin1Char('#')))
            t.comments.append(line);
        else if (!trimmed.isEmpty()) {
            const QStringList f = split(trimmed);
            t.entries.append(QStringList{unescapeField(f.value(0)), unescapeField(f.value(1)), unescapeField(f.value(2)),
                                         unescapeField(f.value(3)), f.value(4), f.value(5)});
        }
    }
    return t;
}

// Missing fields as the writer fills them in.
QStringList filled(QStringList e)
{
    const char *defaults[] = {"", "", "auto", "defaults", "0", "0"};
    for (int i = 2; i < 6; ++i) {
        if (e.at(i).isEmpty())
            e[i] = QLatin1String(defaults[i]);
    }
    return e;
}

bool mountedBelowVg1(const QStringList &e)
{
    return e.at(1).startsWith(QLatin1String("/mnt/vg1/")) || e.at(1) == QLatin1String("/mnt/vg1");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray text = EkFuzz::bytes(data, size);
    const Table before = read(text);

    // findmnt's view of the file: its entries, with no device to resolve.
    QJsonArray view;
    for (const QStringList &e : before.entries)
        view.append(QJsonObject{{QStringLiteral("source"), e.at(0)}, {QStringLiteral("target"), e.at(1)},
                                {QStringLiteral("fstype"), e.at(2)}, {QStringLiteral("options"), e.at(3)},
                                {QStringLiteral("freq"), e.at(4)}, {QStringLiteral("passno"), e.at(5)}});
    const FstabEntry entry{QStringLiteral("/dev/mapper/vg1-new"), QStringLiteral("/mnt/vg1/new dir"), QStringLiteral("xfs"),
                           QStringLiteral("nofail,defaults"), 0, 0};
    QByteArray out;
    if (fstabText(out, text, true, view, entry)) {
        EK_FUZZ_ASSERT(!out.contains('\0'));
        // Every line as it was, less the source's older entries.
        const int nul = text.indexOf('\0');
        QList<QByteArray> lines = (nul < 0 ? text : text.left(nul)).split('\n');
        if (lines.last().isEmpty())
            lines.removeLast();
        QList<QByteArray> expected;
        for (const QByteArray &line : lines) {
            const QString trimmed = QString::fromUtf8(line).trimmed();
            const bool entryLine = !trimmed.isEmpty() && !trimmed.startsWith(QLatin1Char('#'));
            if (!entryLine || unescapeField(split(trimmed).value(0)) != entry.source)
                expected.append(line);
        }
        const QByteArray newLine = "/dev/mapper/vg1-new /mnt/vg1/new\\040dir xfs nofail,defaults 0 0";
        expected.append(newLine);
        EK_FUZZ_ASSERT(out == expected.join('\n'));
        const Table after = read(out);
        EK_FUZZ_ASSERT(after.comments == before.comments);
        EK_FUZZ_ASSERT(after.entries.last() == (QStringList{entry.source, entry.target, entry.fstype, entry.options,
                                                            QStringLiteral("0"), QStringLiteral("0")}));
        // Taking the new line back leaves the others.
        expected.removeLast();
        EK_FUZZ_ASSERT(fstabWithoutEntry(out, entry) == expected.join('\n'));
    }
    // Without findmnt's view a table with entries is never rewritten.
    EK_FUZZ_ASSERT(!fstabText(out, text, false, QJsonArray(), entry) || before.entries.isEmpty());

    const QByteArray without = fstabWithoutGroup(text, QStringLiteral("vg1"));
    EK_FUZZ_ASSERT(fstabWithoutGroup(without, QStringLiteral("vg1")) == without);
    const int nul = text.indexOf('\0');
    EK_FUZZ_ASSERT(without.isEmpty() || EkFuzz::keptInOrder(without.split('\n'), (nul < 0 ? text : text.left(nul)).split('\n')));
    // The group's mounts all go, every other entry stays.
    int others = 0;
    for (const QStringList &e : before.entries)
        others += mountedBelowVg1(e) ? 0 : 1;
    const Table after = read(without);
    for (const QStringList &e : after.entries)
        EK_FUZZ_ASSERT(!mountedBelowVg1(e));
    EK_FUZZ_ASSERT(after.entries.size() == others);
    return 0;
}
