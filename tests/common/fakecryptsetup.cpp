/*
 * Simulates cryptsetup on the shared FakeMachine. run strips options from the argument list, takes
 * the first remaining word as the action and the second as the device or mapping name, and updates
 * two maps under the machine's lock: device to passphrase for formatted containers, and mapping
 * name to device for open ones. After a change succeeds, the machine is asked to publish.
 * publish() reports each open mapping as a /dev/mapper/<name> device and its backing device as
 * held.
 */
#include "fakecryptsetup.h"

#include <QFile>

namespace {

QByteArray utf8(const QString &s) { return s.toUtf8(); }

// What cryptsetup takes as the passphrase: a key file whole, or standard
// input up to its first newline.
QByteArray passphrase(const HX2ProcessCall &call)
{
    // With --key-file the whole file is the passphrase, trailing newline included. An unreadable
    // file yields a fixed non-empty text, so luksFormat does not reject it as empty.
    const int key = call.args.indexOf(QStringLiteral("--key-file"));
    if (key >= 0) {
        QFile f(call.args.value(key + 1));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("\n<unreadable>");
    }
    // Example: input "secret\nextra" gives "secret". Input with no newline is taken whole. Empty
    // input gives an empty passphrase, which luksFormat refuses.
    const int newline = call.input.indexOf('\n');
    return newline < 0 ? call.input : call.input.left(newline);
}

} // namespace

QStringList FakeCryptsetup::programs() const { return {QStringLiteral("cryptsetup")}; }

bool FakeCryptsetup::isQuery(const HX2ProcessCall &call) const
{
    return call.args.contains(QStringLiteral("isLuks")) || call.args.contains(QStringLiteral("--test-passphrase"));
}

QHash<QString, QByteArray> FakeCryptsetup::containers() const
{
    // The copy is taken under the machine's lock, so a caller on another thread gets a consistent
    // snapshot.
    auto guard = machine()->lock();
    return m_containers;
}

QHash<QString, QString> FakeCryptsetup::mappings() const
{
    auto guard = machine()->lock();
    return m_open;
}

void FakeCryptsetup::publish(Published &out) const
{
    for (auto it = m_open.constBegin(); it != m_open.constEnd(); ++it) {
        out.devices.insert(QStringLiteral("/dev/mapper/") + it.key(), true);
        out.held.insert(it.value());
    }
}

FakeAnswer FakeCryptsetup::run(const HX2ProcessCall &call)
{
    std::shared_ptr<FakeMachine> m = machine();
    const QStringList &a = call.args;
    QStringList plain;
    // -c and --key-file take a value, so both the option and its value are skipped. Any other word
    // starting with - is dropped by itself. Example: luksFormat -c aes /dev/sda gives plain =
    // [luksFormat, /dev/sda].
    for (int i = 0; i < a.size(); ++i) {
        if (a.at(i) == QLatin1String("-c") || a.at(i) == QLatin1String("--key-file"))
            ++i;
        else if (!a.at(i).startsWith(QLatin1Char('-')))
            plain.append(a.at(i));
    }
    const QString op = plain.value(0);
    FakeAnswer answer = FakeAnswer::ok();
    {
        auto guard = m->lock();
        const QString dev = plain.value(1);
        if (op == QLatin1String("luksFormat")) {
            // The checks run in this order: a missing device fails with 4 before its exclusive use
            // is considered, and a device in use fails with 5.
            const HX2DeviceState s = m->device(dev);
            if (!s.exists)
                return FakeAnswer::fail(4, "Device " + utf8(dev) + " does not exist or access denied.\n");
            if (!s.exclusiveOk)
                return FakeAnswer::fail(5, "Cannot format device " + utf8(dev) + " in use.\n");
            const QByteArray pass = passphrase(call);
            if (pass.isEmpty())
                return FakeAnswer::fail(2, "No key available with this passphrase.\n");
            // insert overwrites, so formatting an existing container replaces its passphrase.
            m_containers.insert(dev, pass);
            ciphers.append(a.value(a.indexOf(QStringLiteral("-c")) + 1));
        } else if (op == QLatin1String("luksOpen") || op == QLatin1String("open")) {
            if (!m_containers.contains(dev))
                return FakeAnswer::fail(1, "Device " + utf8(dev) + " is not a valid LUKS device.\n");
            if (m_containers.value(dev) != passphrase(call))
                return FakeAnswer::fail(2, "No key available with this passphrase.\n");
            // --test-passphrase stops right after the passphrase check, before a mapping name is
            // read or recorded, and returns without publishing.
            if (a.contains(QStringLiteral("--test-passphrase")))
                return answer;
            const QString name = plain.value(2);
            // The check is by mapping name only, so the same device may still be opened a second
            // time under another name.
            if (m_open.contains(name))
                return FakeAnswer::fail(5, "Device " + utf8(name) + " already exists.\n");
            m_open.insert(name, dev);
        } else if (op == QLatin1String("luksClose") || op == QLatin1String("close")) {
            if (!m_open.contains(dev))
                return FakeAnswer::fail(4, "Device " + utf8(dev) + " is not active.\n");
            // A mapping whose /dev/mapper node exists and cannot be opened exclusively fails with
            // 5 and stays in m_open.
            const HX2DeviceState s = m->device(QStringLiteral("/dev/mapper/") + dev);
            if (s.exists && !s.exclusiveOk)
                return FakeAnswer::fail(5, "Device " + utf8(dev) + " is still in use.\n");
            m_open.remove(dev);
        } else if (op == QLatin1String("isLuks")) {
            // isLuks answers only by exit status, 0 or 1, and changes nothing, so it returns
            // before publishing.
            return m_containers.contains(dev) ? answer : FakeAnswer::fail(1);
        } else {
            return FakeAnswer::fail(1, "Unknown action.\n");
        }
    }
    // publish runs after the lock's scope has ended. Only a successful luksFormat, open or close
    // reaches it.
    m->publish();
    return answer;
}
