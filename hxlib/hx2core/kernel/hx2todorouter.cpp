#include "hx2todorouter.h"

#include "hx2codes.h"
#include "hx2error.h"

#include <QHash>
#include <QJsonArray>
#include <QList>
#include <QMetaMethod>
#include <QMutex>
#include <QMutexLocker>

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>

namespace {

const char kSlotArgs[] = "(QJsonObject*,QJsonObject,HX2Cabinet*)";
const char kLocalPrefix[] = "__LS__";

// Counts the children added anywhere: the routes of a router and the
// descriptions collected from it are made again once a router joined the
// tree below it.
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

// Where a name goes from one router: its own slot, or the first child (in
// the order of add) below which some router has the slot.  The children
// before that one would all fail, each writing 9972 into the reply.
struct Route
{
    QMetaMethod method; // valid: this router's own slot
    int child = -1;     // otherwise the child's place in the list
};

// Every name served by a router or by a router below it, made once per tree
// generation: a search then asks one table per router it passes instead of
// every router of the tree, and a name nobody serves is known at once.
struct RouteTable
{
    quint64 generation = 0;
    QHash<QString, Route> plain; // by full slot name
    QHash<QString, Route> local; // "__LS__" slots, by the name after the prefix
};

// Writes "err" 9972 into the reply of a failed search.  A reply that holds
// nothing but an "err" (the local channel's preset, or the 9972 of an earlier
// failed search) becomes a copy of one shared object instead: the same
// content, without a write into the object.
void markNotServed(QJsonObject &reply)
{
    static const QJsonObject notServed{{QStringLiteral("err"), HX2Codes::NoCommand}};
    if (reply.size() == 1 && reply.contains(QLatin1String("err")))
        reply = notServed;
    else
        reply.insert(QStringLiteral("err"), HX2Codes::NoCommand);
}

} // namespace

class HX2TodoRouterPrivate
{
public:
    // Held while a command passes to the children (the whole run of a slot
    // below), and by add().
    QMutex mutex;
    // Guards `children` for readers that must not wait for a command
    // passing through (the route tables); add() holds both.
    QMutex listMutex;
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
    // every name that has such a method.  "plain" holds them by their full
    // name, "local" holds the slots named "__LS__" + name under the name
    // alone.  Read without a lock once built: the meta-object never changes.
    std::once_flag slotsBuilt;
    QHash<QString, QMetaMethod> plain;
    QHash<QString, QMetaMethod> local;

    // The routes of this router's part of the tree, replaced (never changed)
    // when the tree has grown.
    std::shared_mutex routesLock;
    std::shared_ptr<const RouteTable> routes;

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

    QList<HX2TodoRouter *> childList()
    {
        QMutexLocker locker(&listMutex);
        return children;
    }

    // The route table of `self` for the tree as it is now.
    std::shared_ptr<const RouteTable> table(HX2TodoRouter *self)
    {
        const quint64 generation = g_treeGeneration.load(std::memory_order_acquire);
        {
            std::shared_lock<std::shared_mutex> lock(routesLock);
            if (routes && routes->generation == generation)
                return routes;
        }
        std::shared_ptr<const RouteTable> made = buildTable(self, generation);
        std::unique_lock<std::shared_mutex> lock(routesLock);
        if (!routes || routes->generation < made->generation)
            routes = made;
        return made;
    }

    // Looks the name up in the table of `self`; false when no router of its
    // part of the tree has the slot.
    bool route(HX2TodoRouter *self, const QString &name, bool localOnly, Route &out)
    {
        const quint64 generation = g_treeGeneration.load(std::memory_order_acquire);
        {
            std::shared_lock<std::shared_mutex> lock(routesLock);
            if (routes && routes->generation == generation)
                return find(*routes, name, localOnly, out);
        }
        return find(*table(self), name, localOnly, out);
    }

private:
    static bool find(const RouteTable &table, const QString &name, bool localOnly, Route &out)
    {
        const QHash<QString, Route> &names = localOnly ? table.local : table.plain;
        const auto it = names.constFind(name);
        if (it == names.constEnd())
            return false;
        out = it.value();
        return true;
    }

    // The routes at `generation` (read before the child lists, so a child
    // added meanwhile makes the table out of date at once): the router's own
    // slots first, then each child's names not taken yet, in list order.
    std::shared_ptr<const RouteTable> buildTable(HX2TodoRouter *self, quint64 generation)
    {
        std::call_once(slotsBuilt, [this, self] { buildSlots(self->metaObject()); });
        auto made = std::make_shared<RouteTable>();
        made->generation = generation;
        for (auto it = plain.constBegin(); it != plain.constEnd(); ++it)
            made->plain.insert(it.key(), Route{it.value(), -1});
        for (auto it = local.constBegin(); it != local.constEnd(); ++it)
            made->local.insert(it.key(), Route{it.value(), -1});
        const QList<HX2TodoRouter *> list = childList();
        for (int i = 0; i < list.size(); ++i) {
            const std::shared_ptr<const RouteTable> below = list.at(i)->d->table(list.at(i));
            for (auto it = below->plain.constBegin(); it != below->plain.constEnd(); ++it) {
                if (!made->plain.contains(it.key()))
                    made->plain.insert(it.key(), Route{QMetaMethod(), i});
            }
            for (auto it = below->local.constBegin(); it != below->local.constEnd(); ++it) {
                if (!made->local.contains(it.key()))
                    made->local.insert(it.key(), Route{QMetaMethod(), i});
            }
        }
        return made;
    }
};

