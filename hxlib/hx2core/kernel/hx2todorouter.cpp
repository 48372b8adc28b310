#include "hx2todorouter.h"

#include "hx2error.h"

#include <QHash>
#include <QJsonArray>
#include <QList>
#include <QMetaMethod>
#include <QMutex>
#include <QMutexLocker>

#include <atomic>
#include <mutex>

namespace {

const char kSlotArgs[] = "(QJsonObject*,QJsonObject,HX2Cabinet*)";
const char kLocalPrefix[] = "__LS__";

// The command of the search under way in this thread and its trimmed name.
// A search hands the same command object from router to router down the
// tree, so the name is read from it once, by the router where the search
// began, instead of by every router on the way.  That router puts the
// previous search back when it returns: a command that a slot dispatches
// while it runs is another object and gets a search of its own.
struct Search
{
    const QJsonObject *command;
    QString name;
    Search *outer;
};
thread_local Search *t_search = nullptr;

// Counts the children added anywhere: a description collected before a
// router joined the tree is collected again.
std::atomic<quint64> g_treeGeneration{0};

// Whether a parameter value holds a control character anywhere.
bool controlled(const QJsonValue &value)
{
    if (value.isString())
        return HX2TodoRouter::hasControlCharacter(value.toString());
    if (value.isArray()) {
        for (const QJsonValue &v : value.toArray()) {
            if (controlled(v))
                return true;
        }
        return false;
    }
    if (value.isObject()) {
        const QJsonObject object = value.toObject();
        for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
            if (HX2TodoRouter::hasControlCharacter(it.key()) || controlled(it.value()))
                return true;
        }
    }
    return false;
}

} // namespace

class HX2TodoRouterPrivate
{
public:
    QMutex mutex;
    QList<HX2TodoRouter *> children;
    // Set by the constructor of the router, read-only afterwards.
    QStringList nameParameters;

    // The first name parameter of the command that holds a control
    // character; empty when none does.
    QString uncleanName(const QJsonObject &command) const
    {
        if (nameParameters.isEmpty())
            return QString();
        const QJsonObject params = HX2TodoRouter::params(command);
        for (const QString &key : nameParameters) {
            if (controlled(params.value(key)))
                return key;
        }
        return QString();
    }

    // The router's command slots by name, found once: what indexOfMethod
    // answers for name + "(QJsonObject*,QJsonObject,HX2Cabinet*)", for
    // every name that has such a method.  A name that is not in the table
    // has none, so unknown names are not remembered (clients choose them).
    // "plain" holds them by their full name, "local" holds the slots named
    // "__LS__" + name under the name alone.
    // Read without a lock once built: the meta-object never changes.
    std::once_flag slotsBuilt;
    QHash<QString, QMetaMethod> plain;
    QHash<QString, QMetaMethod> local;

    // The last collection of command descriptions: what allInterfaces() gave
    // for `helpInput` while the tree was at `helpGeneration`.
    QMutex helpMutex;
    bool helpValid = false;
    quint64 helpGeneration = 0;
    QJsonObject helpInput;
    QJsonObject helpOutput;

    void buildSlots(const QMetaObject *meta)
    {
        for (int i = 0; i < meta->methodCount(); ++i) {
            const QMetaMethod m = meta->method(i);
            if (m.parameterCount() != 3)
                continue;
            const QByteArray name = m.name();
            const QString key = QString::fromUtf8(name);
            if (plain.contains(key))
                continue;
            // The lookup the dispatch would make: the most derived class's
            // slot of that signature.
            const int index = meta->indexOfMethod(QByteArray(name + kSlotArgs).constData());
            if (index < 0)
                continue;
            plain.insert(key, meta->method(index));
            if (name.startsWith(kLocalPrefix))
                local.insert(key.mid(int(sizeof kLocalPrefix) - 1), meta->method(index));
        }
    }
};

HX2TodoRouter::HX2TodoRouter(QObject *parent) : QObject(parent), d(new HX2TodoRouterPrivate) {}

HX2TodoRouter::~HX2TodoRouter() { delete d; }

void HX2TodoRouter::add(HX2TodoRouter *child)
{
    if (!child)
        return;
    QMutexLocker locker(&d->mutex);
    if (!d->children.contains(child)) {
        d->children.append(child);
        g_treeGeneration.fetch_add(1, std::memory_order_acq_rel);
    }
}

void HX2TodoRouter::setNameParameters(const QStringList &keys) { d->nameParameters = keys; }

bool HX2TodoRouter::hasControlCharacter(const QString &text)
{
    for (const QChar c : text) {
        const ushort u = c.unicode();
        if (u < 0x20 || (u >= 0x7f && u <= 0x9f))
            return true;
    }
    return false;
}

void HX2TodoRouter::inject(QJsonObject *reply, int code, const QString &message) const
{
    if (!reply)
        return;
    reply->insert(QStringLiteral("err"), code);
    if (!message.isEmpty())
        reply->insert(QStringLiteral("errmsg"), message);
}

void HX2TodoRouter::answer(QJsonObject *reply, const QJsonValue &results)
{
    if (!reply)
        return;
    reply->insert(QStringLiteral("results"), results);
    reply->insert(QStringLiteral("err"), 0);
}

