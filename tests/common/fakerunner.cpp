/*
 * Provides the fake process backend and its helpers. FakeGate lets a tool call block until a test
 * opens it, counting arrivals so the test can wait for them. FakeRunner is installed as
 * HX2Process's backend. execute() records each call and picks the first matching rule or the
 * default answer, then plays the answer out through its gate and delay against the call's
 * finishMs. It also answers device probes and system-file reads from maps set by the test,
 * following links and building sysfs files for the device numbers it hands out; m_mutex guards
 * these maps, the rules and the call log.
 */
#include "fakerunner.h"

#include "hx2worker.h"
#include "ekdeviceclaims.h"

#include <sys/sysmacros.h>

#include "testutil.h"

#include <chrono>
#include <thread>

// notify_all wakes both callers blocked in pass and callers in waitEntered.
void FakeGate::open()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_open = true;
    m_cond.notify_all();
}

bool FakeGate::isOpen() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_open;
}

int FakeGate::entered() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_entered;
}

// Returns false if fewer than count calls have entered within timeoutMs.
bool FakeGate::waitEntered(int count, int timeoutMs) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cond.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_entered >= count; });
}

// Counts and notifies before waiting, so waitEntered sees the arrival while this call is still
// held. A negative timeout waits until open; otherwise the result says whether the gate opened in
// time. An already open gate returns at once.
bool FakeGate::pass(int timeoutMs)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    ++m_entered;
    m_cond.notify_all();
    if (timeoutMs < 0) {
        m_cond.wait(lock, [&] { return m_open; });
        return true;
    }
    return m_cond.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_open; });
}

// stderr stays empty; exitCode defaults as declared in the header.
FakeAnswer FakeAnswer::fixture(const QString &name, int exitCode)
{
    FakeAnswer a;
    a.out = ::fixture(name);
    a.exitCode = exitCode;
    return a;
}

namespace {

// A detached worker (a RAID creation's aftermath, a job's queue) may still
// hold the runner it ran its tools through, and strings it shares with the
// test.  It must end before the test lets go of them: the last reference
// would otherwise go on the worker's thread, racing with the test's own
// frees in ways only Qt's uninstrumented reference counts order.
void waitForWorkers()
{
    if (!HX2Worker::waitDetached(60000))
        qWarning("detached workers still run a minute after the test");
}

} // namespace

// Waits for detached workers first, so none still runs through the previous backend when it is
// replaced.
std::shared_ptr<FakeRunner> FakeRunner::install()
{
    waitForWorkers();
    auto runner = std::make_shared<FakeRunner>();
    HX2Process::setBackend(runner);
    return runner;
}

void FakeRunner::uninstall()
{
    waitForWorkers();
    HX2Process::setBackend(nullptr);
}

// Matches only an argv equal to the given one, element by element.
void FakeRunner::on(const QStringList &argv, const FakeAnswer &answer, int times)
{
    onCall([argv](const QStringList &a) { return a == argv; }, [answer](const HX2ProcessCall &) { return answer; }, times);
}

// Matches any argv whose leading elements equal the prefix; a prefix longer than the argv never
// matches.
void FakeRunner::onPrefix(const QStringList &prefix, const FakeAnswer &answer, int times)
{
    onCall([prefix](const QStringList &a) { return a.mid(0, prefix.size()) == prefix; },
           [answer](const HX2ProcessCall &) { return answer; }, times);
}

void FakeRunner::onProgram(const QString &program, const FakeAnswer &answer, int times)
{
    onPrefix(QStringList{program}, answer, times);
}

// Rules are kept in insertion order, and execute() uses the first that matches. times counts down
// on each use: 2 answers two calls, 0 means used up, and a negative value never runs out.
void FakeRunner::onCall(std::function<bool(const QStringList &)> match, Handler handler, int times)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_rules.append(Rule{std::move(match), std::move(handler), times});
}

void FakeRunner::setDefault(const FakeAnswer &answer)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_default = answer;
}

// Leaves the default answer and the recorded calls in place.
void FakeRunner::clearRules()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_rules.clear();
}

QList<HX2ProcessCall> FakeRunner::calls() const
{
    // A copy of its own, made under the lock: a copy that shared the list
    // would detach outside the lock (any non-const use, a range-for over the
    // result included) while a tool thread appends to it.
    std::lock_guard<std::mutex> lock(m_mutex);
    QList<HX2ProcessCall> copy = m_calls;
    copy.detach();
    return copy;
}