// The command of the search under way in this thread and its trimmed name.
// A search hands the same command object from router to router down the
// tree, so the name is read from it once, by the router where the search
// began, instead of by every router on the way.  That router puts the
// previous search back when it returns: a command that a slot dispatches
// while it runs is another object and gets a search of its own.
// It also remembers the reply that its last failed search marked with 9972
// while no slot has run since: the local channel's second search (doSlot
// after doCall) then leaves that reply as it is instead of writing the same
// value again.
struct HX2TodoRouter::Search
{
    const QJsonObject *command;
    QString name;
    Search *outer;
    const QJsonObject *marked = nullptr;
};

thread_local HX2TodoRouter::Search *HX2TodoRouter::t_search = nullptr;

HX2TodoRouter::HX2TodoRouter(QObject *parent) : QObject(parent), d(std::make_unique<HX2TodoRouterPrivate>()) {}

HX2TodoRouter::~HX2TodoRouter() = default;

void HX2TodoRouter::add(HX2TodoRouter *child)
{
    if (!child)
        return;
    QMutexLocker locker(&d->mutex);
    QMutexLocker listLocker(&d->listMutex);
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

bool HX2TodoRouter::doCallOrSlot(QJsonObject &reply, const QJsonObject &command, HX2Cabinet *cabinet)
{
    Search own{&command, command.value(QLatin1String("cmd")).toString().trimmed(), t_search};
    if (own.name.isEmpty())
        return false;
    t_search = &own;
    const bool served = doCall(reply, command, cabinet) || doSlot(reply, command, cabinet);
    t_search = own.outer;
    return served;
}

bool HX2TodoRouter::dispatch(QJsonObject &reply, const QJsonObject &command, HX2Cabinet *cabinet, bool localOnly)
{
    if (t_search && t_search->command == &command)
        return search(reply, command, cabinet, localOnly, *t_search);
    Search own{&command, command.value(QLatin1String("cmd")).toString().trimmed(), t_search};
    if (own.name.isEmpty())
        return false;
    t_search = &own;
    const bool served = search(reply, command, cabinet, localOnly, own);
    t_search = own.outer;
    return served;
}

// The search of the router base, with its outcome known beforehand from the
// route table: the own slot runs without the mutex; otherwise the mutex is
// held while the children are asked, and only the child that has the slot
// is asked.  The children before it would have failed, and a failed search
// writes nothing but "err" 9972, so that is written once in their stead.
bool HX2TodoRouter::search(QJsonObject &reply, const QJsonObject &command, HX2Cabinet *cabinet, bool localOnly,
                           Search &search)
{
    Route route;
    const bool known = d->route(this, search.name, localOnly, route);
    if (known && route.method.isValid()) {
        search.marked = nullptr;
        // Names are checked before the slot sees them, in every form of the
        // command; a help request acts on nothing.
        const QString unclean = isHelpRequest(command) ? QString() : d->uncleanName(command);
        if (!unclean.isEmpty()) {
            inject(&reply, HX2Codes::BadParameter, QStringLiteral("参数中含有控制字符: ") + unclean);
            return true;
        }
        route.method.invoke(this, Qt::DirectConnection, Q_ARG(QJsonObject *, &reply), Q_ARG(QJsonObject, command),
                            Q_ARG(HX2Cabinet *, cabinet));
        return true;
    }

    auto notServed = [&] {
        if (search.marked != &reply)
            markNotServed(reply);
        search.marked = &reply;
    };
    QMutexLocker locker(&d->mutex);
    if (known) {
        const QList<HX2TodoRouter *> children = d->children;
        if (route.child > 0)
            notServed();
        // A child that overrides its search may still decline: the children
        // after it are asked in turn, as they would be without the table.
        for (int i = route.child; i < children.size(); ++i) {
            HX2TodoRouter *child = children.at(i);
            if (localOnly ? child->doCall(reply, command, cabinet) : child->doSlot(reply, command, cabinet))
                return true;
            search.marked = nullptr;
        }
    }
    locker.unlock();
    notServed();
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

    const QList<HX2TodoRouter *> children = d->childList();
    for (HX2TodoRouter *child : children)
        child->collectInterfaces(output);
}
