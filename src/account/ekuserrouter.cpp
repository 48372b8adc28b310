#include "ekuserrouter.h"

#include "hx2params.h"
#include "hx2reply.h"
#include "hx2codes.h"
#include "ekuserimport.h"
#include "ekhomesdir.h"
#include "hx2error.h"
#include "hx2log.h"
#include "hx2utils.h"

#include <QJsonArray>

class EkUserRouterPrivate
{
public:
    explicit EkUserRouterPrivate(const EkServices &services)
        : import(services.quit ? *services.quit : noQuit, services.accessGroup)
    {
    }

    // The flag of a process that never quits, for services without one.
    static const std::atomic<bool> noQuit;
    EkUserImport import;
};

const std::atomic<bool> EkUserRouterPrivate::noQuit{false};

EkUserRouter::EkUserRouter(const EkServices &services, QObject *parent)
    : HX2TodoRouter(parent), d(new EkUserRouterPrivate(services))
{
    // A change of groups reads a user's memberships and then changes them
    // tool by tool: one command at a time (imports queue on their own).
    takeTurns();
    command("user_importing", &EkUserRouter::user_importing);
    command("user_imported", &EkUserRouter::user_imported);
    command("user_groups_change", &EkUserRouter::user_groups_change);
}

EkUserRouter::~EkUserRouter() = default;

bool EkUserRouter::waitIdle(int timeoutMs) const { return d->import.waitIdle(timeoutMs); }

QJsonObject EkUserRouter::normalizedUsers(const QJsonObject &users)
{
    QJsonObject batch;
    for (auto it = users.begin(); it != users.end(); ++it) {
        QJsonObject user = it.value().toObject();
        const QJsonValue value = user.value(QLatin1String("groups"));
        QStringList groups;
        if (value.isArray()) {
            groups = toStrings(value, false);
        } else {
            // "friends, staff": a blank around a name is never part of it.
            for (const QString &part : toString(value).split(QLatin1Char(','))) {
                const QString name = part.trimmed();
                if (!name.isEmpty())
                    groups.append(name);
            }
        }
        groups.append(QStringLiteral("everyone"));
        groups.removeDuplicates();
        groups.sort(Qt::CaseSensitive);
        user.insert(QStringLiteral("groups"), toJsonArray(groups));
        batch.insert(it.key(), user);
    }
    return batch;
}

void EkUserRouter::user_importing(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *)
{
    const QJsonObject p = params(cmdObject);
    const QString refusal = QStringLiteral("缺少参数或参数内容错误:homesdir(用户主目录所在的绝对路径)");
    // A path longer than any the system takes is refused before its text is
    // taken out of the command, which would cost twice its length.
    const qint64 homesBytes = HX2Params::utf8Size(p, "homesdir");
    if (homesBytes > EkHomesDir::MaxPathBytes) {
        HX2Log("account", "import").warn("nothing imported: a homes directory of %lld bytes, longer than %d", homesBytes,
                                         EkHomesDir::MaxPathBytes);
        HX2Reply::badParameter(retObject, refusal);
        return;
    }
    const QString homesdir = p.value(QLatin1String("homesdir")).toString();
    // The homes directory becomes a path for every user, made as root:
    // refuse one that is relative, climbs out with "..", lies in the
    // system's own trees or passes a symbolic link.
    QString why;
    if (!homesdir.isEmpty() && !EkHomesDir::check(homesdir, &why)) {
        HX2Log("account", "import").warn("nothing imported: homes directory \"%s\": %s",
                                         HX2Log::cut(homesdir).constData(), HX2Log::cut(why).constData());
        HX2Reply::badParameter(retObject, refusal);
        return;
    }
    HX2Error err;
    if (!d->import.importing(err, normalizedUsers(p.value(QLatin1String("users")).toObject()), homesdir)) {
        HX2Reply::error(retObject, err);
        return;
    }
    HX2Reply::ok(retObject);
}

void EkUserRouter::user_imported(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *)
{
    Q_UNUSED(cmdObject);
    int max = 0, pos = 0;
    d->import.imported(max, pos);
    HX2Reply::ok(retObject, QJsonObject{{QStringLiteral("max"), max}, {QStringLiteral("pos"), pos}});
}

void EkUserRouter::user_groups_change(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *)
{
    const QJsonObject p = params(cmdObject);
    const QString user = HX2Params::string(p, "uid");
    if (user.isEmpty()) {
        HX2Reply::badParameter(retObject);
        return;
    }
    HX2Error err;
    d->import.userGroupsChange(user, toStrings(p.value(QLatin1String("groups")), false), err);
    HX2Reply::error(retObject, err);
}
