/*
 * Builds the kernel target's saveconfig JSON from the stored iSCSI and Fibre-Channel target
 * descriptions and a device inventory. build() first rejects iSCSI names that would clash as IQNs.
 * A Builder then records the backstore entry of every device from both fabrics and emits one
 * target per active target. As it emits LUNs it marks the devices it used, and it ends by emitting
 * one storage object per used device. The Builder calls therefore depend on order: record, then
 * the targets, then storageObjects. activeDevices lists the backstore keys of active targets
 * straight from the stored data.
 */
#include "eklioconfig.h"

#include "ektargetfile.h"
#include "hx2utils.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMap>
#include <QRandomGenerator>
#include <QStringList>

namespace {

// The fixed parts of the file, in the saveconfig format of the kernel
// target's tools.
const char kStorageObjectTemplate[] = R"({
  "alua_tpgs": [{
    "alua_access_state": 0, "alua_access_status": 0, "alua_access_type": 3,
    "alua_support_active_nonoptimized": 1, "alua_support_active_optimized": 1, "alua_support_offline": 1,
    "alua_support_standby": 1, "alua_support_transitioning": 1, "alua_support_unavailable": 1,
    "alua_write_metadata": 0, "implicit_trans_secs": 0, "name": "default_tg_pt_gp", "nonop_delay_msecs": 100,
    "preferred": 0, "tg_pt_gp_id": 0, "trans_delay_msecs": 0
  }],
  "attributes": {
    "alua_support": 1, "block_size": 512, "emulate_3pc": 1, "emulate_caw": 1, "emulate_dpo": 1,
    "emulate_fua_read": 1, "emulate_fua_write": 1, "emulate_model_alias": 1, "emulate_pr": 1,
    "emulate_rest_reord": 0, "emulate_tas": 1, "emulate_tpu": 0, "emulate_tpws": 0,
    "emulate_ua_intlck_ctrl": 0, "emulate_write_cache": 0, "enforce_pr_isids": 1, "force_pr_aptpl": 0,
    "is_nonrot": 0, "max_unmap_block_desc_count": 0, "max_unmap_lba_count": 524288,
    "max_write_same_len": 65535, "pgr_support": 1, "pi_prot_format": 0, "pi_prot_type": 0,
    "pi_prot_verify": 0, "unmap_granularity": 0, "unmap_granularity_alignment": 0, "unmap_zeroes_data": 0
  },
  "dev": "", "name": "", "plugin": "block", "readonly": false, "write_back": false, "wwn": ""
})";

// "${DATADIGEST}" and "${HEADERDIGEST}" are replaced as text before parsing; until then the
// template is not the final JSON.
const char kIscsiTpgTemplate[] = R"({
  "attributes": {
    "authentication": 0, "cache_dynamic_acls": 1, "default_cmdsn_depth": 64, "default_erl": 0,
    "demo_mode_discovery": 1, "demo_mode_write_protect": 0, "fabric_prot_type": 0, "generate_node_acls": 1,
    "login_keys_workaround": 1, "login_timeout": 15, "netif_timeout": 2, "prod_mode_write_protect": 0,
    "t10_pi": 0, "tpg_enabled_sendtargets": 1
  },
  "enable": true, "luns": [], "node_acls": [],
  "parameters": {
    "AuthMethod": "CHAP,None", "DataDigest": "${DATADIGEST}", "DataPDUInOrder": "Yes",
    "DataSequenceInOrder": "Yes", "DefaultTime2Retain": "20", "DefaultTime2Wait": "2",
    "ErrorRecoveryLevel": "0", "FirstBurstLength": "65536", "HeaderDigest": "${HEADERDIGEST}",
    "IFMarkInt": "Reject", "IFMarker": "No", "ImmediateData": "Yes", "InitialR2T": "Yes",
    "MaxBurstLength": "262144", "MaxConnections": "1", "MaxOutstandingR2T": "1",
    "MaxRecvDataSegmentLength": "8192", "MaxXmitDataSegmentLength": "262144", "OFMarkInt": "Reject",
    "OFMarker": "No", "TargetAlias": "LIO Target"
  },
  "portals": [], "tag": 1
})";