void HX2TodoRouter::answer(QJsonObject *reply, const QJsonValue &results, const HX2Error &error)
{
    if (!reply)
        return;
    if (error.errcode() == 0)
        answer(reply, results);
    else
        error.write(*reply);
}

bool HX2TodoRouter::doSlot(QJsonObject &reply, const QJsonObject &command, HX2Cabinet *cabinet)
{
    return dispatch(reply, command, cabinet, false);
}

bool HX2TodoRouter::doCall(QJsonObject &reply, const QJsonObject &command, HX2Cabinet *cabinet)
{
    return dispatch(reply, command, cabinet, true);
}

bool HX2TodoRouter::dispatch(QJsonObject &reply, const QJsonObject &command, HX2Cabinet *cabinet, bool localOnly)
{
    if (t_search && t_search->command == &command)
        return search(reply, command, cabinet, localOnly, t_search->name);
    Search own{&command, command.value(QLatin1String("cmd")).toString().trimmed(), t_search};
    if (own.name.isEmpty())
        return false;
    t_search = &own;
    const bool served = search(reply, command, cabinet, localOnly, own.name);
    t_search = own.outer;
    return served;
}

bool HX2TodoRouter::search(QJsonObject &reply, const QJsonObject &command, HX2Cabinet *cabinet, bool localOnly,
                           const QString &name)
{
    std::call_once(d->slotsBuilt, [this] { d->buildSlots(metaObject()); });
    const QHash<QString, QMetaMethod> &table = localOnly ? d->local : d->plain;
    const auto slot = table.constFind(name);
    if (slot != table.constEnd()) {
        // Names are checked before the slot sees them, in every form of the
        // command; a help request acts on nothing.
        const QString unclean = isHelpRequest(command) ? QString() : d->uncleanName(command);
        if (!unclean.isEmpty()) {
            inject(&reply, 9995, QStringLiteral("参数中含有控制字符: ") + unclean);
            return true;
        }
        slot->invoke(this, Qt::DirectConnection, Q_ARG(QJsonObject *, &reply), Q_ARG(QJsonObject, command),
                     Q_ARG(HX2Cabinet *, cabinet));
        return true;
    }

    QMutexLocker locker(&d->mutex);
    const QList<HX2TodoRouter *> children = d->children;
    for (HX2TodoRouter *child : children) {
        const bool served = localOnly ? child->doCall(reply, command, cabinet) : child->doSlot(reply, command, cabinet);
        if (served)
            return true;
    }
    locker.unlock();
    reply.insert(QStringLiteral("err"), 9972);
    return false;
}

// A command's description is fixed text (a slot answers a help request
// without acting), so the collection of a tree is the same every time until
// a router joins it: it is made once and handed out again, to every caller
// that starts from the same output.
void HX2TodoRouter::allInterfaces(QJsonObject &output)
{
    const quint64 generation = g_treeGeneration.load(std::memory_order_acquire);
    {
        QMutexLocker locker(&d->helpMutex);
        if (d->helpValid && d->helpGeneration == generation && d->helpInput == output) {
            output = d->helpOutput;
            return;
        }
    }
    const QJsonObject input = output;
    collectInterfaces(output);
    QMutexLocker locker(&d->helpMutex);
    d->helpValid = true;
    d->helpGeneration = generation;
    d->helpInput = input;
    d->helpOutput = output;
}

void HX2TodoRouter::collectInterfaces(QJsonObject &output)
{
    const QJsonObject defaultEntry{{QStringLiteral("comment"), QStringLiteral("<<此接口没有提供使用说明>>")}};
    const QJsonObject helpRequest{{QStringLiteral("help"), 1}};
    HX2Cabinet cabinet;

    const QMetaObject *meta = metaObject();
    for (int i = 0; i < meta->methodCount(); ++i) {
        const QMetaMethod m = meta->method(i);
        const QString name = QString::fromLatin1(m.name());
        if (output.contains(name) || name.startsWith(QLatin1Char('_')) || !m.methodSignature().endsWith(kSlotArgs))
            continue;
        QJsonObject reply;
        QMetaObject::invokeMethod(this, m.name().constData(), Qt::DirectConnection,
                                  Q_ARG(QJsonObject *, &reply), Q_ARG(QJsonObject, helpRequest),
                                  Q_ARG(HX2Cabinet *, &cabinet));
        QJsonObject entry = defaultEntry;
        if (reply.contains(QLatin1String("comment"))) {
            entry = reply;
            if (!entry.contains(QLatin1String("params")))
                entry.insert(QStringLiteral("params-comment"), QStringLiteral("本接口没有参数"));
            if (entry.contains(QLatin1String("token"))) {
                entry.insert(QStringLiteral("token"), QStringLiteral("登录成功时返回的token"));
                entry.insert(QStringLiteral("token-comment"), QStringLiteral("登录成功时返回的token"));
            } else {
                entry.insert(QStringLiteral("token-comment"), QStringLiteral("允许不传token，但已登录时建议传入"));
            }
        }
        entry.insert(QStringLiteral("cmd"), name);
        output.insert(name, entry);
    }

    QMutexLocker locker(&d->mutex);
    const QList<HX2TodoRouter *> children = d->children;
    locker.unlock();
    for (HX2TodoRouter *child : children)
        child->collectInterfaces(output);
}
