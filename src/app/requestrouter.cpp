#include "requestrouter.h"

#include "appdata.h"
#include "applogger.h"
#include "ekdeviceclaims.h"
#include "hx2error.h"
#include "hx2file.h"
#include "hx2logger.h"
#include "hx2process.h"
#include "hx2sessiondb.h"
#include "hx2utils.h"
#include "hx2worker.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTimerEvent>

#include <atomic>
#include <memory>
#include <mutex>

namespace {

const char BeginMarker[] = "##LINUX-VERSION_BEGIN";
const char EndMarker[] = "##LINUX-VERSION_END";

// A restore, shared by the command that starts it, the worker that runs it
// and the command that reports its progress.
struct RestoreShared
{
    // Claimed by the one accepted restore until its worker ends.
    std::atomic<bool> restoring{false};
    // 0 before the first restore; then 1, 2, 6, 7 or 9.
    std::atomic<int> state{0};
    std::atomic<int> rate{0};
    std::mutex lock;
    QString message;  // why the last restore failed
    QString bootDevice;
    QString imagePath;
    qint64 imageSize = 0;

    void fail(int failedState, const QString &why)
    {
        {
            std::lock_guard<std::mutex> guard(lock);
            message = why;
        }
        state.store(failedState);
    }
};

QString bootDeviceFromConfig()
{
    const QJsonObject boot = HX2File::readJsonObject(QString::fromLatin1(RequestRouter::BootConfigPath))
                                 .value(QLatin1String("boot"))
                                 .toObject();
    return toString(boot.value(QLatin1String("primary")));
}

// The boot device named by the configuration, which must be a block
// device: a restore writes it whole and the boot-loader repair mounts it.
// False with 9970 when there is none.
bool bootDevice(QString &device, HX2Error &error)
{
    device = bootDeviceFromConfig();
    if (device.isEmpty()) {
        error.setError(9970, "%s", "未配置启动设备");
        return false;
    }
    if (!HX2Process::probeDevice(device).isBlock) {
        error.setError(9970, "启动设备不是块设备: %s", device.toUtf8().constData());
        return false;
    }
    return true;
}

// The lines in which gzip and dd name what went wrong.
QString toolComplaints(const QByteArray &output)
{
    QStringList lines;
    for (const QString &line : toLines(QByteArray(output).replace('\r', '\n'))) {
        const QString t = line.trimmed();
        if (t.startsWith(QLatin1String("gzip:")) || t.startsWith(QLatin1String("dd:")))
            lines.append(t);
    }
    return lines.join(QStringLiteral("; "));
}

} // namespace

struct RestorePlan
{
    QString image;
    QString device;
    qint64 size = 0;
    EkDeviceClaim claim;
    std::shared_ptr<RestoreShared> shared;
};

class RequestRouterPrivate
{
public:
    explicit RequestRouterPrivate(const EkDeviceClaims &claims) : claims(claims) {}

    EkDeviceClaims claims;
    std::shared_ptr<RestoreShared> restore = std::make_shared<RestoreShared>();
    int rebootTimerId = 0;
    int shutdownTimerId = 0;
};

RequestRouter::RequestRouter(QObject *parent) : RequestRouter(EkDeviceClaims(), parent) {}

RequestRouter::RequestRouter(const EkDeviceClaims &claims, QObject *parent)
    : HX2TodoRouter(parent), d(new RequestRouterPrivate(claims))
{
    connect(this, &RequestRouter::doActiveTimer, this, &RequestRouter::activeTimer);
}

RequestRouter::~RequestRouter() { delete d; }

QJsonObject RequestRouter::helpInterfacesDescription()
{
    return QJsonObject{
        {QStringLiteral("cmd"), QStringLiteral("help_interfaces")},
        {QStringLiteral("comment"), QStringLiteral("获取接口的使用说明")},
        {QStringLiteral("params"), QJsonObject{{QStringLiteral("cmd"), QStringLiteral("接口名(可选)")}}},
        {QStringLiteral("params-comment"),
         QJsonObject{{QStringLiteral("cmd"), QStringLiteral("可选的接口名, 不指定时显示所有接口的使用说明")}}},
    };
}

