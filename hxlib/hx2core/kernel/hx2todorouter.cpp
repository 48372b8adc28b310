#include "hx2todorouter.h"

#include "hx2codes.h"
#include "hx2reply.h"
#include "hx2utils.h"

#include <QHash>
#include <QJsonArray>
#include <QList>
#include <QMetaMethod>
#include <QSet>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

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

// The command's "cmd" without the blanks around it, as UTF-8.
QByteArray commandName(const QJsonObject &command)
{
    return command.value(QLatin1String("cmd")).toString().trimmed().toUtf8();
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
    // Where a name goes in its two forms: as a full slot name, and as the
    // name after "__LS__" of a local slot.
    struct Routes
    {
        Route plain;
        Route local;
        bool hasPlain = false;
        bool hasLocal = false;
    };
    RouteTable() = default;
    // The index points into `names`.
    RouteTable(const RouteTable &) = delete;
    RouteTable &operator=(const RouteTable &) = delete;

    quint64 generation = 0;
    // By the name's UTF-8 bytes (slot names are plain ASCII).
    QHash<QByteArray, Routes> names;

    // The routes of the name of `size` bytes at `name`; null when no router
    // here or below serves it in either form.  The lookup makes no string:
    // a command's name is looked up where it lies.
    const Routes *find(const char *name, int size) const
    {
        if (entries.empty())
            return nullptr;
        const quint64 h = hashBytes(name, size);
        for (size_t i = size_t(h) & mask;; i = (i + 1) & mask) {
            const Entry &entry = entries[i];
            if (!entry.routes)
                return nullptr;
            if (entry.hash == h && entry.name->size() == size
                && std::memcmp(entry.name->constData(), name, size_t(size)) == 0)
                return entry.routes;
        }
    }

    // Made once `names` is complete; `names` is not changed afterwards.
    void index()
    {
        size_t capacity = 16;
        while (capacity < 2 * size_t(names.size()))
            capacity *= 2;
        mask = capacity - 1;
        entries.assign(capacity, Entry());
        for (auto it = names.constBegin(); it != names.constEnd(); ++it) {
            const quint64 h = hashBytes(it.key().constData(), it.key().size());
            size_t i = size_t(h) & mask;
            while (entries[i].routes)
                i = (i + 1) & mask;
            entries[i] = Entry{h, &it.key(), &it.value()};
        }
    }

private:
    struct Entry
    {
        quint64 hash = 0;
        const QByteArray *name = nullptr;
        const Routes *routes = nullptr;
    };
    std::vector<Entry> entries;
    size_t mask = 0;
};

// Writes "err" 9972 into the reply of a failed search.  A reply that holds
// nothing but an "err" (the local channel's preset, or the 9972 of an earlier
// failed search) becomes a copy of one shared object instead: the same
// content, without a write into the object.
void markNotServed(QJsonObject &reply)
{
    static const QJsonObject notServed{{QStringLiteral("err"), HX2Codes::NoCommand}};
    // A copy of the shared failed reply is known without looking its name
    // up: QJsonObject's == compares the shared data first.
    if (reply.size() == 1 && (reply == HX2TodoRouter::failedReply() || reply.contains(QLatin1String("err"))))
        reply = notServed;
    else
        reply.insert(QStringLiteral("err"), HX2Codes::NoCommand);
}

} // namespace

class HX2TodoRouterPrivate
{
public:
    // Held while a command passes to the children (the whole run of a slot
    // below), and by add().  The router's locks are plain mutexes, not Qt's:
    // ThreadSanitizer sees their hand-overs, while those of a contended
    // QMutex happen inside the uninstrumented Qt library.
    std::mutex mutex;
    // Guards `children` for readers that must not wait for a command
    // passing through (the route tables); add() holds both.
    std::mutex listMutex;
    QList<HX2TodoRouter *> children;
    // Set by the constructor of the router, read-only afterwards.
    QStringList nameParameters;
    // The descriptions of the router's slots by their full names, and the
    // slots that answer help requests themselves; set by the constructor,
    // read-only afterwards.
    QHash<QByteArray, HX2TodoRouter::Description> descriptions;
    QSet<QByteArray> helpServers;

