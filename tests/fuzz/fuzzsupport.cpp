#include "fuzzsupport.h"

#include "hx2logger.h"
#include "privatemounts.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

int threadCount()
{
    FILE *f = std::fopen("/proc/self/status", "re");
    if (!f)
        return -1;
    char line[256];
    int n = -1;
    while (std::fgets(line, sizeof line, f)) {
        if (std::sscanf(line, "Threads: %d", &n) == 1)
            break;
    }
    std::fclose(f);
    return n;
}

// Qt's own warnings about what an input holds (a file name with a NUL, say)
// are expected by the million; critical and fatal messages still show.
void quietMessages(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (type == QtCriticalMsg || type == QtFatalMsg)
        std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
    if (type == QtFatalMsg)
        std::abort();
}

} // namespace

namespace EkFuzz {

void setUp(int *argc, char ***argv)
{
    // Inputs reach code that writes system files, target and key files,
    // home directories and kernel parameters: none of that may land on the
    // machine that runs the fuzzer.  The root is a private overlay.
    if (!enterPrivateMounts() || !rootOverlay()
        || (QFileInfo(QStringLiteral("/sys/module")).isDir() && !tmpfsOver(QStringLiteral("/sys/module")))) {
        std::fprintf(stderr, "fuzz targets run as root, in a private mount namespace\n");
        std::exit(1);
    }
    qInstallMessageHandler(quietMessages);
    static QCoreApplication *app = new QCoreApplication(*argc, *argv);
    Q_UNUSED(app);
    // Warnings of the code under test go to a logger without a file rather
    // than to standard error.
    static HX2Logger *logger = new HX2Logger;
    Q_UNUSED(logger);
}

std::shared_ptr<FakeMachine> machine()
{
    auto m = FakeMachine::install();
    m->runner->sealRealSystem();
    m->runner->setAnswersAtOnce();
    FakeMachine::Disk blank;
    FakeMachine::Disk partitioned;
    partitioned.parts = {1};
    m->addDisk(QStringLiteral("/dev/sdb"), blank);
    m->addDisk(QStringLiteral("/dev/sdc"), blank);
    m->addDisk(QStringLiteral("/dev/sdd"), partitioned);
    m->addDisk(QStringLiteral("/dev/sde"), partitioned);
    return m;
}

std::shared_ptr<FakeRunner> runner()
{
    auto r = FakeRunner::install();
    r->sealRealSystem();
    r->setAnswersAtOnce();
    return r;
}

QJsonValue asWritten(const QJsonValue &value)
{
    if (value.isDouble())
        return QJsonValue(value.toDouble());
    if (value.isArray()) {
        QJsonArray out;
        for (const QJsonValue &v : value.toArray())
            out.append(asWritten(v));
        return out;
    }
    if (value.isObject()) {
        const QJsonObject in = value.toObject();
        QJsonObject out;
        for (auto it = in.begin(); it != in.end(); ++it)
            out.insert(it.key(), asWritten(it.value()));
        return out;
    }
    return value;
}

int threads() { return threadCount(); }

void waitForWorkers(int before)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (threadCount() > before) {
        if (std::chrono::steady_clock::now() > deadline)
            fail("the input's worker threads ended within 30 s", __FILE__, __LINE__);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

QStringList blankFields(const QString &line)
{
    QStringList out;
    QString field;
    for (const QChar c : line.trimmed() + QLatin1Char(' ')) {
        if (c != QLatin1Char(' ') && c != QLatin1Char('\t')) {
            field.append(c);
        } else if (!field.isEmpty()) {
            out.append(field);
            field.clear();
        }
    }
    return out;
}

bool keptInOrder(const QList<QByteArray> &out, const QList<QByteArray> &in)
{
    int j = 0;
    for (const QByteArray &line : out) {
        while (j < in.size() && in.at(j) != line)
            ++j;
        if (j == in.size())
            return false;
        ++j;
    }
    return true;
}

void fail(const char *what, const char *file, int line)
{
    std::fprintf(stderr, "%s:%d: fuzz invariant broken: %s\n", file, line, what);
    std::fflush(stderr);
    std::abort();
}

} // namespace EkFuzz