QJsonObject RequestRouter::relistenDescription()
{
    return QJsonObject{
        {QStringLiteral("comment"), QStringLiteral("不重启服务器切换侦听端口，切换失败旧端口保留不变，session数据不会丢失")},
        {QStringLiteral("params"), QJsonObject{{QStringLiteral("port"), 5353}}},
        {QStringLiteral("params-comment"), QJsonObject{{QStringLiteral("port"), QStringLiteral("新端口")}}},
        {QStringLiteral("token"), QStringLiteral("XXXXX")},
    };
}

void RequestRouter::help_interfaces(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *envObject)
{
    Q_UNUSED(envObject);
    // A help request gets the same answer: this command only reads
    // descriptions and every other command answers them without acting.
    QJsonObject interfaces{{QStringLiteral("help_interfaces"), helpInterfacesDescription()}};
    allInterfaces(interfaces);

    retObject->insert(QStringLiteral("err"), 0);
    const QString name = params(cmdObject).value(QLatin1String("cmd")).toString().trimmed();
    if (name.isEmpty()) {
        retObject->insert(QStringLiteral("results"), interfaces);
    } else if (interfaces.contains(name)) {
        retObject->insert(QStringLiteral("results"), interfaces.value(name));
    } else {
        retObject->insert(QStringLiteral("err"), 9887);
        retObject->insert(QStringLiteral("errmsg"), QStringLiteral("经查无此接口"));
        retObject->insert(QStringLiteral("results"), interfaces);
    }
}

// ---------------------------------------------------------------------------
// The port switch and the session commands.

void RequestRouter::httpserver_relisten(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *envObject)
{
    if (isHelpRequest(cmdObject)) {
        *retObject = relistenDescription();
        return;
    }
    AppData *app = IAppData();
    const QString token = cmdObject.value(QLatin1String("token")).toString();
    // Only HTTP callers (by their token) and WebSocket callers have a
    // session; a local-socket caller never has one.
    const QJsonObject session = app ? app->sessionDb()->get(envObject, token) : QJsonObject();
    if (!app || toInt(session.value(QLatin1String("logined"))) < 1) {
        inject(retObject, 9984, QStringLiteral("尚未登录"));
        return;
    }
    const QString clientIp = envObject ? envObject->value(QStringLiteral("clientip")).toString() : QString();

    // Whoever serves "__user_isadmin" decides; a tree without it has no
    // administrator.
    const QJsonObject query{{QStringLiteral("cmd"), QStringLiteral("__user_isadmin")},
                            {QStringLiteral("params"),
                             QJsonObject{{QStringLiteral("uid"), toString(session.value(QLatin1String("uid")))}}}};
    QJsonObject queryReply;
    bool admin = false;
    if (doSlot(queryReply, query, envObject)) {
        const QJsonValue isAdmin = queryReply.value(QLatin1String("results")).toObject().value(QLatin1String("isadmin"));
        admin = isAdmin.isDouble() && isAdmin.toDouble() > 0;
    }

    int code = 0;
    int level = HX2Logger::Warn;
    QString message;
    if (!admin) {
        code = 9988;
        message = QStringLiteral("权限不足，只有管理员才能执行本操作: ") + QStringLiteral("httpserver_relisten");
    } else {
        const int port = toInt(params(cmdObject).value(QLatin1String("port")));
        if (port < 1 || port > 65535) {
            code = 9995;
            message = QStringLiteral("缺少端口号(port)，或指定范围越界");
        } else {
            code = app->httpRelisten(port);
            switch (code) {
            case 0:
                message = QStringLiteral("已成功切换侦听端口");
                level = HX2Logger::Info;
                break;
            case 9931:
                message = QStringLiteral("与当前端口一致，无需切换");
                break;
            case 9999:
                message = QStringLiteral("新端口侦听失败");
                break;
            default:
                message = QStringLiteral("未知错误");
                break;
            }
        }
    }
    retObject->insert(QStringLiteral("err"), code);
    retObject->insert(QStringLiteral("errmsg"), message);
    app->appLogger()->write(app->systemId(), QStringLiteral("server"), QStringLiteral("httpserver_relisten"), level, code,
                            clientIp, message);
}