    // A help request for the slot `method` of this router, answered here
    // unless the slot serves it: with the slot's description, or with the
    // reply left as it is.
    bool answerHelp(QJsonObject &reply, const QMetaMethod &method) const
    {
        const QByteArray name = method.name();
        if (helpServers.contains(name))
            return false;
        const auto description = descriptions.constFind(name);
        if (description != descriptions.constEnd() && *description)
            reply = (*description)();
        return true;
    }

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
    QHash<QByteArray, QMetaMethod> plain;
    QHash<QByteArray, QMetaMethod> local;

    // The routes of this router's part of the tree, replaced (never changed)
    // when the tree has grown; read without a lock.  Every table made stays
    // until the router goes, as a search may still be reading an older one:
    // tables are made only when a router joined the tree (at start), so
    // they are few.
    std::atomic<const RouteTable *> routes{nullptr};
    std::mutex tablesMutex;
    std::vector<std::unique_ptr<const RouteTable>> tables;

    // The last collection of command descriptions: what allInterfaces() gave
    // for `helpInput` while the tree was at `helpGeneration`.
    std::mutex helpMutex;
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
            if (plain.contains(name))
                continue;
            // The lookup the dispatch would make: the most derived class's
            // slot of that signature.
            const int index = meta->indexOfMethod(QByteArray(name + kSlotArgs).constData());
            if (index < 0)
                continue;
            plain.insert(name, meta->method(index));
            if (name.startsWith(kLocalPrefix))
                local.insert(name.mid(int(sizeof kLocalPrefix) - 1), meta->method(index));
        }
    }

    QList<HX2TodoRouter *> childList()
    {
        std::lock_guard<std::mutex> locker(listMutex);
        return children;
    }

    // The route table of `self` for the tree as it is now.
    const RouteTable *table(HX2TodoRouter *self)
    {
        const quint64 generation = g_treeGeneration.load(std::memory_order_acquire);
        const RouteTable *current = routes.load(std::memory_order_acquire);
        if (current && current->generation == generation)
            return current;
        std::unique_ptr<const RouteTable> made = buildTable(self, generation);
        std::lock_guard<std::mutex> locker(tablesMutex);
        current = routes.load(std::memory_order_acquire);
        if (current && current->generation >= made->generation)
            return current;
        current = made.get();
        tables.push_back(std::move(made));
        routes.store(current, std::memory_order_release);
        return current;
    }

private:

    // The routes at `generation` (read before the child lists, so a child
    // added meanwhile makes the table out of date at once): the router's own
    // slots first, then each child's names not taken yet, in list order.
    std::unique_ptr<const RouteTable> buildTable(HX2TodoRouter *self, quint64 generation)
    {
        std::call_once(slotsBuilt, [this, self] { buildSlots(self->metaObject()); });
        auto made = std::make_unique<RouteTable>();
        made->generation = generation;
        for (auto it = plain.constBegin(); it != plain.constEnd(); ++it) {
            RouteTable::Routes &routes = made->names[it.key()];
            routes.plain = Route{it.value(), -1};
            routes.hasPlain = true;
        }
        for (auto it = local.constBegin(); it != local.constEnd(); ++it) {
            RouteTable::Routes &routes = made->names[it.key()];
            routes.local = Route{it.value(), -1};
            routes.hasLocal = true;
        }
        const QList<HX2TodoRouter *> list = childList();
        for (int i = 0; i < list.size(); ++i) {
            const RouteTable *below = list.at(i)->d->table(list.at(i));
            for (auto it = below->names.constBegin(); it != below->names.constEnd(); ++it) {
                RouteTable::Routes &routes = made->names[it.key()];
                if (it->hasPlain && !routes.hasPlain) {
                    routes.plain = Route{QMetaMethod(), i};
                    routes.hasPlain = true;
                }
                if (it->hasLocal && !routes.hasLocal) {
                    routes.local = Route{QMetaMethod(), i};
                    routes.hasLocal = true;
                }
            }
        }
        made->index();
        return std::unique_ptr<const RouteTable>(std::move(made));
    }
};

