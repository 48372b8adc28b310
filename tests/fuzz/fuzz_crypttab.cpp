// /etc/crypttab line handling: a container's line added (replacing older
// lines of the same container: three or more blank-separated fields, the
// second the device) and a group's lines removed.  The new line comes last
// and is the only such entry of its device; every other line is kept,
// trimmed, in order (blank lines go); both edits are done at once (a second
// one changes nothing); a key file removed with a group is one the agent
// named, in the key directory, of a line that went, and no line kept uses
// it.
#include "fuzzsupport.h"

#include "ekvolumetables.h"


EK_FUZZ_SETUP()

namespace {

using namespace EkVolumeTables;

QStringList split(const QByteArray &line)
{
    return EkFuzz::blankFields(QString::fromUtf8(line));
}

// An older line of the container: parted by single blanks, as the rewrite
// reads it.
bool ofDevice(const QByteArray &line, const QString &device)
{
    const QStringList f = QString::fromUtf8(line.trimmed()).split(QLatin1Char(' '), Qt::SkipEmptyParts);
    return f.size() >= 3 && f.at(1) == device;
}

bool isEntry(const QByteArray &line)
{
    const QByteArray t = line.trimmed();
    return !t.isEmpty() && !t.startsWith('#');
}

QList<QByteArray> lines(const QByteArray &text)
{
    const int nul = text.indexOf('\0');
    return (nul < 0 ? text : text.left(nul)).split('\n');
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray text = EkFuzz::bytes(data, size);
    const QList<QByteArray> in = lines(text);
    // Kept lines lose only their surrounding blanks.
    QList<QByteArray> trimmedIn;
    for (const QByteArray &line : in)
        trimmedIn.append(line.trimmed());

    const QString mapping = mappingName(QStringLiteral("vg1"), QStringLiteral("new-lv"));
    const QString device = QStringLiteral("/dev/vg1/new-lv");
    const QString key = keyFile(mapping);
    const QByteArray added = crypttabText(text, mapping, device, key);
    const QByteArray newLine = (mapping + QLatin1Char(' ') + device + QLatin1Char(' ') + key).toUtf8();
    const QList<QByteArray> out = added.split('\n');
    EK_FUZZ_ASSERT(out.last() == newLine);
    EK_FUZZ_ASSERT(crypttabText(added, mapping, device, key) == added);
    EK_FUZZ_ASSERT(EkFuzz::keptInOrder(out.mid(0, out.size() - 1), trimmedIn));
    for (int i = 0; i + 1 < out.size(); ++i) {
        EK_FUZZ_ASSERT(!out.at(i).trimmed().isEmpty());
        // No other entry of the container in the form the rewrite replaces.
        EK_FUZZ_ASSERT(!isEntry(out.at(i)) || !ofDevice(out.at(i), device));
    }
    // Only blank lines and lines of the container were dropped.
    int others = 0;
    for (const QByteArray &line : in)
        others += !line.trimmed().isEmpty() && !(isEntry(line) && ofDevice(line, device)) ? 1 : 0;
    EK_FUZZ_ASSERT(out.size() == others + 1);

    QStringList keys;
    const QByteArray without = crypttabWithoutGroup(text, QStringLiteral("vg1"), &keys);
    EK_FUZZ_ASSERT(without.isEmpty() || EkFuzz::keptInOrder(without.split('\n'), in));
    QStringList again;
    EK_FUZZ_ASSERT(crypttabWithoutGroup(without, QStringLiteral("vg1"), &again) == without && again.isEmpty());
    // Key files named as the agent names them, of lines that went, and
    // no kept line's key.
    for (const QString &k : keys) {
        EK_FUZZ_ASSERT(k.startsWith(paths().keyDir + QStringLiteral("/lvm.")) && k.endsWith(QLatin1String(".pass"))
                       && QString::fromUtf8(text).contains(k));
        for (const QByteArray &line : without.split('\n'))
            EK_FUZZ_ASSERT(!isEntry(line) || split(line).value(2) != k);
    }
    // The new container's line goes with its group.
    EK_FUZZ_ASSERT(!crypttabWithoutGroup(added, QStringLiteral("vg1")).contains(newLine));
    return 0;
}