namespace {

// The token of a session command: "params"."token" as text, trimmed.
// False when the command is a help request (nothing is written) or the
// token is empty (9995 with the command's usage).
bool sessionToken(const QJsonObject &cmdObject, QJsonObject *retObject, const QString &usages, QString &token)
{
    if (HX2TodoRouter::isHelpRequest(cmdObject))
        return false;
    token = toString(HX2TodoRouter::params(cmdObject).value(QLatin1String("token"))).trimmed();
    if (!token.isEmpty())
        return true;
    retObject->insert(QStringLiteral("err"), 9995);
    retObject->insert(QStringLiteral("usages"), usages);
    return false;
}

HX2SessionDb *sessionStore() { return IAppData() ? IAppData()->sessionDb() : nullptr; }

void removeSession(QString token)
{
    if (HX2SessionDb *store = sessionStore())
        store->remove(token);
}

} // namespace

// The store reports no failures: without one the results are empty.
void RequestRouter::__LS__EkSession_get(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *envObject)
{
    Q_UNUSED(envObject);
    QString token;
    if (!sessionToken(cmdObject, retObject, QStringLiteral("(token)"), token))
        return;
    HX2SessionDb *store = sessionStore();
    answer(retObject, store ? store->get(token) : QJsonObject());
}

void RequestRouter::__LS__EkSession_set(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *envObject)
{
    Q_UNUSED(envObject);
    QString token;
    if (!sessionToken(cmdObject, retObject, QStringLiteral("(token, values)"), token))
        return;
    HX2SessionDb *store = sessionStore();
    const QJsonObject values = params(cmdObject).value(QLatin1String("values")).toObject();
    HX2Error error;
    const QJsonObject stored = store ? store->set(token, values, &error) : QJsonObject();
    if (error.errcode() != 0) {
        // Over one of the store's bounds: nothing was stored.
        error.write(*retObject);
        retObject->insert(QStringLiteral("usages"), QStringLiteral("(token, values)"));
        return;
    }
    answer(retObject, stored);
}

void RequestRouter::__LS__EkSession_clear(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *envObject)
{
    Q_UNUSED(envObject);
    QString token;
    if (!sessionToken(cmdObject, retObject, QStringLiteral("(token)"), token))
        return;
    // The removal runs on a thread of its own and the caller is answered at
    // once; without a thread it runs here.
    if (!HX2Worker::startDetached("eksessionclear", &removeSession, token))
        removeSession(token);
    retObject->insert(QStringLiteral("err"), 0);
}

// ---------------------------------------------------------------------------
// System images and the boot loader.

