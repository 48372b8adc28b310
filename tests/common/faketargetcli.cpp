/*
 * Simulates targetcli, and the two sudo listings, on a FakeMachine. run() dispatches each call by
 * program and first argument. Every read or change of the volume map, the restored LIO
 * configuration and the exported device list happens under the machine's lock. Any change to which
 * devices exist or are held closes its lock scope and then calls the machine's publish().
 * publish(Published&) reports each volume as a block device and each exported path as held.
 */
#include "faketargetcli.h"

#include "hx2process.h"
#include "hx2system.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>

QStringList FakeTargetcli::programs() const { return {QStringLiteral("targetcli"), QStringLiteral("/bin/sudo")}; }

bool FakeTargetcli::isQuery(const HX2ProcessCall &call) const
{
    // Every sudo call and every targetcli ls counts as a query; clearconfig and restoreconfig do
    // not.
    return call.program == QLatin1String("/bin/sudo") || call.args.value(0) == QLatin1String("ls");
}

void FakeTargetcli::publish(Published &out) const
{
    for (auto it = m_volumes.constBegin(); it != m_volumes.constEnd(); ++it)
        out.devices.insert(it.key(), true);
    // m_exported may repeat a path; the set conversion collapses repeats.
    out.held += QSet<QString>(m_exported.begin(), m_exported.end());
}

void FakeTargetcli::addVolume(const QString &path, const Volume &volume)
{
    std::shared_ptr<FakeMachine> m = machine();
    {
        auto guard = m->lock();
        m_volumes.insert(path, volume);
    }
    // The guard's scope ends first, so the machine publishes with this tool's state unlocked.
    m->publish();
}

void FakeTargetcli::removeVolume(const QString &path)
{
    std::shared_ptr<FakeMachine> m = machine();
    {
        auto guard = m->lock();
        m_volumes.remove(path);
    }
    m->publish();
}

QJsonObject FakeTargetcli::lio() const
{
    auto guard = machine()->lock();
    return m_lio;
}

QStringList FakeTargetcli::exported() const
{
    auto guard = machine()->lock();
    return m_exported;
}

QList<QByteArray> FakeTargetcli::restored() const
{
    auto guard = machine()->lock();
    return m_restored;
}

FakeAnswer FakeTargetcli::run(const HX2ProcessCall &call)
{
    if (call.program == QLatin1String("/bin/sudo")) {
        // sudo() reads m_volumes, so it runs with the lock held.
        auto guard = machine()->lock();
        return sudo(call.args);
    }
    const QString op = call.args.value(0);
    if (op == QLatin1String("clearconfig")) {
        std::shared_ptr<FakeMachine> m = machine();
        {
            auto guard = m->lock();
            m_lio = QJsonObject();
            m_exported.clear();
        }
        // The publish comes after the lock is released, so the devices LIO held are no longer
        // reported as held.
        m->publish();
        return FakeAnswer::ok("All configuration cleared\n");
    }
    if (op == QLatin1String("restoreconfig"))
        return restore(call.args.value(1));
    // Any other targetcli command, ls included, exits 0 with no output.
    return FakeAnswer::ok();
}

