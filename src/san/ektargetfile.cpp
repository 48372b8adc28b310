/*
 * Keeps the per-fabric JSON files of SAN target descriptions and the pure steps the store runs on
 * them. read and save load and write a whole file. refresh, numberLuns and attach keep each
 * backstore's "lun" number stable while devices come and go. The name and address checks and
 * descriptionValid vet what a client sends, offered picks the devices a target may take, and
 * legacyTarget turns one element of the older iSCSI list into the current description shape.
 */
#include "ektargetfile.h"

#include "eksan.h"
#include "hx2file.h"
#include "hx2json.h"
#include "hx2utils.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSet>
#include <QStringList>

#include <arpa/inet.h>
#include <netinet/in.h>

namespace {

const char kIqnPrefix[] = "iqn.2007-07.com.tolvik:istgt.";
// Upper bound of a stored LUN number: lunOf treats anything above it as unnumbered.
const int kMaxLun = 65535;
// Compared against the length of the name as given, before lower-casing.
const int kMaxIscsiName = 223;

// Lets every function here take a null error pointer when the caller wants no message.
void setError(QString *error, const QString &text)
{
    if (error)
        *error = text;
}

// "CRC32C" exactly asks for the digest; anything else allows none.
int digestFlag(const QJsonValue &value)
{
    return value.isString() && value.toString() == QLatin1String("CRC32C") ? 1 : 0;
}

} // namespace