QString RequestRouter::shellQuote(const QString &text)
{
    QString quoted = text;
    quoted.replace(QLatin1Char('\''), QLatin1String("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

QString RequestRouter::restoreCommand(const QString &imagePath, const QString &device)
{
    // /bin/sh has no pipefail: gzip's status travels on descriptor 3 into
    // the command substitution, and a failing dd adds one of its own, so
    // the command succeeds only when both did.
    return QStringLiteral("s=$( { { gzip -dc %1; echo $? >&3; } | dd status=progress of=%2 || echo 1 >&3; } 3>&1 ); "
                          "[ \"$s\" = 0 ]")
        .arg(shellQuote(imagePath), shellQuote(device));
}

qint64 RequestRouter::imageSizeOf(const QString &file)
{
    // The name alone: a directory on an absolute path may hold "_" too.
    const QStringList parts = QFileInfo(file).fileName().split(QLatin1Char('_'), Qt::SkipEmptyParts);
    if (parts.size() < 3)
        return 0;
    bool ok = false;
    const qint64 size = parts.at(2).toLongLong(&ok, 10);
    return ok && size > 0 ? size : 0;
}

qint64 RequestRouter::bytesCopied(const QByteArray &output)
{
    static const QRegularExpression summary(QStringLiteral("^(\\d+) bytes .*copied"));
    qint64 copied = -1;
    for (const QString &line : toLines(QByteArray(output).replace('\r', '\n'))) {
        const QRegularExpressionMatch m = summary.match(line.trimmed());
        if (m.hasMatch())
            copied = m.captured(1).toLongLong();
    }
    return copied;
}

qint64 RequestRouter::progressBytes(const QByteArray &output)
{
    const QStringList lines = toLines(QByteArray(output).replace('\r', '\n'));
    for (int i = lines.size() - 1; i >= 0; --i) {
        const QString line = lines.at(i).trimmed();
        if (line.isEmpty())
            continue;
        bool ok = false;
        const qint64 bytes = line.section(QLatin1Char(' '), 0, 0).toLongLong(&ok, 10);
        return ok ? bytes : 0;
    }
    return 0;
}

QString RequestRouter::rewriteGrubConfig(const QString &text, const QString &version)
{
    QStringList out;
    bool inSection = false;
    for (const QString &line : text.split(QLatin1Char('\n'))) {
        const QString trimmed = line.trimmed();
        if (trimmed == QLatin1String(BeginMarker) || trimmed == QLatin1String(EndMarker)) {
            inSection = trimmed == QLatin1String(BeginMarker);
            out.append(line);
            continue;
        }
        if (!inSection) {
            out.append(line);
            continue;
        }
        QStringList words = QString(trimmed).replace(QLatin1Char('\t'), QLatin1Char(' ')).split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (words.size() < 2) {
            out.append(line);
        } else if (words.first() == QLatin1String("linux")) {
            words[1] = QStringLiteral("/@rootfs/boot/vmlinuz-") + version;
            out.append(QLatin1Char('\t') + words.join(QLatin1Char('\t')));
        } else if (words.first() == QLatin1String("initrd")) {
            words[1] = QStringLiteral("/@rootfs/boot/initrd.img-") + version;
            out.append(QLatin1Char('\t') + words.join(QLatin1Char('\t')));
        } else {
            out.append(line);
        }
    }
    return out.join(QLatin1Char('\n'));
}

namespace {

// Points grub.cfg at the first kernel version installed under the mount point.
bool rewriteForMountedDevice(HX2Error &error)
{
    const QString modulesDir = QString::fromLatin1(RequestRouter::BootMountPoint) + QStringLiteral("/@rootfs/usr/lib/modules");
    const QStringList versions =
        QDir(modulesDir).entryList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
    if (versions.isEmpty()) {
        error.setError(9999, "启动设备上没有内核版本: %s", modulesDir.toUtf8().constData());
        return false;
    }
    const QString path = QString::fromLatin1(RequestRouter::GrubConfigPath);
    QString text;
    if (!HX2File::loadText(text, path)) {
        error.setError(9999, "无法读取 %s", path.toUtf8().constData());
        return false;
    }
    QString why;
    // Replaced whole and kept read-only: a failed write leaves the old
    // configuration, never a truncated one.
    if (!HX2File::saveAtomic(RequestRouter::rewriteGrubConfig(text, versions.first()).toUtf8(), path, 0444, &why)) {
        error.setError(9999, "无法写入 %s: %s", path.toUtf8().constData(), why.toUtf8().constData());
        return false;
    }
    return true;
}

} // namespace

bool RequestRouter::updateGrubLinuxKernel(const QString &device, HX2Error &error)
{
    const QString mountPoint = QString::fromLatin1(BootMountPoint);
    if (!HX2Process::check(HX2Process::run(QStringLiteral("mkdir"), {QStringLiteral("-p"), mountPoint}, 10000, 30000), error))
        return false;
    // Nothing was mounted when the mount failed: there is nothing to undo,
    // and the device may be mounted elsewhere for good reason.
    if (!HX2Process::check(HX2Process::run(QStringLiteral("mount"), {device, mountPoint}, 10000, 120000), error))
        return false;
    bool ok = rewriteForMountedDevice(error);
    HX2Error unmountError;
    if (!HX2Process::check(HX2Process::run(QStringLiteral("umount"), {QStringLiteral("-f"), mountPoint}, 10000, 120000),
                           unmountError)
        && ok) {
        error = unmountError;
        ok = false;
    }
    return ok;
}

void RequestRouter::system_mirrors(QJsonObject *retObject, const QJsonObject &cmdObject, QJsonObject &envObject)
{
    Q_UNUSED(cmdObject);
    Q_UNUSED(envObject);
    const QStringList files = QDir(QString::fromLatin1(ImageDir))
                                  .entryList(QStringList{QStringLiteral("*.t6imgz")}, QDir::Files | QDir::Hidden, QDir::Name);
    if (files.isEmpty()) {
        retObject->insert(QStringLiteral("err"), 9994);
        return;
    }
    answer(retObject, QJsonObject{{QStringLiteral("files"), toJsonArray(files)}});
}

void RequestRouter::system_restore(QJsonObject *retObject, const QJsonObject &cmdObject, QJsonObject &envObject)
{
    Q_UNUSED(envObject);
    const std::shared_ptr<RestoreShared> &shared = d->restore;
    if (shared->restoring.load()) {
        retObject->insert(QStringLiteral("err"), 9992);
        return;
    }
    HX2Error error;
    QString device;
    if (!bootDevice(device, error)) {
        error.write(*retObject);
        return;
    }
    const QString file = toString(params(cmdObject).value(QLatin1String("file")));
    if (file.isEmpty()) {
        retObject->insert(QStringLiteral("err"), 9995);
        return;
    }
    const qint64 size = imageSizeOf(file);
    if (size <= 0) {
        retObject->insert(QStringLiteral("err"), 9995);
        return;
    }
    const QFileInfo image(QDir(QString::fromLatin1(ImageDir)).absoluteFilePath(file));
    // A regular file only: gzip would wait for ever on a FIFO.
    if (!image.isFile()) {
        retObject->insert(QStringLiteral("err"), 9994);
        return;
    }

    // One restore at a time: the flag is claimed, not just tested.
    bool idle = false;
    if (!shared->restoring.compare_exchange_strong(idle, true)) {
        retObject->insert(QStringLiteral("err"), 9992);
        return;
    }
    RestorePlan plan;
    if (!d->claims.claim({device}, QStringLiteral("system_restore ") + device, plan.claim)) {
        shared->restoring.store(false);
        inject(retObject, 9992, QStringLiteral("启动设备正被其他操作使用: ") + device);
        return;
    }
    plan.image = QDir::cleanPath(image.absoluteFilePath());
    plan.device = device;
    plan.size = size;
    plan.shared = shared;
    {
        std::lock_guard<std::mutex> guard(shared->lock);
        shared->message.clear();
        shared->bootDevice = device;
        shared->imagePath = plan.image;
        shared->imageSize = size;
    }
    shared->rate.store(0);
    shared->state.store(1);
    if (!HX2Worker::startDetached("eksysrestore", &RequestRouter::systemRestoreRun, plan)) {
        plan.claim.release();
        shared->fail(6, QStringLiteral("无法启动恢复线程"));
        shared->restoring.store(false);
        inject(retObject, 9999, QStringLiteral("无法启动恢复线程"));
        return;
    }
    retObject->insert(QStringLiteral("err"), 0);
}

void RequestRouter::systemRestoreRun(RestorePlan plan)
{
    RestoreShared &shared = *plan.shared;
    shared.rate.store(0);
    // -e: script's own status is that of the command it ran.
    HX2Process copy(QStringLiteral("script"), {QStringLiteral("-e"), QStringLiteral("-O"), QStringLiteral("/dev/null"),
                                               QStringLiteral("-c"), restoreCommand(plan.image, plan.device)});
    if (!copy.start(5000, -1)) {
        shared.fail(6, HX2Process::failureText(copy.result()));
    } else {
        shared.state.store(2);
        // No overall limit: a large image on a slow disk takes its time.
        while (!copy.waitFinished(1000))
            shared.rate.store(int(progressBytes(copy.result().out) * 100 / plan.size));
        const HX2ProcessResult &result = copy.result();
        HX2Error error;
        const qint64 copied = bytesCopied(result.out);
        if (!HX2Process::check(result, error)) {
            const QString complaints = toolComplaints(result.out);
            shared.fail(7, complaints.isEmpty() ? error.errmsg() : error.errmsg() + QStringLiteral(": ") + complaints);
        } else if (copied != plan.size) {
            shared.fail(7, QStringLiteral("写入 %1 字节，镜像应为 %2 字节").arg(copied < 0 ? 0 : copied).arg(plan.size));
        } else if (!updateGrubLinuxKernel(plan.device, error)) {
            shared.fail(7, QStringLiteral("镜像已写入，但引导配置未更新: ") + error.errmsg());
        } else {
            shared.rate.store(100);
            shared.state.store(9);
        }
    }
    plan.claim.release();
    shared.restoring.store(false);
}

void RequestRouter::system_restore_progress(QJsonObject *retObject, const QJsonObject &cmdObject, QJsonObject &envObject)
{
    Q_UNUSED(cmdObject);
    Q_UNUSED(envObject);
    RestoreShared &shared = *d->restore;
    const int state = shared.state.load();
    QJsonObject results{{QStringLiteral("state"), state}};
    if (state == 2)
        results.insert(QStringLiteral("rate"), shared.rate.load());
    answer(retObject, results);
    if (state == 6 || state == 7) {
        std::lock_guard<std::mutex> guard(shared.lock);
        if (!shared.message.isEmpty())
            retObject->insert(QStringLiteral("errmsg"), shared.message);
    }
}

void RequestRouter::system_grubfix(QJsonObject *retObject, const QJsonObject &cmdObject, QJsonObject &envObject)
{
    Q_UNUSED(cmdObject);
    Q_UNUSED(envObject);
    HX2Error error;
    QString device;
    EkDeviceClaim claim;
    if (bootDevice(device, error)) {
        // Not while a restore writes the device.
        if (!d->claims.claim({device}, QStringLiteral("system_grubfix ") + device, claim))
            error.setError(9992, "启动设备正被其他操作使用: %s", device.toUtf8().constData());
        else
            updateGrubLinuxKernel(device, error);
    }
    claim.release();
    error.write(*retObject);
}

void RequestRouter::system_reboot(QJsonObject *retObject, const QJsonObject &cmdObject, QJsonObject &envObject)
{
    Q_UNUSED(cmdObject);
    Q_UNUSED(envObject);
    retObject->insert(QStringLiteral("err"), 0);
    emit doActiveTimer(1);
}

void RequestRouter::system_shutdown(QJsonObject *retObject, const QJsonObject &cmdObject, QJsonObject &envObject)
{
    Q_UNUSED(cmdObject);
    Q_UNUSED(envObject);
    retObject->insert(QStringLiteral("err"), 0);
    emit doActiveTimer(2);
}

void RequestRouter::session_generate(QJsonObject *retObject, const QJsonObject &cmdObject, QJsonObject &envObject)
{
    Q_UNUSED(cmdObject);
    Q_UNUSED(envObject);
    HX2SessionDb *store = sessionStore();
    answer(retObject, QJsonObject{{QStringLiteral("token"), store ? store->generate() : QString()}});
}

void RequestRouter::activeTimer(int action)
{
    // Each command starts one more timer; only the latest of each kind counts.
    if (action == 1)
        d->rebootTimerId = startTimer(1000, Qt::CoarseTimer);
    else if (action == 2)
        d->shutdownTimerId = startTimer(1000, Qt::CoarseTimer);
}

void RequestRouter::timerEvent(QTimerEvent *event)
{
    // Each program is started once a second, five times at most in the
    // life of the process.
    if (event->timerId() == d->rebootTimerId) {
        static int loop = 5;
        if (--loop >= 0)
            HX2Process::startDetached(QStringLiteral("reboot"), QStringList());
    } else if (event->timerId() == d->shutdownTimerId) {
        static int loop = 5;
        if (--loop >= 0)
            HX2Process::startDetached(QStringLiteral("shutdown"), {QStringLiteral("-h"), QStringLiteral("now")});
    } else {
        HX2TodoRouter::timerEvent(event);
    }
}
