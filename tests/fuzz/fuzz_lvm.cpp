// The LVM tools' reports: fullreport, vgs and lvs JSON into the group /
// volume / physical-volume model, the volume check on the lv rows, and the
// text readers (vgs and lvs columns, pvscan, sizes, lvs warnings).  Every
// group and volume is keyed by its own name, flags are 0 or 1, no hidden
// volume shows, and the text readers give trimmed, non-empty words.
#include "fuzzsupport.h"

#include "hx2json.h"
#include "hx2utils.h"
#include "eklvmreport.h"

#include <QJsonArray>

EK_FUZZ_SETUP()

namespace {

// Accepts any non-empty string free of spaces and newlines; tabs and other control characters
// still pass, so the callers below check only those two separators.
bool word(const QString &w)
{
    return !w.isEmpty() && !w.contains(QLatin1Char(' ')) && !w.contains(QLatin1Char('\n'));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray text = EkFuzz::bytes(data, size);

    const QJsonObject groups = EkLvmReport::groups(text);
    // Read straight from the text or through the parse, the same groups.
    QJsonParseError error;
    const QJsonDocument doc = parseJson(text, &error);
    // The quick reader of the text must agree with the full parse: when the text fails to parse or
    // its top level is not an object, the groups must be an empty object, not a partial result.
    EK_FUZZ_ASSERT(groups == (error.error == QJsonParseError::NoError && doc.isObject() ? EkLvmReport::groupsOf(doc.object()) : QJsonObject()));
    for (auto it = groups.constBegin(); it != groups.constEnd(); ++it) {
        const QJsonObject group = it.value().toObject();
        EK_FUZZ_ASSERT(group.value(QLatin1String("name")).toString() == it.key());
        const QJsonObject lvs = group.value(QLatin1String("lvs")).toObject();
        for (auto lv = lvs.constBegin(); lv != lvs.constEnd(); ++lv) {
            const QJsonObject o = lv.value().toObject();
            EK_FUZZ_ASSERT(o.value(QLatin1String("name")).toString() == lv.key());
            EK_FUZZ_ASSERT(!lv.key().endsWith(QLatin1String("_unused_cache")));
            // A missing or non-numeric flag reads as -1 here and fails the check, so every listed
            // volume must carry both flags as exactly 0 or 1.
            const int crypt = o.value(QLatin1String("crypt")).toInt(-1);
            const int thin = o.value(QLatin1String("thin")).toInt(-1);
            EK_FUZZ_ASSERT((crypt == 0 || crypt == 1) && (thin == 0 || thin == 1));
            EK_FUZZ_ASSERT(o.value(QLatin1String("type")).toString() != QLatin1String("crypt"));
        }
        const QJsonObject devs = group.value(QLatin1String("devs")).toObject();
        for (auto dev = devs.constBegin(); dev != devs.constEnd(); ++dev)
            EK_FUZZ_ASSERT(dev.value().toObject().value(QLatin1String("dev")).toString() == dev.key());
    }
    const QJsonObject list = EkLvmReport::groupList(text);
    for (auto it = list.constBegin(); it != list.constEnd(); ++it)
        EK_FUZZ_ASSERT(it.value().toObject().value(QLatin1String("name")).toString() == it.key());

    // The volume check, with every other node present.
    const QList<QJsonObject> rows = EkLvmReport::lvRows(text);
    QJsonObject missing;
    // Whether a path counts as present depends only on its hash, so about half the nodes are
    // absent and the same path gets the same answer within a run.
    const auto exists = [](const QString &path) { return qHash(path) % 2 == 0; };
    const bool all = EkLvmReport::inspect(rows, missing, exists);
    // An empty row list must report everything present; only a non-empty one may report a gap.
    EK_FUZZ_ASSERT(all || !rows.isEmpty());
    EK_FUZZ_ASSERT(missing.isEmpty() || !all);
    // Each path reported missing must be one the lambda calls absent, so the check never reports a
    // node that exists.
    for (auto it = missing.constBegin(); it != missing.constEnd(); ++it)
        EK_FUZZ_ASSERT(!exists(it.key()));

    for (const QString &name : EkLvmReport::names(text))
        EK_FUZZ_ASSERT(!name.isEmpty() && name == name.trimmed() && !name.contains(QLatin1Char('\n')));
    QJsonObject detail;
    // The group name is fixed, so these checks only run on inputs that happen to contain a "vg1"
    // row.
    if (EkLvmReport::groupDetail(text, QStringLiteral("vg1"), &detail)) {
        EK_FUZZ_ASSERT(detail.value(QLatin1String("name")).toString() == QLatin1String("vg1"));
        for (const char *key : {"size", "free", "attr"})
            EK_FUZZ_ASSERT(word(detail.value(QLatin1String(key)).toString()));
    }
    bool sized = false;
    // Only run for crashes; neither the size nor the flag is checked.
    EkLvmReport::firstSize(text, &sized);
    for (const QString &member : EkLvmReport::members(text, QStringLiteral("vg1")))
        EK_FUZZ_ASSERT(word(member));
    QStringList cache, spare;
    EkLvmReport::cacheRoles(text, cache, spare);
    for (const QString &dev : cache + spare)
        EK_FUZZ_ASSERT(dev.startsWith(QLatin1String("/dev/")) && !dev.contains(QLatin1Char('(')));
    // Both sides equal only when neither list holds a repeated device; the loop after it adds that
    // no device is in both lists.
    EK_FUZZ_ASSERT(QSet<QString>(cache.begin(), cache.end()).size() + QSet<QString>(spare.begin(), spare.end()).size()
                   == cache.size() + spare.size());
    for (const QString &dev : cache)
        EK_FUZZ_ASSERT(!spare.contains(dev));
    EkLvmReport::Volume volume;
    if (EkLvmReport::findVolume(text, QStringLiteral("vg1"), QStringLiteral("data"), volume)) {
        for (const QString &tag : volume.tags)
            EK_FUZZ_ASSERT(!tag.isEmpty());
        // Run for crashes only; the tag it picks is not checked.
        EkLvmReport::fsTag(volume.tags);
    }
    QStringList unreadable;
    const QHash<QString, QString> pvs = EkLvmReport::missingPvs(text, &unreadable);
    for (auto it = pvs.constBegin(); it != pvs.constEnd(); ++it)
        EK_FUZZ_ASSERT(it.key().size() == 38 && !it.key().contains(QLatin1Char('.')) && word(it.value()));
    return 0;
}