// The command of one search and its trimmed name.  The router where the
// search begins reads the name once and hands the search down the tree with
// the command, so no router on the way reads it again; a command that a
// slot dispatches while it runs is another search.
// It also remembers the reply that its last failed search marked with 9972
// while no slot has run since: the local channel's second search (doSlot
// after doCall) then leaves that reply as it is instead of writing the same
// value again.
// The routes of the name are remembered too, with the table they came
// from: the second search asks the same router's table again.
// The name is kept as UTF-8 in the search itself (in place when short): the
// text it was read from may change once a slot has run.
struct HX2TodoRouter::Search
{
    Search(const char *name, int size) : size(size)
    {
        if (size <= int(sizeof shortName))
            std::memcpy(shortName, name, size_t(size));
        else
            longName = QByteArray(name, size);
    }
    Search(const Search &) = delete;
    Search &operator=(const Search &) = delete;

    const char *name() const { return size <= int(sizeof shortName) ? shortName : longName.constData(); }

    const QJsonObject *marked = nullptr;
    const RouteTable *table = nullptr;
    const RouteTable::Routes *routes = nullptr;
    const int size;

private:
    char shortName[64];
    QByteArray longName;
};

const QJsonObject &HX2TodoRouter::failedReply()
{
    static const QJsonObject failed{{QStringLiteral("err"), HX2Codes::ToolFailed}};
    return failed;
}

HX2TodoRouter::HX2TodoRouter(QObject *parent) : QObject(parent), d(std::make_unique<HX2TodoRouterPrivate>()) {}

HX2TodoRouter::~HX2TodoRouter() = default;

void HX2TodoRouter::add(HX2TodoRouter *child)
{
    if (!child)
        return;
    std::lock_guard<std::mutex> locker(d->mutex);
    std::lock_guard<std::mutex> listLocker(d->listMutex);
    if (!d->children.contains(child)) {
        d->children.append(child);
        g_treeGeneration.fetch_add(1, std::memory_order_acq_rel);
    }
}

void HX2TodoRouter::setNameParameters(const QStringList &keys) { d->nameParameters = keys; }

void HX2TodoRouter::describe(const char *slot, Description description)
{
    d->descriptions.insert(QByteArray(slot), std::move(description));
}

void HX2TodoRouter::servesHelp(const char *slot) { d->helpServers.insert(QByteArray(slot)); }

bool HX2TodoRouter::hasControlCharacter(const QString &text)
{
    for (const QChar c : text) {
        const ushort u = c.unicode();
        if (u < 0x20 || (u >= 0x7f && u <= 0x9f))
            return true;
    }
    return false;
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
    const QByteArray name = commandName(command);
    return callOrSlot(reply, command, cabinet, name.constData(), name.size());
}

