/*
 * Simulates md RAID on the fake machine. m_arrays maps each array device to its Array, and m_order
 * keeps the names newest first; both are changed only while the machine's lock is held. run()
 * passes mdadm calls to mdadm(), which answers -D from the table and handles -CR, --stop and
 * --zero-superblock by changing or checking it, often with recorded fixture output. After each
 * change the machine is asked to publish. publish() then writes /proc/mdstat and marks every
 * member and spare as held. Gates and fail sets let a test hold or break single operations.
 */
#include "fakemdadm.h"

#include "testutil.h"

namespace {

// FakeAnswer::fixture fills only out and exitCode, so this adds the recorded stderr to an answer
// that already carries the recorded stdout and exit code.
FakeAnswer withErr(FakeAnswer answer, const char *stderrFixture)
{
    answer.err = fixture(QString::fromLatin1(stderrFixture));
    return answer;
}

// run() matches call.program against this full path exactly.
const QString kMkconf = QStringLiteral("/usr/share/mdadm/mkconf");

} // namespace

// mkconfOut starts as recorded output; a test may replace it, or mkconfExit, before the call runs.
FakeMdadm::FakeMdadm() : mkconfOut(fixture(QStringLiteral("mkconf-raid1-raid5-raid0.txt"))) {}

QStringList FakeMdadm::programs() const { return {QStringLiteral("mdadm"), kMkconf, QStringLiteral("update-initramfs")}; }

// Only `mdadm -D` counts as a query; -CR, --stop, --zero-superblock, mkconf and update-initramfs
// do not.
bool FakeMdadm::isQuery(const HX2ProcessCall &call) const
{
    return call.program == QLatin1String("mdadm") && call.args.value(0) == QLatin1String("-D");
}

void FakeMdadm::addArray(const QString &dev, const Array &array)
{
    // The table is changed under the guard, and the machine publishes only after the guard's scope
    // ends. prepend keeps m_order newest first: adding md0 and then md1 gives [md1, md0].
    std::shared_ptr<FakeMachine> m = machine();
    {
        auto guard = m->lock();
        m_arrays.insert(dev, array);
        m_order.prepend(dev);
    }
    m->publish();
}

// Each name gets a default Array: level 1 with no members, no spares and no canned report.
void FakeMdadm::addNames(const QStringList &devs)
{
    for (const QString &dev : devs)
        addArray(dev, Array());
}

QStringList FakeMdadm::arrays() const
{
    auto guard = machine()->lock();
    return m_order;
}

FakeMdadm::Array FakeMdadm::array(const QString &dev) const
{
    auto guard = machine()->lock();
    return m_arrays.value(dev);
}

// Unions the members and spares of every array. It takes no lock itself; mdadm() calls it with the
// guard already held.
QSet<QString> FakeMdadm::activeMembers() const
{
    QSet<QString> used;
    for (auto it = m_arrays.constBegin(); it != m_arrays.constEnd(); ++it) {
        for (const QString &p : it.value().members + it.value().spares)
            used.insert(p);
    }
    return used;
}

void FakeMdadm::publish(Published &out) const
{
    out.held += activeMembers();
    QByteArray mdstat = "Personalities : [linear] [multipath] [raid0] [raid1] [raid6] [raid5] [raid4] [raid10] \n";
    for (const QString &dev : m_order) {
        const Array &a = m_arrays.value(dev);
        // Maps each array to the negation of its mounted flag.
        out.devices.insert(dev, !a.mounted);
        QByteArray line = FakeMachine::base(dev).toUtf8() + " : active raid" + QByteArray::number(a.level);
        // i runs across members and then spares, so two members and one spare are written as [0]
        // [1] [2](S).
        int i = 0;
        for (const QString &m : a.members)
            line += ' ' + FakeMachine::base(m).toUtf8() + '[' + QByteArray::number(i++) + ']';
        for (const QString &s : a.spares)
            line += ' ' + FakeMachine::base(s).toUtf8() + '[' + QByteArray::number(i++) + "](S)";
        // The block count and status text is the same fixed text for every array, whatever its
        // members.
        mdstat += line + "\n      1042432 blocks super 1.2 [2/2] [UU]\n      \n";
    }
    mdstat += "unused devices: <none>\n";
    out.files.insert(QStringLiteral("/proc/mdstat"), mdstat);
}