QList<QStringList> FakeRunner::argvs() const
{
    QList<QStringList> out;
    // Iterates a private copy from calls(), so no lock is held while argvOf runs.
    for (const HX2ProcessCall &c : calls())
        out.append(argvOf(c));
    return out;
}

QList<QStringList> FakeRunner::argvs(const QString &program) const
{
    QList<QStringList> out;
    for (const HX2ProcessCall &c : calls()) {
        if (c.program == program)
            out.append(argvOf(c));
    }
    return out;
}

int FakeRunner::count(const QStringList &prefix) const
{
    int n = 0;
    for (const QStringList &a : argvs()) {
        if (a.mid(0, prefix.size()) == prefix)
            ++n;
    }
    return n;
}

void FakeRunner::clearCalls()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls.clear();
}

// Picks the answer under the lock, then runs the handler and waits outside it, so a handler
// blocked on a gate does not stop other threads from recording calls or probing devices.
HX2ProcessResult FakeRunner::execute(const HX2ProcessCall &call)
{
    const QStringList argv = argvOf(call);
    Handler handler;
    FakeAnswer answer;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls.append(call);
        answer = m_default;
        // A rule is skipped when used up or not matching; the first rule that passes both checks
        // spends one use and supplies the handler.
        for (Rule &rule : m_rules) {
            if (rule.times == 0 || !rule.match(argv))
                continue;
            if (rule.times > 0)
                --rule.times;
            handler = rule.handler;
            break;
        }
    }
    if (handler)
        answer = handler(call);

    HX2ProcessResult result;
    result.started = answer.started;
    // A call that never started returns with started and finished both false.
    if (!answer.started)
        return result;

    bool inTime = true;
    // The gate is passed with finishMs, so a negative finishMs waits until the gate opens.
    if (answer.gate)
        inTime = answer.gate->pass(call.finishMs);
    if (inTime && answer.delayMs > 0) {
        // A delay longer than a non-negative deadline sleeps only until the deadline and leaves
        // the call unfinished: with delay 500 and finishMs 200, it sleeps 200 ms and returns with
        // finished false.
        if (call.finishMs >= 0 && answer.delayMs > call.finishMs) {
            std::this_thread::sleep_for(std::chrono::milliseconds(call.finishMs));
            inTime = false;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(answer.delayMs));
        }
    }
    if (!inTime)
        return result;  // started, never finished
    result.finished = true;
    result.normalExit = answer.normalExit;
    // An abnormal exit reports -1 whatever exitCode the answer holds.
    result.exitCode = answer.normalExit ? answer.exitCode : -1;
    result.out = answer.out;
    result.err = answer.err;
    return result;
}

// Called by readSystemFile with m_mutex already held. Returns true with content when the path
// belongs to one of its numbered devices, and false to let the ordinary file map answer.
bool FakeRunner::cannedSysfs(const QString &path, QByteArray &content) const
{
    // What sysfs holds for the number of a canned block device: its uevent,
    // which names it by its path below /dev, and for a partition (a canned
    // device named as one of another) its "partition" and its disk's "dev".
    const QString prefix = QStringLiteral("/sys/dev/block/%1:").arg(kFakeMajor);
    if (!path.startsWith(prefix))
        return false;
    // "/sys/dev/block/<kFakeMajor>:3/uevent" gives minor 3 and leaf "/uevent".
    const int slash = path.indexOf(QLatin1Char('/'), prefix.size());
    bool ok = false;
    const uint minorNumber = path.mid(prefix.size(), slash - prefix.size()).toUInt(&ok);
    // Minor 0 is never handed out by setDevice, and a path with no slash after the number names no
    // file.
    if (!ok || minorNumber == 0 || slash < 0)
        return false;
    const QString leaf = path.mid(slash);
    QString self;
    for (auto it = m_devices.constBegin(); it != m_devices.constEnd() && self.isEmpty(); ++it) {
        if (it.value().number == quint64(makedev(kFakeMajor, minorNumber)))
            self = it.key();
    }
    if (self.isEmpty())
        return false;
    if (leaf == QLatin1String("/uevent")) {
        // DEVNAME is the path below /dev, so "/dev/mapper/vg-x" gives "mapper/vg-x"; a path
        // outside /dev gives its last component.
        const QString name = self.startsWith(QLatin1String("/dev/")) ? self.mid(5) : self.mid(self.lastIndexOf('/') + 1);
        content = QStringLiteral("MAJOR=%1\nMINOR=%2\nDEVNAME=%3\n").arg(kFakeMajor).arg(minorNumber).arg(name).toUtf8();
        return true;
    }
    if (leaf != QLatin1String("/partition") && leaf != QLatin1String("/../dev"))
        return false;
    // Looks for a block device that this device is named as a partition of.
    for (auto it = m_devices.constBegin(); it != m_devices.constEnd(); ++it) {
        if (!it.value().isBlock || !EkDeviceClaims::isPartitionName(self, it.key()))
            continue;
        if (leaf == QLatin1String("/partition")) {
            // The partition number is the trailing digits, so "/dev/sdb2" gives "2\n".
            int digits = self.size();
            while (digits > 0 && self.at(digits - 1).isDigit())
                --digits;
            content = self.mid(digits).toUtf8() + '\n';
        } else {
            // ../dev gives the disk's own major:minor.
            content = QStringLiteral("%1:%2\n").arg(major(dev_t(it.value().number))).arg(minor(dev_t(it.value().number))).toUtf8();
        }
        return true;
    }
    content.clear();
    return true;  // no partition: sysfs has no such file
}