namespace EkTargetFile {

bool read(const QString &path, QJsonObject &targets, QString *error)
{
    // Cleared first, so every return leaves targets either empty or holding the parsed object,
    // never a previous caller's value.
    targets = QJsonObject();
    QFile file(path);
    if (!file.exists())
        return true;
    if (!file.open(QIODevice::ReadOnly)) {
        setError(error, QStringLiteral("cannot read %1: %2").arg(path, file.errorString()));
        return false;
    }
    const QByteArray bytes = file.readAll();
    // Whitespace-only content counts as empty too, so a truncated or blanked file reads as no
    // targets instead of a parse error.
    if (bytes.trimmed().isEmpty())
        return true;  // an empty file holds no target
    QJsonParseError parse;
    const QJsonDocument doc = parseJson(bytes, &parse);
    // A valid JSON array or scalar is refused like broken text, so the caller never saves over
    // content it did not understand.
    if (parse.error != QJsonParseError::NoError || !doc.isObject()) {
        const QString why = parse.error != QJsonParseError::NoError ? parse.errorString() : QStringLiteral("another JSON value");
        setError(error, QStringLiteral("%1 is not a JSON object (%2); it is left as it is").arg(path, why));
        return false;
    }
    targets = doc.object();
    return true;
}

bool save(const QString &path, const QJsonObject &targets, QString *error)
{
    const QString dir = QFileInfo(path).absolutePath();
    // mkpath also succeeds when the directory already exists, so only a real failure to create it
    // stops the save.
    if (!QDir().mkpath(dir)) {
        setError(error, QStringLiteral("cannot create %1").arg(dir));
        return false;
    }
    // The 0600 mode is passed on to HX2File::saveAtomic along with the compact JSON.
    return HX2File::saveAtomic(QJsonDocument(targets).toJson(QJsonDocument::Compact), path, 0600, error);
}

QJsonObject refresh(const QJsonObject &targets, const QJsonObject &inventory)
{
    QJsonObject result;
    // Target-level keys are copied unchanged; only the "backstores" object of each target is
    // rebuilt.
    for (auto it = targets.constBegin(); it != targets.constEnd(); ++it) {
        QJsonObject target = it.value().toObject();
        const QJsonObject stored = target.value(QLatin1String("backstores")).toObject();
        QJsonObject backstores;
        for (auto b = stored.constBegin(); b != stored.constEnd(); ++b) {
            const QJsonValue fresh = inventory.value(b.key());
            // A device absent from the inventory keeps its stored entry as is, "lun" included.
            if (fresh.isUndefined()) {
                backstores.insert(b.key(), b.value());
                continue;
            }
            QJsonObject entry = fresh.toObject();
            const QJsonValue lun = b.value().toObject().value(QLatin1String("lun"));
            // The stored number overrides any "lun" the inventory entry carries; without a stored
            // one, the inventory's entry is taken whole.
            if (!lun.isUndefined())
                entry.insert(QStringLiteral("lun"), lun);
            backstores.insert(b.key(), entry);
        }
        target.insert(QStringLiteral("backstores"), backstores);
        result.insert(it.key(), target);
    }
    return result;
}

int lunOf(const QJsonValue &entry)
{
    const QJsonValue lun = entry.toObject().value(QLatin1String("lun"));
    const double v = lun.toDouble(-1);
    // A number counts only if it is an integer from 0 to kMaxLun: 3 gives 3, while 3.5, -1, 70000
    // or the string "3" give -1. The range test runs before the cast, so the cast never sees an
    // out-of-range value.
    return lun.isDouble() && v >= 0 && v <= kMaxLun && v == static_cast<int>(v) ? static_cast<int>(v) : -1;
}

void numberLuns(QJsonObject &backstores)
{
    QSet<int> taken;
    QStringList unnumbered;
    // QJsonObject iterates keys in sorted order, so among entries sharing a number the first key
    // keeps it. Example: a:0, b:none, c:0, d:2 leaves taken {0,2} and unnumbered [b,c].
    for (auto it = backstores.constBegin(); it != backstores.constEnd(); ++it) {
        const int lun = lunOf(it.value());
        if (lun < 0 || taken.contains(lun))
            unnumbered.append(it.key());  // keys come in path order
        else
            taken.insert(lun);
    }
    // Continuing the example, b gets 1 and c gets 3; each number handed out is added to taken, so
    // no two entries end up sharing one.
    int next = 0;
    for (const QString &key : unnumbered) {
        while (taken.contains(next))
            ++next;
        QJsonObject entry = backstores.value(key).toObject();
        entry.insert(QStringLiteral("lun"), next);
        backstores.insert(key, entry);
        taken.insert(next);
    }
}

void attach(QJsonObject &backstores, const QMap<QString, QJsonObject> &entries)
{
    // The existing entries are numbered first, so their numbers are settled before any new device
    // competes for the free ones.
    numberLuns(backstores);
    for (auto it = entries.constBegin(); it != entries.constEnd(); ++it) {
        QJsonObject entry = it.value();
        // Any "lun" the caller supplies is dropped, so a new device always gets the lowest free
        // number from the second pass.
        entry.remove(QStringLiteral("lun"));
        backstores.insert(it.key(), entry);
    }
    numberLuns(backstores);
}

QJsonObject backstoreEntry(const QString &path, qint64 bytes)
{
    return QJsonObject{{QStringLiteral("name"), EkSan::volumeName(path)},
                       {QStringLiteral("capacity"), bytes},
                       {QStringLiteral("size"), capacitySize(bytes)}};
}

// Lower-cases the whole result, prefix included; "Disk1" and "disk1" give the same IQN.
QString iqn(const QString &name) { return (QLatin1String(kIqnPrefix) + name).toLower(); }

bool nameValid(const QString &name)
{
    // \z anchors at the very end, so a trailing newline fails where $ would let it through; upper
    // case passes because the name is lower-cased first.
    static const QRegularExpression allowed(QStringLiteral("^[a-z0-9.-]+\\z"));
    return allowed.match(name.toLower()).hasMatch();
}

bool nameAcceptable(const QString &name, const QJsonObject &targets)
{
    if (name != name.trimmed() || !nameValid(name))
        return false;
    for (auto it = targets.constBegin(); it != targets.constEnd(); ++it) {
        // A key equal to the name itself is allowed, so re-checking an existing target's own name
        // passes; only a different key that matches without case, such as "Disk1" against "disk1",
        // is refused.
        if (it.key() != name && it.key().compare(name, Qt::CaseInsensitive) == 0)
            return false;
    }
    return true;
}

bool initiatorNameValid(const QString &name)
{
    // Example: "iqn.2001-04.org.example:host" matches, with at least two dot-separated labels
    // after the date; a month of 00 or 13 fails, as does a label that starts or ends with '-'.
    static const QRegularExpression form(QStringLiteral(
        "^(iqn\\.[0-9]{4}-(0[1-9]|1[0-2])\\.[a-z0-9]+(-+[a-z0-9]+)*(\\.[a-z0-9]+(-+[a-z0-9]+)*)+(:[a-z0-9.:-]+)?"
        "|eui\\.[0-9a-f]{16}|naa\\.[125][0-9a-f]{15})\\z"));
    return name.size() <= kMaxIscsiName && form.match(name.toLower()).hasMatch();
}

bool fcNameValid(const QString &name)
{
    // Sixteen hex digits after a leading 1, 2 or 5, either plain ("2100001b32000001") or as colon
    // pairs ("21:00:00:1b:32:00:00:01"); a mix of the two forms fails.
    static const QRegularExpression form(QStringLiteral("^[125][0-9a-f](([0-9a-f]{2}){7}|(:[0-9a-f]{2}){7})\\z"));
    return form.match(name.toLower()).hasMatch();
}

bool portalAddressValid(const QString &ip)
{
    // Only the characters of a literal reach inet_pton: no NUL to cut the
    // text short, no zone.
    static const QRegularExpression chars(QStringLiteral("^[0-9a-fA-F.:]+\\z"));
    if (!chars.match(ip).hasMatch())
        return false;
    const QByteArray text = ip.toLatin1();
    // Sized for an IPv6 address, which also holds the smaller IPv4 result; inet_pton returns 1
    // only for a complete literal of that family.
    unsigned char address[sizeof(struct in6_addr)];
    return ::inet_pton(AF_INET, text.constData(), address) == 1 || ::inet_pton(AF_INET6, text.constData(), address) == 1;
}

bool descriptionValid(const QJsonObject &target, bool fibreChannel, QString *why)
{
    auto fault = [why](const QString &text) {
        setError(why, text);
        return false;
    };
    // Checks run in a fixed order and stop at the first fault, so why holds a single message.
    const QJsonValue active = target.value(QLatin1String("active"));
    if (!active.isUndefined() && !(active.isDouble() && (active.toDouble() == 0 || active.toDouble() == 1)))
        return fault(QStringLiteral("\"active\" is neither 0 nor 1"));
    const QJsonValue backstores = target.value(QLatin1String("backstores"));
    if (!backstores.isUndefined() && !backstores.isObject())
        return fault(QStringLiteral("\"backstores\" is not an object"));
    if (fibreChannel) {
        const QJsonValue wwn = target.value(QLatin1String("wwn"));
        if (!wwn.isString() || !fcNameValid(wwn.toString()))
            return fault(QStringLiteral("\"wwn\" %1 is no Fibre-Channel port name").arg(toString(wwn)));
    }

    const QJsonValue acls = target.value(QLatin1String("acls"));
    if (!acls.isUndefined() && !acls.isObject())
        return fault(QStringLiteral("\"acls\" is not an object"));
    // LIO knows an initiator by its name in lower case (a port name also
    // without colons): two keys that are one name would be one ACL twice.
    QSet<QString> initiators;
    // An absent "acls" becomes an empty object here, so there is nothing to loop over.
    for (const QString &key : acls.toObject().keys()) {
        if (fibreChannel ? !fcNameValid(key) : !initiatorNameValid(key))
            return fault(QStringLiteral("the initiator name \"%1\" is none").arg(key));
        // For Fibre Channel, "21:00:00:1b:32:00:00:01" and "2100001B32000001" both reduce to the
        // same key and are refused as one initiator named twice.
        QString same = key.toLower();
        if (fibreChannel)
            same.remove(QLatin1Char(':'));
        if (initiators.contains(same))
            return fault(QStringLiteral("the initiator %1 is named twice").arg(key));
        initiators.insert(same);
    }

    if (fibreChannel)
        return true;  // Fibre-Channel targets have no portals
    const QJsonValue portals = target.value(QLatin1String("portals"));
    if (!portals.isUndefined() && !portals.isArray())
        return fault(QStringLiteral("\"portals\" is not an array"));
    // An absent "portals" becomes an empty array; a portal that is not an object has no "ip" and
    // fails.
    for (const QJsonValue &portal : portals.toArray()) {
        const QJsonValue ip = portal.toObject().value(QLatin1String("ip"));
        if (!ip.isString() || !portalAddressValid(ip.toString()))
            return fault(QStringLiteral("the portal address \"%1\" is no IP address").arg(toString(ip)));
    }
    return true;
}

QJsonObject offered(const QJsonObject &inventory, const QJsonObject &targets, const QString &name,
                    const QSet<QString> &barred, const QSet<QString> &exported)
{
    const QJsonObject own = targets.value(name).toObject().value(QLatin1String("backstores")).toObject();
    QJsonObject result;
    // A barred device is skipped before any other test, so neither being free nor being exported
    // can offer it.
    for (auto it = inventory.constBegin(); it != inventory.constEnd(); ++it) {
        if (barred.contains(it.key()))
            continue;
        // A free device is offered even when the named target already holds it; an in-use device
        // only when it is exported and not among the named target's own backstores.
        const bool free = toInt(it.value().toObject().value(QLatin1String("inuse"))) == 0;
        if (free || (exported.contains(it.key()) && !own.contains(it.key())))
            result.insert(it.key(), it.value());
    }
    return result;
}

Chap chapOf(const QJsonObject &acl)
{
    // Missing or non-string keys come back as trimmed text, so one() and mutual() see only the
    // non-blank values.
    auto text = [&acl](const char *key) { return toString(acl.value(QLatin1String(key))).trimmed(); };
    return Chap{text("uid"), text("pwd"), text("muid"), text("mpwd")};
}

QJsonObject legacyTarget(const QJsonObject &element, QString *name)
{
    const QJsonValue targetValue = element.value(QLatin1String("target"));
    // A missing or non-string "target" gives an empty name, both in the out-parameter and in the
    // description.
    const QString targetName = targetValue.isString() ? targetValue.toString() : QString();
    if (name)
        *name = targetName;

    // The older list numbered its LUNs in list order.
    QJsonObject backstores;
    for (const QJsonValue &v : element.value(QLatin1String("luns")).toArray()) {
        const QJsonObject lun = v.toObject();
        const QString path = lun.value(QLatin1String("path")).toString();
        QJsonObject entry = backstoreEntry(path, toInt64(lun.value(QLatin1String("size"))));
        // A path listed twice keeps the number from its first appearance; the entry itself is
        // rebuilt from the later element.
        const QJsonValue earlier = backstores.value(path).toObject().value(QLatin1String("lun"));
        entry.insert(QStringLiteral("lun"), earlier.isUndefined() ? QJsonValue(backstores.size()) : earlier);
        backstores.insert(path, entry);
    }

    QJsonObject acls;
    for (const QJsonValue &v : element.value(QLatin1String("devices")).toArray()) {
        const QJsonObject device = v.toObject();
        const QString initiator = toString(device.value(QLatin1String("iqn")));
        QJsonObject acl{{QStringLiteral("wwn"), initiator}};
        const Chap chap = chapOf(device);
        // Credentials are copied only as complete pairs; mutual() implies one(), so mutual keys
        // never appear without the one-way pair.
        if (chap.one()) {
            acl.insert(QStringLiteral("uid"), chap.uid);
            acl.insert(QStringLiteral("pwd"), chap.pwd);
        }
        if (chap.mutual()) {
            acl.insert(QStringLiteral("muid"), chap.muid);
            acl.insert(QStringLiteral("mpwd"), chap.mpwd);
        }
        // ACLs are keyed by initiator name, so a repeated initiator keeps only its last device
        // entry.
        acls.insert(initiator, acl);
    }

    QJsonArray portals;
    for (const QJsonValue &v : element.value(QLatin1String("portals")).toArray()) {
        const QJsonObject portal = v.toObject();
        portals.append(QJsonObject{{QStringLiteral("ip"), portal.value(QLatin1String("ip"))},
                                   {QStringLiteral("port"), portal.value(QLatin1String("port"))}});
    }

    const QJsonValue iqnValue = element.value(QLatin1String("iqn"));
    // "active" is inverted from the older "state", the digests become 0 or 1, and "ver" is set to
    // 2.
    return QJsonObject{{QStringLiteral("name"), targetName},
                       {QStringLiteral("wwn"), iqnValue.isString() ? iqnValue.toString() : QString()},
                       // The older list kept the opposite sense: "state" set meant stopped.
                       {QStringLiteral("active"), toBool(element.value(QLatin1String("state"))) ? 0 : 1},
                       {QStringLiteral("headerdigest"), digestFlag(element.value(QLatin1String("headerdigest")))},
                       {QStringLiteral("datadigest"), digestFlag(element.value(QLatin1String("datadigest")))},
                       {QStringLiteral("backstores"), backstores},
                       {QStringLiteral("acls"), acls},
                       {QStringLiteral("portals"), portals},
                       {QStringLiteral("ver"), 2}};
}

} // namespace EkTargetFile