// Parsed afresh and attached to each iSCSI node ACL.
const char kNodeAclAttributesTemplate[] = R"({
  "dataout_timeout": 3, "dataout_timeout_retries": 5, "default_erl": 0, "nopin_response_timeout": 30,
  "nopin_timeout": 15, "random_datain_pdu_offsets": 0, "random_datain_seq_offsets": 0, "random_r2t_offsets": 0
})";

// Unlike the iSCSI template, it has no parameters block and no "authentication" or
// "demo_mode_discovery" attributes.
const char kFcTpgTemplate[] = R"({
  "attributes": {
    "cache_dynamic_acls": 1, "demo_mode_login_only": 1, "demo_mode_write_protect": 0,
    "generate_node_acls": 1, "prod_mode_write_protect": 0
  },
  "enable": true, "luns": [], "node_acls": [], "portals": [], "tag": 1
})";

// Used for the wildcard portal and for any stored port outside 1..65535.
const int kDefaultPort = 3260;

// Invalid JSON, or a document whose top is not an object, yields an empty object.
QJsonObject parsed(const QByteArray &text) { return QJsonDocument::fromJson(text).object(); }

// A true flag requires CRC32C; any other value lets the initiator choose between CRC32C and no
// digest.
QString digest(const QJsonValue &flag) { return toBool(flag) ? QStringLiteral("CRC32C") : QStringLiteral("CRC32C,None"); }

QString trimmedText(const QJsonObject &object, const char *key) { return toString(object.value(QLatin1String(key))).trimmed(); }

// Shares state across its calls: m_table is filled by record(), m_used is filled by luns(), and
// storageObjects() reads both. It must therefore run after every target has been built.
class Builder
{
public:
    Builder(const QJsonObject &inventory, const std::function<QString()> &alias) : m_inventory(inventory), m_alias(alias)
    {
        // An empty alias function falls back to random hexadecimal values.
        if (!m_alias)
            m_alias = &EkLioConfig::randomValue;
    }

    // The backstore entries of every target, iSCSI first: a device attached
    // in both fabrics takes its Fibre-Channel entry.
    void record(const QJsonObject &targets)
    {
        // Devices missing from the inventory are never recorded, so luns() gives them no LUN.
        // QHash::insert replaces an existing entry, which is how a later record() call wins for a
        // device present in both fabrics.
        for (const QJsonValue &t : targets) {
            const QJsonObject backstores = t.toObject().value(QLatin1String("backstores")).toObject();
            for (auto it = backstores.constBegin(); it != backstores.constEnd(); ++it) {
                if (m_inventory.contains(it.key()))
                    m_table.insert(it.key(), it.value().toObject());
            }
        }
    }

    // The LUNs of one target in number order, each device under the number
    // it keeps while attached; a device the inventory lacks at this moment
    // gets no LUN (its target keeps it, and its number, for later).
    QJsonArray luns(const QJsonObject &target)
    {
        QJsonObject backstores = target.value(QLatin1String("backstores")).toObject();
        // Numbers a local copy, so the caller's target object is left unchanged.
        EkTargetFile::numberLuns(backstores);
        // QMap orders by LUN number, so the array comes out ascending whatever order the backstore
        // keys had.
        QMap<int, QString> byNumber;
        for (auto it = backstores.constBegin(); it != backstores.constEnd(); ++it) {
            if (m_table.contains(it.key()))
                byNumber.insert(EkTargetFile::lunOf(it.value()), it.key());
        }
        QJsonArray luns;
        for (auto it = byNumber.constBegin(); it != byNumber.constEnd(); ++it) {
            // Marks the device so storageObjects() emits a storage object for it.
            m_used.insert(it.value());
            // The storage_object path uses the trimmed name from m_table, which may be the other
            // fabric's entry for the same device.
            luns.append(QJsonObject{{QStringLiteral("index"), it.key()},
                                    {QStringLiteral("alias"), m_alias()},
                                    {QStringLiteral("alua_tg_pt_gp_name"), QStringLiteral("default_tg_pt_gp")},
                                    {QStringLiteral("storage_object"),
                                     QStringLiteral("/backstores/block/") + trimmedText(m_table.value(it.value()), "name")}});
        }
        return luns;
    }