FakeAnswer FakeMdadm::run(const HX2ProcessCall &call)
{
    if (call.program == QLatin1String("mdadm"))
        return mdadm(call);
    // The answer is exactly mkconfOut and mkconfExit as they stand on the object when the call
    // arrives.
    if (call.program == kMkconf) {
        FakeAnswer r = FakeAnswer::ok(mkconfOut);
        r.exitCode = mkconfExit;
        return r;
    }
    // update-initramfs
    if (initramfsGate)
        initramfsGate->pass(-1);
    // Any program other than mdadm and mkconf reaches this point. pass(-1) waits with no timeout,
    // so this callback runs only after an initramfsGate, if set, is opened. That lets a test act
    // while update-initramfs is still in flight and has not yet answered.
    if (duringInitramfs)
        duringInitramfs();
    return FakeAnswer::ok();
}

// Arguments are read by position: a[0] is the operation and a[1] the array device.
FakeAnswer FakeMdadm::mdadm(const HX2ProcessCall &call)
{
    std::shared_ptr<FakeMachine> m = machine();
    const QStringList a = call.args;
    const QString op = a.value(0);
    const QString dev = a.value(1);
    if (op == QLatin1String("-D")) {
        auto guard = m->lock();
        // An unknown array gets exit 1 and a cannot-open message naming the requested device.
        if (!m_arrays.contains(dev)) {
            FakeAnswer r = FakeAnswer::fail(1);
            r.err = "mdadm: cannot open " + dev.toUtf8() + ": No such file or directory\n";
            return r;
        }
        const Array &arr = m_arrays.value(dev);
        // A non-empty canned report takes precedence over the generated one.
        return FakeAnswer::ok(arr.report.isEmpty() ? report(dev, arr) : arr.report);
    }
    // Both gates are passed with the call's finishMs, the shared gate first and then the per-array
    // one. Creation goes on after them whatever pass returns.
    if (op == QLatin1String("-CR")) {
        if (createGate)
            createGate->pass(call.finishMs);
        if (auto gate = createGates.value(dev))
            gate->pass(call.finishMs);
        Array arr;
        // Positions are fixed, and the flag words at 2 and 4 are not checked. {-CR, /dev/md0, -l,
        // 5, -n, 3, -c, 64, sdb, sdc, sdd, -x, 1, sde} gives level 5 and n 3. Because a[6] is -c,
        // i skips to 8, so the members are sdb..sdd. i then becomes 11, and -x there makes the
        // spares mid(13, 1) = [sde].
        arr.level = a.value(3).toInt();
        const int n = a.value(5).toInt();
        int i = 6;
        if (a.value(i) == QLatin1String("-c"))
            i += 2;
        arr.members = a.mid(i, n);
        i += n;
        if (a.value(i) == QLatin1String("-x"))
            arr.spares = a.mid(i + 2, a.value(i + 1).toInt());
        // The failure comes after the gates and the parsing, and no array is added.
        if (failCreate.contains(dev))
            return FakeAnswer::fail(1, "mdadm: create aborted\n");
        // A raid1 with "-c" anywhere in argv gets the recorded refusal with exit 1, and no array
        // is added.
        if (arr.level == 1 && a.contains(QStringLiteral("-c")))
            return withErr(FakeAnswer::fixture(QStringLiteral("mdadm-CR-raid1-with-chunk.txt"), 1), "mdadm-CR-raid1-with-chunk.stderr.txt");
        // addArray publishes, so /proc/mdstat lists the new array before the answer returns.
        addArray(dev, arr);
        FakeAnswer r = FakeAnswer::ok();
        r.err = "mdadm: array " + dev.toUtf8() + " started.\n";
        return r;
    }
    // A stop gate waits with no timeout, before the lock is taken.
    if (op == QLatin1String("--stop")) {
        if (auto gate = stopGates.value(dev))
            gate->pass(-1);
        {
            auto guard = m->lock();
            // The recorded message names a fixed device, which is rewritten to the requested one;
            // the same is done for failStop below.
            if (!m_arrays.contains(dev)) {
                FakeAnswer r = withErr(FakeAnswer::fixture(QStringLiteral("mdadm-stop-nonexistent.txt"), 1),
                                       "mdadm-stop-nonexistent.stderr.txt");
                r.err.replace("/dev/md99", dev.toUtf8());
                return r;
            }
            if (failStop.contains(dev)) {
                FakeAnswer r = withErr(FakeAnswer::fixture(QStringLiteral("mdadm-stop-md-in-use-by-lvm.txt"), 1),
                                       "mdadm-stop-md-in-use-by-lvm.stderr.txt");
                r.err.replace("/dev/md0", dev.toUtf8());
                return r;
            }
            // Stopping is refused while the array is mounted, or while it is itself a member or
            // spare of another array.
            if (m_arrays.value(dev).mounted || activeMembers().contains(dev))
                return withErr(FakeAnswer::fixture(QStringLiteral("mdadm-stop-nested50-sub-while-top-active.txt"), 1),
                               "mdadm-stop-nested50-sub-while-top-active.stderr.txt");
            // The array must leave both the hash and the order list, or /proc/mdstat would still
            // list it.
            m_arrays.remove(dev);
            m_order.removeAll(dev);
        }
        m->publish();
        return FakeAnswer::ok();
    }
    if (op == QLatin1String("--zero-superblock")) {
        auto guard = m->lock();
        // Exit 2 when the device is a member or spare of any array.
        if (activeMembers().contains(dev))
            return withErr(FakeAnswer::fixture(QStringLiteral("mdadm-zero-superblock-active-member.txt"), 2),
                           "mdadm-zero-superblock-active-member.stderr.txt");
        // Otherwise the call succeeds with exit 0. The recorded output depends only on whether dev
        // is itself an array.
        return FakeAnswer::fixture(m_arrays.contains(dev) ? QStringLiteral("mdadm-zero-superblock-nested50-sub.txt")
                                                          : QStringLiteral("mdadm-zero-superblock-member.txt"));
    }
    // Any other mdadm operation fails with exit 1 and no output.
    return FakeAnswer::fail(1);
}

