/*
 * Serves the top router's own commands: help_interfaces lists command descriptions,
 * httpserver_relisten lets a logged-in administrator move the front end to another port and logs
 * the outcome, and the three local-only session commands read, store and remove session data by
 * token. The system-disk slots pass their work to SystemImage, while system_reboot and
 * system_shutdown reply first and then, through the doActiveTimer signal connected to activeTimer,
 * start timers whose events run the programs. All state lives in RequestRouterPrivate, built from
 * the EkServices given to the constructor.
 */
#include "requestrouter.h"

#include "hx2params.h"
#include "hx2reply.h"
#include "hx2codes.h"
#include "appcodes.h"
#include "ekdeviceclaims.h"
#include "hx2error.h"
#include "hx2logger.h"
#include "hx2process.h"
#include "hx2sessiondb.h"
#include "hx2job.h"
#include "hx2utils.h"
#include "systemimage.h"

#include <QTimerEvent>

class RequestRouterPrivate
{
public:
    // services.claims is dereferenced here, so it must not be null; sessions may be null, and
    // every use tests it.
    explicit RequestRouterPrivate(const EkServices &services)
        : systemImage(*services.claims), sessions(services.sessions), relisten(services.relisten), record(services.record)
    {
    }

    SystemImage systemImage;
    HX2SessionDb *sessions;
    // relisten and record may be empty functions; each caller tests them before calling.
    const std::function<int(int)> relisten;
    const decltype(EkServices::record) record;
    // Sessions cleared after the reply, one after the other.
    HX2Job sessionClears;
    // Zero means no timer of that kind has been started yet.
    int rebootTimerId = 0;
    int shutdownTimerId = 0;
};

RequestRouter::RequestRouter(const EkServices &services, QObject *parent)
    : HX2TodoRouter(parent), d(new RequestRouterPrivate(services))
{
    // Emitting doActiveTimer runs activeTimer, which starts the timer on this object.
    connect(this, &RequestRouter::doActiveTimer, this, &RequestRouter::activeTimer);
    // The listing only reads: a help request for it gets the listing.
    command("help_interfaces", &RequestRouter::help_interfaces, AnswersHelp);
    command("httpserver_relisten", &RequestRouter::httpserver_relisten, &RequestRouter::relistenDescription);
    command("EkSession_get", &RequestRouter::__LS__EkSession_get, LocalOnly);
    command("EkSession_set", &RequestRouter::__LS__EkSession_set, LocalOnly);
    command("EkSession_clear", &RequestRouter::__LS__EkSession_clear, LocalOnly);
    // The maintenance of the system disk (system_mirrors, system_restore,
    // system_restore_progress, system_grubfix, system_reboot,
    // system_shutdown, session_generate) is no command: the program calls
    // it, no client.
}

RequestRouter::~RequestRouter() = default;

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
    // The listing starts with help_interfaces' own description, and allInterfaces adds the others
    // to the same object.
    QJsonObject interfaces{{QStringLiteral("help_interfaces"), helpInterfacesDescription()}};
    allInterfaces(interfaces);

    // No "cmd" or an empty one returns the whole listing; an unknown name returns NoSuchInterface
    // with the whole listing as results, so the caller sees the valid names.
    const QString name = HX2Params::string(params(cmdObject), "cmd");
    if (name.isEmpty())
        HX2Reply::ok(retObject, interfaces);
    else if (interfaces.contains(name))
        HX2Reply::ok(retObject, interfaces.value(name));
    else
        HX2Reply::code(retObject, AppCodes::NoSuchInterface, QStringLiteral("经查无此接口"), interfaces);
}

// ---------------------------------------------------------------------------
// The port switch and the session commands.

