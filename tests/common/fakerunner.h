#ifndef FAKERUNNER_H
#define FAKERUNNER_H

#include "hx2process.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMetaType>
#include <QStringList>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

// A gate a fake tool waits at until the test opens it: lets a test hold a
// long-running tool (mdadm -CR, say) open and look at the system meanwhile.
class FakeGate
{
public:
    void open();
    bool isOpen() const;
    // How many runs are waiting (or have waited) at the gate.
    int entered() const;
    bool waitEntered(int count, int timeoutMs) const;
    // Used by the fake: blocks until open or timeoutMs (<0: for ever); true when opened.
    bool pass(int timeoutMs);

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_cond;
    bool m_open = false;
    int m_entered = 0;
};

// What a fake tool answers.
struct FakeAnswer
{
    int exitCode = 0;
    QByteArray out;
    QByteArray err;
    bool started = true;      // false: as if the program did not exist
    bool normalExit = true;   // false: as if killed by a signal
    int delayMs = 0;          // takes this long (a delay past the finish time-out is a time-out)
    std::shared_ptr<FakeGate> gate;

    static FakeAnswer ok(const QByteArray &out = QByteArray()) { FakeAnswer a; a.out = out; return a; }
    static FakeAnswer fail(int code, const QByteArray &err = QByteArray()) { FakeAnswer a; a.exitCode = code; a.err = err; return a; }
    static FakeAnswer missing() { FakeAnswer a; a.started = false; a.exitCode = -1; return a; }
    static FakeAnswer fixture(const QString &name, int exitCode = 0);
};
Q_DECLARE_METATYPE(FakeAnswer)

// The test backend of the process runner: answers each run from rules
// matched on argv (program first) and records every run with its time-outs.
// Rules are tried in the order they were added; a rule limited to `times`
// runs is passed over once used up.  Unmatched runs answer as a missing
// program unless a default is set.
class FakeRunner : public HX2ProcessBackend
{
public:
    using Handler = std::function<FakeAnswer(const HX2ProcessCall &)>;

    // Creates a runner and installs it as the process backend until uninstall()
    // (or until another is installed).  Both first wait for every detached
    // worker to end, since a worker may hold the runner it used.
    static std::shared_ptr<FakeRunner> install();
    static void uninstall();

    void on(const QStringList &argv, const FakeAnswer &answer, int times = -1);
    void onPrefix(const QStringList &prefix, const FakeAnswer &answer, int times = -1);
    void onProgram(const QString &program, const FakeAnswer &answer, int times = -1);
    void onCall(std::function<bool(const QStringList &argv)> match, Handler handler, int times = -1);
    void setDefault(const FakeAnswer &answer);
    void clearRules();

    QList<HX2ProcessCall> calls() const;
    QList<QStringList> argvs() const;                 // program + args of every run, in order
    QList<QStringList> argvs(const QString &program) const;
    int count(const QStringList &prefix) const;
    void clearCalls();

    HX2ProcessResult execute(const HX2ProcessCall &call) override;

    static QStringList argvOf(const HX2ProcessCall &call) { return QStringList{call.program} + call.args; }

    // Canned devices for the exclusive-open probe and canned kernel files;
    // other paths fall through to the real system unless it is sealed off
    // (fuzzing, where any path may come up): then they do not exist.
    void sealRealSystem(bool sealed = true);
    // A canned block device gets a device number of its own (major 240,
    // kept for its path), and sysfs's uevent for that number names it by
    // its path below /dev, so EkDisk::kernelNode resolves it to itself.
    void setDevice(const QString &path, bool isBlock, bool exclusiveOk);
    // The path stands for the device at `target` (a symbolic link): it is
    // that device until it is set again, linked elsewhere or removed.
    void setDeviceLink(const QString &path, const QString &target);
    void setBlockDevices(const QStringList &paths, bool exclusiveOk = true);
    void removeDevice(const QString &path);
    void setSystemFile(const QString &path, const QByteArray &content);
    void removeSystemFile(const QString &path);
    bool probeDevice(const QString &path, HX2DeviceState &state) override;
    bool readSystemFile(const QString &path, QByteArray &content) override;
    // Answers on the thread that starts the tool, without a thread per run
    // (fuzzing); only for rules without gates or delays.
    void setAnswersAtOnce(bool atOnce = true);
    bool answersAtOnce() const override;

private:
    bool cannedSysfs(const QString &path, QByteArray &content) const;  // with m_mutex held

    struct Rule
    {
        std::function<bool(const QStringList &)> match;
        Handler handler;
        int times = -1;
    };
    mutable std::mutex m_mutex;
    QList<Rule> m_rules;
    QList<HX2ProcessCall> m_calls;
    FakeAnswer m_default = FakeAnswer::missing();
    bool m_sealed = false;
    std::atomic<bool> m_atOnce{false};
    static constexpr unsigned kFakeMajor = 240;
    QHash<QString, HX2DeviceState> m_devices;
    QHash<QString, quint64> m_numbers;  // kept for a path that goes and comes back
    QHash<QString, QString> m_links;
    QHash<QString, QByteArray> m_files;
};

#endif