// Builds a -D report from the Array. n is the member count and s the spare count, so Raid Devices
// is n, and Total and Working Devices are n + s.
QByteArray FakeMdadm::report(const QString &dev, const Array &arr) const
{
    const int n = arr.members.size();
    const int s = arr.spares.size();
    QByteArray out = dev.toUtf8() + ":\n";
    out += "           Version : 1.2\n";
    out += "     Creation Time : Sat Dec 12 14:31:32 2026\n";
    out += "        Raid Level : raid" + QByteArray::number(arr.level) + '\n';
    out += "        Array Size : 1042432 (1018.00 MiB 1067.45 MB)\n";
    out += "      Raid Devices : " + QByteArray::number(n) + '\n';
    out += "     Total Devices : " + QByteArray::number(n + s) + '\n';
    out += "       Persistence : Superblock is persistent\n\n";
    out += "       Update Time : Sat Dec 12 14:31:43 2026\n";
    out += "             State : clean \n";
    out += "    Active Devices : " + QByteArray::number(n) + '\n';
    out += "   Working Devices : " + QByteArray::number(n + s) + '\n';
    out += "    Failed Devices : 0\n";
    out += "     Spare Devices : " + QByteArray::number(s) + "\n\n";
    out += "        Chunk Size : 64K\n\n";
    out += "Consistency Policy : resync\n\n";
    // The name field drops the first two characters of FakeMachine::base(dev).
    out += "              Name : testhost:" + FakeMachine::base(dev).mid(2).toUtf8() + "  (local to host testhost)\n";
    out += "              UUID : 15089306:46602c04:49e63a67:8c23d3c4\n";
    out += "            Events : 18\n\n";
    out += "    Number   Major   Minor   RaidDevice State\n";
    // Rows are numbered as in publish(): members take RaidDevice 0..n-1, and spares continue the
    // Number column with RaidDevice "-".
    int i = 0;
    for (const QString &m : arr.members) {
        out += "       " + QByteArray::number(i) + "       8       17        " + QByteArray::number(i) + "      active sync   "
            + m.toUtf8() + '\n';
        ++i;
    }
    // The blank line separating spares appears only when there are spares.
    if (s)
        out += '\n';
    for (const QString &sp : arr.spares) {
        out += "       " + QByteArray::number(i) + "       8       65        -      spare   " + sp.toUtf8() + '\n';
        ++i;
    }
    return out;
}