bool HX2TodoRouter::doCallOrSlot(QJsonObject &reply, const QJsonObject &command, HX2Cabinet *cabinet,
                                 const char *text, int size)
{
    // {"cmd":"name" with white space anywhere between, as a command is
    // written: the object's first member is its only "cmd" (the text parsed,
    // and a repeated name is refused), and a string of ASCII without
    // escapes decodes to its own bytes.  Anything else asks the object, as
    // the name-less call does.
    const char *p = text;
    const char *const end = text + qMax(size, 0);
    // Past white space and then `token`; false when the text goes on
    // otherwise.
    const auto expect = [&p, end](const char *token) {
        while (p != end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r'))
            ++p;
        const size_t n = std::strlen(token);
        if (size_t(end - p) < n || std::memcmp(p, token, n) != 0)
            return false;
        p += n;
        return true;
    };
    if (!expect("{") || !expect("\"cmd\"") || !expect(":") || !expect("\""))
        return doCallOrSlot(reply, command, cabinet);
    const char *const from = p;
    const char *const close = static_cast<const char *>(std::memchr(from, '"', size_t(end - from)));
    if (!close || std::memchr(from, '\\', size_t(close - from)))
        return doCallOrSlot(reply, command, cabinet);
    uchar bits = 0;
    for (const char *c = from; c != close; ++c)
        bits |= uchar(*c);
    if (bits & 0x80)
        return doCallOrSlot(reply, command, cabinet);
    // Of ASCII, trimmed() takes away what isAsciiSpace() holds for.
    const char *first = from;
    const char *last = close;
    while (first != last && isAsciiSpace(*first))
        ++first;
    while (last != first && isAsciiSpace(last[-1]))
        --last;
    return callOrSlot(reply, command, cabinet, first, int(last - first));
}

bool HX2TodoRouter::callOrSlot(QJsonObject &reply, const QJsonObject &command, HX2Cabinet *cabinet,
                               const char *name, int size)
{
    if (size == 0)
        return false;
    Search own(name, size);
    return search(reply, command, cabinet, true, own) || search(reply, command, cabinet, false, own);
}

bool HX2TodoRouter::dispatch(QJsonObject &reply, const QJsonObject &command, HX2Cabinet *cabinet, bool localOnly)
{
    const QByteArray name = commandName(command);
    if (name.isEmpty())
        return false;
    Search own(name.constData(), name.size());
    return search(reply, command, cabinet, localOnly, own);
}

// The search of the router base, with its outcome known beforehand from the
// route table: the own slot runs without the mutex; otherwise the mutex is
// held while the children are asked, and only the child that has the slot
// is asked.  The children before it would have failed, and a failed search
// writes nothing but "err" 9972, so that is written once in their stead.
bool HX2TodoRouter::search(QJsonObject &reply, const QJsonObject &command, HX2Cabinet *cabinet, bool localOnly,
                           Search &search)
{
    const RouteTable *table = d->table(this);
    if (search.table != table) {
        search.table = table;
        search.routes = table->find(search.name(), search.size);
    }
    const RouteTable::Routes *routes = search.routes;
    const bool known = routes && (localOnly ? routes->hasLocal : routes->hasPlain);
    const Route route = known ? (localOnly ? routes->local : routes->plain) : Route();
    if (known && route.method.isValid()) {
        search.marked = nullptr;
        // A help request acts on nothing: it is answered here.  Names are
        // checked before the slot sees them, in every form of the command.
        const bool help = isHelpRequest(command);
        if (help && d->answerHelp(reply, route.method))
            return true;
        const QString unclean = help ? QString() : d->uncleanName(command);
        if (!unclean.isEmpty()) {
            HX2Reply::badParameter(&reply, QStringLiteral("参数中含有控制字符: ") + unclean);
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
    if (known) {
        std::lock_guard<std::mutex> locker(d->mutex);
        const QList<HX2TodoRouter *> children = d->children;
        if (route.child > 0)
            notServed();
        // The search goes on in the child, with the name already read.
        if (route.child < children.size()
            && children.at(route.child)->search(reply, command, cabinet, localOnly, search))
            return true;
    }
    notServed();
    return false;
}

// A command's description is fixed text, so the collection of a tree is the same every time until
// a router joins it: it is made once and handed out again, to every caller
// that starts from the same output.
void HX2TodoRouter::allInterfaces(QJsonObject &output)
{
    const quint64 generation = g_treeGeneration.load(std::memory_order_acquire);
    {
        std::lock_guard<std::mutex> locker(d->helpMutex);
        if (d->helpValid && d->helpGeneration == generation && d->helpInput == output) {
            output = d->helpOutput;
            return;
        }
    }
    const QJsonObject input = output;
    collectInterfaces(output);
    std::lock_guard<std::mutex> locker(d->helpMutex);
    d->helpValid = true;
    d->helpGeneration = generation;
    d->helpInput = input;
    d->helpOutput = output;
}

void HX2TodoRouter::collectInterfaces(QJsonObject &output)
{
    const QJsonObject defaultEntry{{QStringLiteral("comment"), QStringLiteral("<<此接口没有提供使用说明>>")}};

    const QMetaObject *meta = metaObject();
    for (int i = 0; i < meta->methodCount(); ++i) {
        const QMetaMethod m = meta->method(i);
        const QString name = QString::fromLatin1(m.name());
        if (output.contains(name) || name.startsWith(QLatin1Char('_')) || !m.methodSignature().endsWith(kSlotArgs))
            continue;
        // No slot runs: a slot without a description is listed without one.
        const auto description = d->descriptions.constFind(m.name());
        const QJsonObject reply = description != d->descriptions.constEnd() && *description ? (*description)()
                                                                                          : QJsonObject();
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