    // Every LUN of the target mapped under its own number.
    QJsonArray mappedLuns(const QJsonArray &luns)
    {
        QJsonArray mapped;
        for (const QJsonValue &lun : luns) {
            // Each ACL reuses the TPG's own LUN numbers, but every call draws fresh aliases.
            const int i = lun.toObject().value(QLatin1String("index")).toInt();
            mapped.append(QJsonObject{{QStringLiteral("index"), i},
                                      {QStringLiteral("tpg_lun"), i},
                                      {QStringLiteral("alias"), m_alias()},
                                      {QStringLiteral("write_protect"), false}});
        }
        return mapped;
    }

    QJsonObject iscsiTarget(const QString &name, const QJsonObject &target)
    {
        const QJsonArray luns = this->luns(target);
        // Substitution happens on the raw bytes so that the digests become JSON strings inside the
        // parameters block.
        QByteArray text(kIscsiTpgTemplate);
        text.replace("${DATADIGEST}", digest(target.value(QLatin1String("datadigest"))).toUtf8());
        text.replace("${HEADERDIGEST}", digest(target.value(QLatin1String("headerdigest"))).toUtf8());
        QJsonObject tpg = parsed(text);
        tpg.insert(QStringLiteral("luns"), luns);
        // portals() may return an empty array when every stored portal is the wildcard address.
        tpg.insert(QStringLiteral("portals"), portals(target.value(QLatin1String("portals")).toArray()));

        const QJsonObject acls = target.value(QLatin1String("acls")).toObject();
        QJsonArray nodeAcls;
        bool everyAclHasChap = true;
        for (auto it = acls.constBegin(); it != acls.constEnd(); ++it) {
            // An ACL with an empty initiator name is dropped and does not count against CHAP.
            if (it.key().isEmpty())
                continue;
            const QJsonObject acl = it.value().toObject();
            QJsonObject node{{QStringLiteral("node_wwn"), it.key()},
                             {QStringLiteral("attributes"), parsed(kNodeAclAttributesTemplate)}};
            const EkTargetFile::Chap chap = EkTargetFile::chapOf(acl);
            // Credentials are written only when chapOf() reports them, so an ACL without them
            // carries no chap keys.
            if (chap.one()) {
                node.insert(QStringLiteral("chap_userid"), chap.uid);
                node.insert(QStringLiteral("chap_password"), chap.pwd);
            }
            if (chap.mutual()) {
                node.insert(QStringLiteral("chap_mutual_userid"), chap.muid);
                node.insert(QStringLiteral("chap_mutual_password"), chap.mpwd);
            }
            // A single ACL without one-way CHAP turns authentication off for the whole TPG.
            everyAclHasChap = everyAclHasChap && chap.one();
            node.insert(QStringLiteral("mapped_luns"), mappedLuns(luns));
            nodeAcls.append(node);
        }
        tpg.insert(QStringLiteral("node_acls"), nodeAcls);
        // With no ACLs the template's open attributes stay, and any initiator may log in.
        if (!nodeAcls.isEmpty())
            enforceAcls(tpg, everyAclHasChap);
        // The target name is turned into an IQN; checkIscsiNames() has already refused invalid
        // names and IQN clashes.
        return QJsonObject{{QStringLiteral("fabric"), QStringLiteral("iscsi")},
                           {QStringLiteral("wwn"), EkTargetFile::iqn(name)},
                           {QStringLiteral("tpgs"), QJsonArray{tpg}}};
    }