FakeAnswer FakeTargetcli::restore(const QString &file)
{
    std::shared_ptr<FakeMachine> m = machine();
    QFile f(file);
    // The file is read before the lock is taken. A missing or unreadable file yields empty text,
    // which fails the JSON check below and gets the parse-error answer.
    const QByteArray text = f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    FakeAnswer answer = FakeAnswer::ok();
    {
        auto guard = m->lock();
        // The text is recorded on every restore, whichever branch follows.
        m_restored.append(text);
        // With the knob set, nothing is parsed: LIO ends empty and the canned answer is returned
        // as it stands.
        if (restoreAnswer) {
            m_lio = QJsonObject();
            m_exported.clear();
            answer = *restoreAnswer;
        } else {
            QJsonParseError error;
            const QJsonDocument doc = QJsonDocument::fromJson(text, &error);
            // Exit 1, with m_lio and m_exported left as they were.
            if (!doc.isObject())
                return FakeAnswer::fail(1, "Expecting value: line 1 column 1 (char 0)\n");
            QStringList problems;
            QJsonObject config = doc.object();
            QJsonArray objects;
            m_exported.clear();
            for (const QJsonValue &v : config.value("storage_objects").toArray()) {
                const QJsonObject o = v.toObject();
                const QString dev = o.value("dev").toString();
                // A storage object survives only when its dev probes as a block device through
                // HX2System, so the installed backend decides what exists.
                if (!HX2System::probeDevice(dev).isBlock) {
                    problems << QStringLiteral("Could not create StorageObject %1: Device %2 is not a TYPE_DISK block device, skipped")
                                    .arg(o.value("name").toString(), dev);
                    continue;
                }
                objects.append(o);
                m_exported.append(dev);
            }
            static const QRegularExpression iqn(QStringLiteral("^iqn\\.[0-9]{4}-[0-1][0-9]\\..*\\..*"));
            QJsonArray targets;
            for (const QJsonValue &v : config.value("targets").toArray()) {
                const QJsonObject t = v.toObject();
                // The wwn is trimmed and lowercased before the check. The pattern then needs
                // "iqn.", four digits, a dash, two digits whose first is 0 or 1, and two more
                // dot-separated parts. A space or underscore anywhere fails.
                const QString wwn = t.value("wwn").toString().trimmed().toLower();
                if (t.value("fabric").toString() != QLatin1String("iscsi"))
                    problems << QStringLiteral("Could not create Target object: Could not create Target in configFS, skipped");
                else if (!iqn.match(wwn).hasMatch() || wwn.contains(' ') || wwn.contains('_'))
                    problems << QStringLiteral("Could not create Target object: WWN not valid as: iqn, naa, eui, skipped");
                else
                    targets.append(t);
            }
            // Other keys of the file are kept as given; only the two arrays are replaced by their
            // survivors.
            config.insert("storage_objects", objects);
            config.insert("targets", targets);
            m_lio = config;
            // Example: one missing device and one non-iscsi target give exit 1 and "Configuration
            // restored, 2 recoverable errors:", followed by both lines joined by newlines. m_lio
            // still holds what survived.
            if (!problems.isEmpty())
                answer = FakeAnswer::fail(1, QStringLiteral("Configuration restored, %1 recoverable errors:\n%2\n")
                                                 .arg(problems.size())
                                                 .arg(problems.join('\n'))
                                                 .toUtf8());
        }
    }
    m->publish();
    return answer;
}

FakeAnswer FakeTargetcli::sudo(const QStringList &args) const
{
    // zfs is reported as absent, so the zfs listing always fails; any program other than lvs fails
    // the same way under its own name.
    if (args.value(0) == QLatin1String("zfs"))
        return FakeAnswer::fail(1, "sudo: zfs: command not found\n");
    if (args.value(0) != QLatin1String("lvs"))
        return FakeAnswer::fail(1, "sudo: " + args.value(0).toUtf8() + ": command not found\n");
    if (lvsFails)
        return FakeAnswer::fail(5, "  /dev/mapper/control: open failed: No such device\n");
    // Example: a default Volume gives lv_size "67108864B" and lv_tags "lun". Without a uuid,
    // lv_uuid is "uuid-of-" followed by its path.
    QJsonArray lvs;
    for (auto it = m_volumes.constBegin(); it != m_volumes.constEnd(); ++it) {
        lvs.append(QJsonObject{{"lv_path", it.key()},
                               {"lv_size", QString::number(it.value().size) + "B"},
                               {"lv_uuid", it.value().uuid.isEmpty() ? "uuid-of-" + it.key() : it.value().uuid},
                               {"lv_tags", it.value().tags.join(',')}});
    }
    return FakeAnswer::ok(QJsonDocument(QJsonObject{{"report", QJsonArray{QJsonObject{{"lv", lvs}}}}}).toJson());
}
