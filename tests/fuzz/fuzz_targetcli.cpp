// The SAN subsystem's readers: a target file read from disk as the store
// reads it, written back and read again, refreshed against a device
// inventory, its LUNs numbered and a device attached, and the kernel
// target's saveconfig.json built from it (as iSCSI and as Fibre-Channel
// targets); the same bytes read as the older iSCSI list and as the volume
// listings (lvs JSON, zfs list).
//
// The store never loses a target or a backstore it read; LUN numbers are
// valid, distinct and kept; the built configuration refers only to storage
// objects it holds, each LUN once, and survives its trip through text.
#include "fuzzsupport.h"

#include "eklioconfig.h"
#include "eksan.h"
#include "ektargetfile.h"
#include "hx2file.h"
#include "hx2json.h"
#include "hx2utils.h"
#include "testutil.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>
#include <QTemporaryDir>

EK_FUZZ_SETUP()

namespace {

QJsonObject entry(const QString &dev, const QString &name, const QString &wwn)
{
    return QJsonObject{{"dev", dev}, {"name", name}, {"size", 67108864}, {"wwn", wwn}, {"inuse", 0}};
}

// Two disks, an array, the recorded volumes of the SAN guest, and two
// volumes whose storage-object names collide.
QJsonObject baseInventory()
{
    QJsonObject inventory{{"/dev/sdb", entry("/dev/sdb", "dev-sdb", "0x500a075100000008")},
                          {"/dev/sdc", entry("/dev/sdc", "dev-sdc", "0x500a075100000001")},
                          {"/dev/md0", entry("/dev/md0", "dev-md0", QString())},
                          {"/dev/a-b/c", entry("/dev/a-b/c", "a-b-c", "11111111-1111-1111-1111-111111111111")},
                          {"/dev/a/b-c", entry("/dev/a/b-c", "a-b-c", "22222222-2222-2222-2222-222222222222")}};
    for (const EkSanVolume &v : EkSan::parseLvsJson(fixture(QStringLiteral("lvs-json-san.json"))))
        inventory.insert(v.path, EkSan::volumeEntry(v, EkSan::volumeName(v.path), QStringLiteral("lvm"), false));
    return inventory;
}

std::function<QString()> counter()
{
    auto n = std::make_shared<int>(0);
    return [n]() { return QString::number((*n)++, 16); };
}

// Valid and distinct numbers for every entry; `before`'s valid, distinct
// numbers kept.
void checkLuns(const QJsonObject &before, const QJsonObject &after)
{
    QSet<int> seen, kept;
    for (auto it = after.constBegin(); it != after.constEnd(); ++it) {
        const int lun = EkTargetFile::lunOf(it.value());
        EK_FUZZ_ASSERT(lun >= 0 && !seen.contains(lun));
        seen.insert(lun);
    }
    for (auto it = before.constBegin(); it != before.constEnd(); ++it) {
        const int lun = EkTargetFile::lunOf(it.value());
        if (lun < 0 || kept.contains(lun))
            continue;
        kept.insert(lun);
        EK_FUZZ_ASSERT(EkTargetFile::lunOf(after.value(it.key())) == lun);
    }
}

void checkConfig(const EkLioConfig::Result &r, const QJsonObject &inventory)
{
    QSet<QString> objects;
    for (const QJsonValue &v : r.config.value(QLatin1String("storage_objects")).toArray()) {
        const QString name = v.toObject().value(QLatin1String("name")).toString();
        EK_FUZZ_ASSERT(!objects.contains(name));
        objects.insert(name);
    }
    for (const QJsonValue &t : r.config.value(QLatin1String("targets")).toArray()) {
        for (const QJsonValue &tpg : t.toObject().value(QLatin1String("tpgs")).toArray()) {
            QSet<int> indexes;
            for (const QJsonValue &l : tpg.toObject().value(QLatin1String("luns")).toArray()) {
                const QJsonObject lun = l.toObject();
                const int index = lun.value(QLatin1String("index")).toInt(-1);
                EK_FUZZ_ASSERT(index >= 0 && !indexes.contains(index));
                indexes.insert(index);
                const QString object = lun.value(QLatin1String("storage_object")).toString();
                EK_FUZZ_ASSERT(object.startsWith(QLatin1String("/backstores/block/")) && objects.contains(object.mid(18)));
            }
            for (const QJsonValue &a : tpg.toObject().value(QLatin1String("node_acls")).toArray()) {
                for (const QJsonValue &m : a.toObject().value(QLatin1String("mapped_luns")).toArray())
                    EK_FUZZ_ASSERT(indexes.contains(m.toObject().value(QLatin1String("tpg_lun")).toInt(-1)));
            }
        }
    }
    for (const QString &dev : r.devices)
        EK_FUZZ_ASSERT(inventory.contains(dev));
    const QJsonDocument back = QJsonDocument::fromJson(QJsonDocument(r.config).toJson(QJsonDocument::Indented));
    EK_FUZZ_ASSERT(EkFuzz::asWritten(back.object()) == EkFuzz::asWritten(r.config));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const QJsonObject base = baseInventory();
    static QTemporaryDir dir(QFileInfo(QStringLiteral("/dev/shm")).isDir() ? QStringLiteral("/dev/shm/ekfuzz-XXXXXX") : QString());
    const QByteArray bytes = EkFuzz::bytes(data, size);
    const QString path = dir.filePath(QStringLiteral("iscsi.json"));
    {
        QFile file(path);
        EK_FUZZ_ASSERT(file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size());
    }

    // The store's reader: an object, or an empty file; anything else refused.
    QJsonObject targets;
    QString error;
    const bool read = EkTargetFile::read(path, targets, &error);
    QJsonParseError parse;
    const QJsonDocument doc = parseJson(bytes, &parse);
    EK_FUZZ_ASSERT(read == (bytes.trimmed().isEmpty() || (parse.error == QJsonParseError::NoError && doc.isObject())));
    EK_FUZZ_ASSERT(read || (targets.isEmpty() && !error.isEmpty()));
    if (read) {
        // Written whole and read back: nothing lost.
        const QString saved = dir.filePath(QStringLiteral("saved.json"));
        EK_FUZZ_ASSERT(EkTargetFile::save(saved, targets, &error));
        QJsonObject again;
        EK_FUZZ_ASSERT(EkTargetFile::read(saved, again, &error));
        EK_FUZZ_ASSERT(EkFuzz::asWritten(again) == EkFuzz::asWritten(targets));
    }

    // The inventory holds some of the devices the file names.
    QJsonObject inventory = base;
    for (const QJsonValue &t : targets) {
        const QJsonObject backstores = t.toObject().value(QLatin1String("backstores")).toObject();
        for (auto it = backstores.constBegin(); it != backstores.constEnd(); ++it) {
            if (it.key().size() % 2 && it.key().startsWith(QLatin1String("/dev/")))
                inventory.insert(it.key(), entry(it.key(), EkSan::volumeName(it.key()), QString()));
        }
    }

    const QJsonObject fresh = EkTargetFile::refresh(targets, inventory);
    EK_FUZZ_ASSERT(fresh.keys() == targets.keys());
    for (auto it = fresh.constBegin(); it != fresh.constEnd(); ++it) {
        const QJsonObject stored = targets.value(it.key()).toObject().value(QLatin1String("backstores")).toObject();
        const QJsonObject backstores = it.value().toObject().value(QLatin1String("backstores")).toObject();
        EK_FUZZ_ASSERT(backstores.keys() == stored.keys());
        QJsonObject numbered = backstores;
        EkTargetFile::numberLuns(numbered);
        checkLuns(backstores, numbered);
        QJsonObject attached = backstores;
        EkTargetFile::attach(attached, {{QStringLiteral("/dev/sdz"), EkTargetFile::backstoreEntry(QStringLiteral("/dev/sdz"), 512)}});
        checkLuns(numbered, attached);
        EK_FUZZ_ASSERT(attached.contains(QStringLiteral("/dev/sdz")));
    }

    // The checks of what a target stores: no crash, and what passes names
    // no path and holds no control character; what a target is offered is
    // in the inventory and never barred.
    const QSet<QString> barred{QStringLiteral("/dev/sdb")};
    const QSet<QString> exported = EkLioConfig::activeDevices(fresh);
    for (auto it = fresh.constBegin(); it != fresh.constEnd(); ++it) {
        const QJsonObject target = it.value().toObject();
        for (bool fc : {false, true}) {
            QString why;
            if (!EkTargetFile::descriptionValid(target, fc, &why)) {
                EK_FUZZ_ASSERT(!why.isEmpty());
                continue;
            }
            QStringList names = target.value(QLatin1String("acls")).toObject().keys();
            if (fc) {
                names << target.value(QLatin1String("wwn")).toString();
            } else {
                for (const QJsonValue &p : target.value(QLatin1String("portals")).toArray())
                    names << p.toObject().value(QLatin1String("ip")).toString();
            }
            for (const QString &name : names) {
                EK_FUZZ_ASSERT(!name.isEmpty() && !name.contains(QLatin1Char('/')));
                for (const QChar c : name)
                    EK_FUZZ_ASSERT(c.unicode() > 0x20 && c.unicode() < 0x7f);
            }
        }
        const QJsonObject offered = EkTargetFile::offered(inventory, fresh, it.key(), barred, exported);
        for (const QString &dev : offered.keys())
            EK_FUZZ_ASSERT(inventory.contains(dev) && !barred.contains(dev));
    }

    for (int fabric = 0; fabric < 2; ++fabric) {
        EkLioConfig::Result built;
        const QJsonObject none;
        if (!EkLioConfig::build(fabric ? none : fresh, fabric ? fresh : none, inventory, built, counter())) {
            EK_FUZZ_ASSERT(!built.error.isEmpty() && built.devices.isEmpty());
            continue;
        }
        checkConfig(built, inventory);
        EkLioConfig::Result again;
        EK_FUZZ_ASSERT(EkLioConfig::build(fabric ? none : fresh, fabric ? fresh : none, inventory, again, counter()));
        EK_FUZZ_ASSERT(again.config == built.config && again.devices == built.devices);
        EK_FUZZ_ASSERT(built.devices.size() <= EkLioConfig::activeDevices(fresh).size());
    }

    // The older iSCSI list: every LUN numbered once.
    for (const QJsonValue &element : HX2File::readJsonArray(path)) {
        QString name;
        const QJsonObject target = EkTargetFile::legacyTarget(element.toObject(), &name);
        EK_FUZZ_ASSERT(target.value(QLatin1String("name")).toString() == name);
        const QJsonObject backstores = target.value(QLatin1String("backstores")).toObject();
        checkLuns(backstores, backstores);
    }

    for (const EkSanVolume &v : EkSan::parseLvsJson(bytes))
        EK_FUZZ_ASSERT(!v.path.isEmpty() && v.path == v.path.trimmed());
    for (const EkSanVolume &v : EkSan::parseZfsList(bytes))
        EK_FUZZ_ASSERT(v.path.startsWith(QLatin1String("/dev/zvol/")) && v.path.size() > 10);
    return 0;
}