void RequestRouter::httpserver_relisten(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *envObject)
{
    // The token is read from the top level of the command, not from "params" as the session
    // commands read theirs.
    const QString token = cmdObject.value(QLatin1String("token")).toString();
    // Only HTTP callers (by their token) and WebSocket callers have a
    // session; a local-socket caller never has one.
    const QJsonObject session = d->sessions ? d->sessions->get(envObject, token) : QJsonObject();
    // Without a store, without a session or with a "logined" below 1 the reply is NotLoggedIn, and
    // nothing is checked or logged further.
    if (toInt(session.value(QLatin1String("logined"))) < 1) {
        HX2Reply::code(retObject, HX2Codes::NotLoggedIn, QStringLiteral("尚未登录"));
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
    // If no router serves "__user_isadmin" (doSlot fails), or "isadmin" is not a number above
    // zero, the caller is not an administrator; a string such as "1" fails the isDouble test.
    if (doSlot(queryReply, query, envObject)) {
        const QJsonValue isAdmin = queryReply.value(QLatin1String("results")).toObject().value(QLatin1String("isadmin"));
        admin = isAdmin.isDouble() && isAdmin.toDouble() > 0;
    }

    int code = 0;
    // Every outcome is logged at Warn except a successful switch, which is logged at Info.
    int level = HX2Logger::Warn;
    QString message;
    if (!admin) {
        code = HX2Codes::NotAdmin;
        message = QStringLiteral("权限不足，只有管理员才能执行本操作: ") + QStringLiteral("httpserver_relisten");
    } else {
        const int port = toInt(params(cmdObject).value(QLatin1String("port")));
        // A port outside 1 to 65535, such as 0 or 70000, is refused before any switch is tried.
        if (port < 1 || port > 65535) {
            code = HX2Codes::BadParameter;
            message = QStringLiteral("缺少端口号(port)，或指定范围越界");
        } else {
            // Without a port switch the answer is ToolFailed, the same as a failed listen; the
            // switch's own code becomes the reply code, and a code other than 0, SamePort and
            // ToolFailed keeps its value with a generic message.
            code = d->relisten ? d->relisten(port) : int(HX2Codes::ToolFailed);
            switch (code) {
            case 0:
                message = QStringLiteral("已成功切换侦听端口");
                level = HX2Logger::Info;
                break;
            case AppCodes::SamePort:
                message = QStringLiteral("与当前端口一致，无需切换");
                break;
            case HX2Codes::ToolFailed:
                message = QStringLiteral("新端口侦听失败");
                break;
            default:
                message = QStringLiteral("未知错误");
                break;
            }
        }
    }
    // The log entry gets the client address and the same message as the reply; it is written for a
    // refused administrator check or a bad port too.
    HX2Reply::code(retObject, code, message);
    if (d->record)
        d->record(QStringLiteral("server"), QStringLiteral("httpserver_relisten"), level, code, clientIp, message);
}

namespace {

// A "token" text longer than this is never taken out of a session command
// (that would cost twice its length): it names no session, since a token
// has at most HX2SessionDb::MaxTokenBytes, blanks around it or not.
constexpr qint64 TokenTextBytes = 64 * 1024;

// Read: a non-empty token is in `token`; Empty: the bad-parameter reply is already written;
// TooLong: nothing is written and the caller answers.
enum class Token { Read, Empty, TooLong };

// The token of a session command: "params"."token" as text, trimmed.  An
// empty one is answered here (9995 with the command's usage).
Token sessionToken(const QJsonObject &cmdObject, QJsonObject *retObject, const QString &usages, QString &token)
{
    const QJsonObject params = HX2TodoRouter::params(cmdObject);
    // The size is checked before the text is read, so an oversized value never becomes `token`.
    if (HX2Params::utf8Size(params, "token") > TokenTextBytes)
        return Token::TooLong;
    token = HX2Params::text(params, "token");
    if (!token.isEmpty())
        return Token::Read;
    // The usage text ("(token)" or "(token, values)") goes with the bad-parameter reply.
    HX2Reply::badParameter(retObject, QString(), usages);
    return Token::Empty;
}

} // namespace

// The store reports no failures: without one the results are empty.
void RequestRouter::__LS__EkSession_get(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *envObject)
{
    Q_UNUSED(envObject);
    QString token;
    const Token read = sessionToken(cmdObject, retObject, QStringLiteral("(token)"), token);
    // An oversized token names no session, so the reply is success with empty results rather than
    // an error.
    if (read == Token::TooLong)
        HX2Reply::ok(retObject, QJsonObject());
    if (read != Token::Read)
        return;
    // The token-only lookup, unlike the one in httpserver_relisten that also takes the
    // environment.
    HX2Reply::ok(retObject, d->sessions ? d->sessions->get(token) : QJsonObject());
}

void RequestRouter::__LS__EkSession_set(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *envObject)
{
    QString token;
    const Token read = sessionToken(cmdObject, retObject, QStringLiteral("(token, values)"), token);
    // For a store, an oversized token is a bad parameter naming the byte limit, since nothing
    // could be kept under it.
    if (read == Token::TooLong)
        HX2Reply::badParameter(retObject, QStringLiteral("会话令牌超过 %1 字节").arg(HX2SessionDb::MaxTokenBytes),
                               QStringLiteral("(token, values)"));
    if (read != Token::Read)
        return;
    const QJsonObject values = params(cmdObject).value(QLatin1String("values")).toObject();
    // The store shares its room among peers by the uid the local channel
    // took from the socket's credentials.
    const QJsonValue uid = envObject ? envObject->value(QStringLiteral("peeruid")) : QJsonValue();
    // Without a numeric peer uid the value is stored as NoPeer.
    const qint64 peer = uid.isDouble() ? qint64(uid.toDouble()) : HX2SessionDb::NoPeer;
    HX2Error error;
    // Without a store the error stays at zero, so the reply is success with empty results.
    const QJsonObject stored = d->sessions ? d->sessions->set(token, values, &error, peer) : QJsonObject();
    if (error.errcode() != 0) {
        // Over one of the store's bounds: nothing was stored.
        HX2Reply::badParameter(retObject, error.errmsg(), QStringLiteral("(token, values)"));
        return;
    }
    HX2Reply::ok(retObject, stored);
}

void RequestRouter::__LS__EkSession_clear(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *envObject)
{
    Q_UNUSED(envObject);
    QString token;
    const Token read = sessionToken(cmdObject, retObject, QStringLiteral("(token)"), token);
    // An oversized token can hold nothing, so there is nothing to remove and the reply is plain
    // success.
    if (read == Token::TooLong)
        HX2Reply::ok(retObject);
    if (read != Token::Read)
        return;
    // The removal runs after the reply, on a worker; without one, here.
    HX2SessionDb *store = d->sessions;
    // The store pointer and the token are taken by value, so the removal can still run after this
    // slot has returned.
    const auto remove = [store, token] {
        if (store)
            store->remove(token);
    };
    HX2Error ignored;
    // If the job cannot be queued, the removal runs here before the reply; either way the reply is
    // success, and the outcome of the removal is not reported.
    if (!d->sessionClears.queue(ignored, HX2Job::Start(QStringLiteral("EkSession_clear"), "eksessionclear"),
                                [remove](HX2JobRun &) { remove(); }))
        remove();
    HX2Reply::ok(retObject);
}

// ---------------------------------------------------------------------------
// The maintenance of the system disk (SystemImage).

void RequestRouter::system_mirrors(QJsonObject *retObject, const QJsonObject &cmdObject, QJsonObject &envObject)
{
    Q_UNUSED(cmdObject);
    Q_UNUSED(envObject);
    // The names of the image files in the image directory, hidden ones included, sorted by name;
    // none gives NotFound.
    const QStringList files = SystemImage::images();
    if (files.isEmpty()) {
        HX2Reply::code(retObject, HX2Codes::NotFound);
        return;
    }
    HX2Reply::ok(retObject, QJsonObject{{QStringLiteral("files"), toJsonArray(files)}});
}

void RequestRouter::system_restore(QJsonObject *retObject, const QJsonObject &cmdObject, QJsonObject &envObject)
{
    Q_UNUSED(envObject);
    HX2Error error;
    // restore checks the name and starts the copy on a worker, so the reply tells only whether it
    // started; the progress comes from system_restore_progress.
    d->systemImage.restore(error, toString(params(cmdObject).value(QLatin1String("file"))));
    HX2Reply::error(retObject, error);
}

void RequestRouter::system_restore_progress(QJsonObject *retObject, const QJsonObject &cmdObject, QJsonObject &envObject)
{
    Q_UNUSED(cmdObject);
    Q_UNUSED(envObject);
    QString message;
    // The state is 0 before any restore, 1 while it is set up, 2 while copying (with "rate" in
    // percent), 6 or 7 for a failure before or during the copy (with its message), and 9 when it
    // is done.
    const QJsonObject results = d->systemImage.restoreProgress(message);
    HX2Reply::code(retObject, HX2Codes::Ok, message, results);
}

void RequestRouter::system_grubfix(QJsonObject *retObject, const QJsonObject &cmdObject, QJsonObject &envObject)
{
    Q_UNUSED(cmdObject);
    Q_UNUSED(envObject);
    HX2Error error;
    // grubFix claims the boot device first, so it answers Busy while a restore holds it.
    d->systemImage.grubFix(error);
    HX2Reply::error(retObject, error);
}

void RequestRouter::system_reboot(QJsonObject *retObject, const QJsonObject &cmdObject, QJsonObject &envObject)
{
    Q_UNUSED(cmdObject);
    Q_UNUSED(envObject);
    // The reply is written first; the program starts only from a later timer event.
    HX2Reply::ok(retObject);
    emit doActiveTimer(1);
}

void RequestRouter::system_shutdown(QJsonObject *retObject, const QJsonObject &cmdObject, QJsonObject &envObject)
{
    Q_UNUSED(cmdObject);
    Q_UNUSED(envObject);
    HX2Reply::ok(retObject);
    emit doActiveTimer(2);
}

void RequestRouter::session_generate(QJsonObject *retObject, const QJsonObject &cmdObject, QJsonObject &envObject)
{
    Q_UNUSED(cmdObject);
    Q_UNUSED(envObject);
    // Without a store the token is empty.
    HX2Reply::ok(retObject, QJsonObject{{QStringLiteral("token"), d->sessions ? d->sessions->generate() : QString()}});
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
        // The count is static, so it is shared by every RequestRouter and never reset; after five
        // events the timer still fires but starts nothing.
        static int loop = 5;
        if (--loop >= 0)
            HX2Process::startDetached(QStringLiteral("reboot"), QStringList());
    } else if (event->timerId() == d->shutdownTimerId) {
        static int loop = 5;
        if (--loop >= 0)
            HX2Process::startDetached(QStringLiteral("shutdown"), {QStringLiteral("-h"), QStringLiteral("now")});
    } else {
        // Timers of any other id go to the base class.
        HX2TodoRouter::timerEvent(event);
    }
}