    QJsonObject fcTarget(const QJsonObject &target)
    {
        const QJsonArray luns = this->luns(target);
        QJsonObject tpg = parsed(kFcTpgTemplate);
        tpg.insert(QStringLiteral("luns"), luns);
        const QJsonObject acls = target.value(QLatin1String("acls")).toObject();
        QJsonArray nodeAcls;
        for (auto it = acls.constBegin(); it != acls.constEnd(); ++it) {
            if (!it.key().isEmpty())
                nodeAcls.append(QJsonObject{{QStringLiteral("node_wwn"), it.key()},
                                            {QStringLiteral("mapped_luns"), mappedLuns(luns)}});
        }
        tpg.insert(QStringLiteral("node_acls"), nodeAcls);
        if (!nodeAcls.isEmpty())
            enforceAcls(tpg, false);
        // The stored "wwn" value is copied without conversion.
        return QJsonObject{{QStringLiteral("fabric"), QStringLiteral("qla2xxx")},
                           {QStringLiteral("wwn"), target.value(QLatin1String("wwn"))},
                           {QStringLiteral("tpgs"), QJsonArray{tpg}}};
    }

    // One storage object per device in use, in path order; two devices
    // whose names collide would make LIO back both LUNs by one of them.
    bool storageObjects(QJsonArray &objects, QSet<QString> &devices, QString &error) const
    {
        // Sorting fixes the output order and decides which device is named first in a collision
        // report.
        QStringList keys = m_used.values();
        std::sort(keys.begin(), keys.end());
        const QJsonObject templ = parsed(kStorageObjectTemplate);
        QHash<QString, QString> owner;
        for (const QString &key : keys) {
            const QJsonObject entry = m_table.value(key);
            const QString name = trimmedText(entry, "name");
            // For example, /dev/sdb and /dev/sdc whose entries are both named "lun0" stop the
            // build with "devices /dev/sdb and /dev/sdc would both be the storage object lun0".
            if (owner.contains(name)) {
                error = QStringLiteral("devices %1 and %2 would both be the storage object %3")
                            .arg(owner.value(name), key, name);
                return false;
            }
            owner.insert(name, key);
            QJsonObject object = templ;
            // The name its LUNs refer to.
            object.insert(QStringLiteral("name"), name);
            object.insert(QStringLiteral("dev"), toString(entry.value(QLatin1String("dev"))));
            object.insert(QStringLiteral("wwn"), toString(entry.value(QLatin1String("wwn"))));
            objects.append(object);
            // Lists the inventory keys that ended up in the configuration; build() clears the set
            // again when a later key collides.
            devices.insert(key);
        }
        return true;
    }

private:
    static QJsonArray portals(const QJsonArray &stored)
    {
        auto portal = [](const QJsonValue &ip, int port) {
            return QJsonObject{{QStringLiteral("ip_address"), ip},
                               {QStringLiteral("port"), port},
                               {QStringLiteral("iser"), false},
                               {QStringLiteral("offload"), false}};
        };
        if (stored.isEmpty())
            return QJsonArray{portal(QStringLiteral("0.0.0.0"), kDefaultPort)};
        QJsonArray out;
        for (const QJsonValue &v : stored) {
            const QJsonObject p = v.toObject();
            const QJsonValue ip = p.value(QLatin1String("ip"));
            if (toString(ip) == QLatin1String("0.0.0.0"))
                continue;
            int port = toInt(p.value(QLatin1String("port")));
            // For example, port 0 or 70000 becomes 3260; a missing port reads as 0 and is replaced
            // the same way.
            if (port < 1 || port > 65535)
                port = kDefaultPort;
            out.append(portal(ip, port));
        }
        return out;
    }

    // A target with ACLs admits only the initiators they name, and asks
    // for CHAP when each of them has a secret.
    static void enforceAcls(QJsonObject &tpg, bool chap)
    {
        QJsonObject attributes = tpg.value(QLatin1String("attributes")).toObject();
        attributes.insert(QStringLiteral("generate_node_acls"), 0);
        attributes.insert(QStringLiteral("cache_dynamic_acls"), 0);
        // Only the iSCSI template has this key, so the check keeps it from being added to a
        // Fibre-Channel TPG.
        if (attributes.contains(QLatin1String("demo_mode_discovery")))
            attributes.insert(QStringLiteral("demo_mode_discovery"), 0);
        if (chap)
            attributes.insert(QStringLiteral("authentication"), 1);
        tpg.insert(QStringLiteral("attributes"), attributes);
    }