// An atomic flag, read and written without m_mutex.
void FakeRunner::setAnswersAtOnce(bool atOnce) { m_atOnce.store(atOnce); }

bool FakeRunner::answersAtOnce() const { return m_atOnce.load(); }

// Creating a device replaces any link at the same path. exclusiveOk can be true only for a block
// device.
void FakeRunner::setDevice(const QString &path, bool isBlock, bool exclusiveOk)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    HX2DeviceState state;
    state.exists = true;
    state.isBlock = isBlock;
    state.exclusiveOk = isBlock && exclusiveOk;
    if (isBlock) {
        // operator[] inserts 0 before size() is read, so the first new path gets minor 1, the next
        // minor 2, and a path seen before keeps its number.
        quint64 &number = m_numbers[path];
        if (number == 0)
            number = quint64(makedev(kFakeMajor, unsigned(m_numbers.size())));
        state.number = number;
    }
    m_links.remove(path);
    m_devices.insert(path, state);
}

void FakeRunner::setDeviceLink(const QString &path, const QString &target)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Turning a path into a link drops any device recorded at that path.
    m_devices.remove(path);
    m_links.insert(path, target);
}

void FakeRunner::setBlockDevices(const QStringList &paths, bool exclusiveOk)
{
    for (const QString &p : paths)
        setDevice(p, true, exclusiveOk);
}

// The number stays in m_numbers, so the path gets the same minor if it is added again.
void FakeRunner::removeDevice(const QString &path)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_devices.remove(path);
    m_links.remove(path);
}

void FakeRunner::setSystemFile(const QString &path, const QByteArray &content)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_files.insert(path, content);
}

void FakeRunner::removeSystemFile(const QString &path)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_files.remove(path);
}

void FakeRunner::sealRealSystem(bool sealed)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sealed = sealed;
}

bool FakeRunner::probeDevice(const QString &path, HX2DeviceState &state)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    QString at = path;
    // Follows at most 8 links, so a cycle cannot loop forever; the path reached after 8 hops is
    // looked up as is.
    for (int hops = 0; hops < 8 && m_links.contains(at); ++hops)
        at = m_links.value(at);
    const auto it = m_devices.constFind(at);
    if (it == m_devices.constEnd()) {
        state = HX2DeviceState();
        // When the path is unknown, the state is reset. The result is false unless the real system
        // is sealed, in which case it is true with that empty state.
        return m_sealed;
    }
    state = *it;
    return true;
}

bool FakeRunner::readSystemFile(const QString &path, QByteArray &content)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Built sysfs files take precedence over files set with setSystemFile.
    if (cannedSysfs(path, content))
        return true;
    const auto it = m_files.constFind(path);
    if (it == m_files.constEnd()) {
        content.clear();
        // Unknown paths clear content, and are answered as empty only when sealed.
        return m_sealed;
    }
    content = *it;
    return true;
}