    // Holds a reference, so the inventory must outlive the Builder; build() keeps both within one
    // call.
    const QJsonObject &m_inventory;
    std::function<QString()> m_alias;
    QHash<QString, QJsonObject> m_table;
    QSet<QString> m_used;
};

// Names of active iSCSI targets that LIO would refuse or merge.
bool checkIscsiNames(const QJsonObject &iscsi, QString &error)
{
    // Maps each IQN to the first target name that produced it.
    QHash<QString, QString> byIqn;
    for (auto it = iscsi.constBegin(); it != iscsi.constEnd(); ++it) {
        // Inactive targets are skipped here just as build() skips them, so their names never block
        // a build.
        if (!toBool(it.value().toObject().value(QLatin1String("active"))))
            continue;
        if (!EkTargetFile::nameValid(it.key())) {
            error = QStringLiteral("the iSCSI target name \"%1\" is not valid in an IQN ([a-z0-9.-] only)").arg(it.key());
            return false;
        }
        const QString iqn = EkTargetFile::iqn(it.key());
        // Two different names that yield the same IQN would merge into one target.
        if (byIqn.contains(iqn)) {
            error = QStringLiteral("the iSCSI targets \"%1\" and \"%2\" would both be %3").arg(byIqn.value(iqn), it.key(), iqn);
            return false;
        }
        byIqn.insert(iqn, it.key());
    }
    return true;
}

} // namespace

namespace EkLioConfig {

QString randomValue()
{
    QRandomGenerator *random = QRandomGenerator::global();
    // Each half falls in [0x80000, 0xfffff), so it always has its top bit of 20 set and fits in 20
    // bits.
    const quint64 high = static_cast<quint64>(random->bounded(0x80000, 0xfffff));
    const quint64 low = static_cast<quint64>(random->bounded(0x80000, 0xfffff));
    // The halves cannot overlap, so the result is always ten hex digits; for example, high 0x80000
    // and low 0x80001 give "8000080001".
    return QString::number((high << 20) + low, 16);
}

bool build(const QJsonObject &iscsi, const QJsonObject &fcsan, const QJsonObject &inventory, Result &result,
           const std::function<QString()> &alias)
{
    // Reset first, so a failed build leaves no config, no devices and only the new error.
    result = Result();
    if (!checkIscsiNames(iscsi, result.error))
        return false;
    Builder builder(inventory, alias);
    // iSCSI is recorded before Fibre-Channel, so the Fibre-Channel entry replaces the iSCSI one
    // for a device attached in both.
    builder.record(iscsi);
    builder.record(fcsan);

    QJsonArray targets;
    // QJsonObject iterates in key order, so targets appear sorted by name, iSCSI before
    // Fibre-Channel.
    for (auto it = iscsi.constBegin(); it != iscsi.constEnd(); ++it) {
        const QJsonObject target = it.value().toObject();
        if (toBool(target.value(QLatin1String("active"))))
            targets.append(builder.iscsiTarget(it.key(), target));
    }
    for (auto it = fcsan.constBegin(); it != fcsan.constEnd(); ++it) {
        const QJsonObject target = it.value().toObject();
        if (toBool(target.value(QLatin1String("active"))))
            targets.append(builder.fcTarget(target));
    }
    QJsonArray objects;
    // On a name collision the devices gathered so far are dropped and result.config stays empty.
    if (!builder.storageObjects(objects, result.devices, result.error)) {
        result.devices.clear();
        return false;
    }
    result.config = QJsonObject{{QStringLiteral("fabric_modules"), QJsonArray()},
                                {QStringLiteral("storage_objects"), objects},
                                {QStringLiteral("targets"), targets}};
    return true;
}

// Unlike build(), this neither consults an inventory nor requires LUNs, so a device absent from
// the inventory is still listed.
QSet<QString> activeDevices(const QJsonObject &targets)
{
    QSet<QString> devices;
    for (const QJsonValue &t : targets) {
        const QJsonObject target = t.toObject();
        if (!toBool(target.value(QLatin1String("active"))))
            continue;
        for (const QString &key : target.value(QLatin1String("backstores")).toObject().keys())
            devices.insert(key);
    }
    return devices;
}

} // namespace EkLioConfig
