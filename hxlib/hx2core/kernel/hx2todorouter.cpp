#include "hx2todorouter.h"

#include "hx2codes.h"
#include "hx2reply.h"
#include "hx2utils.h"

#include <QHash>
#include <QJsonArray>
#include <QList>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace {

const char kLocalPrefix[] = "__LS__";

// Counts the children added and the commands registered anywhere: the
// routes of a router and the descriptions collected from it are made again
// once the tree below it has changed.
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

// One registered command: what serves it, its description and how it is
// reached.  `name` is the full name: "__LS__" + the command's for a
// local-only one.
struct Registered
{
    QByteArray name;
    HX2TodoRouter::Command slot = nullptr;
    HX2TodoRouter::Description description;
    HX2TodoRouter::CommandFlags flags;
};

// Where a name goes from one router: its own command, or the first child
// (in the order of add) below which some router registered it.  The
// children before that one would all fail, each writing 9972 into the
// reply.
struct Route
{
    const Registered *own = nullptr;  // this router's own command
    HX2TodoRouter *child = nullptr;   // otherwise the child to ask
    int place = -1;                   // the child's place in the list
};

// Every name served by a router or by a router below it, made once per tree
// generation: a search then asks one table per router it passes instead of
// every router of the tree, and a name nobody serves is known at once.
struct RouteTable
{
    // Where a name goes in its two forms: as a full name, and as the name
    // of a local-only command (the full name without "__LS__").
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
    // By the name's UTF-8 bytes (command names are plain ASCII).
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
    // Held by add() and by readers of the child list; never while a command
    // runs.  A plain mutex, not Qt's: ThreadSanitizer sees its hand-overs,
    // while those of a contended QMutex happen inside the uninstrumented Qt
    // library.
    mutable std::mutex listMutex;
    QList<HX2TodoRouter *> children;
    // Set by the constructor of the router, read-only afterwards.
    QStringList nameParameters;
    // Held while a command of a router whose commands take turns runs.
    bool takesTurns = false;
    std::mutex turn;
    // The router's commands by their full names, in the order of their
    // first registration; set by the constructor, read-only afterwards.
    // Each stays where it was made, so a route table may point at it.
    std::vector<std::unique_ptr<Registered>> commands;
    QHash<QByteArray, Registered *> byName;

    // A help request for the command `registered` of this router, answered
    // here unless the command answers it itself: with its description, or
    // with the reply left as it is.
    static bool answerHelp(QJsonObject &reply, const Registered &registered)
    {
        if (registered.flags & HX2TodoRouter::AnswersHelp)
            return false;
        if (registered.description)
            reply = registered.description();
        return true;
    }

    // Serves a command of this router (`self`).  A help request acts on
    // nothing: it is answered here.  Names are checked before the command
    // sees them, in every form of it.  Apart from the search, which a
    // command no router serves passes through alone.
    Q_NEVER_INLINE void serve(HX2TodoRouter *self, const Registered &registered, QJsonObject &reply,
                               const QJsonObject &command, HX2Cabinet *cabinet)
    {
        const bool help = HX2TodoRouter::isHelpRequest(command);
        if (help && answerHelp(reply, registered))
            return;
        const QString unclean = help ? QString() : uncleanName(command);
        if (!unclean.isEmpty()) {
            HX2Reply::badParameter(&reply, QStringLiteral("参数中含有控制字符: ") + unclean);
            return;
        }
        if (takesTurns) {
            std::lock_guard<std::mutex> held(turn);
            (self->*(registered.slot))(&reply, command, cabinet);
        } else {
            (self->*(registered.slot))(&reply, command, cabinet);
        }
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

    QList<HX2TodoRouter *> childList() const
    {
        std::lock_guard<std::mutex> locker(listMutex);
        return children;
    }

    // The route table of this router for the tree as it is now.
    const RouteTable *table()
    {
        const quint64 generation = g_treeGeneration.load(std::memory_order_acquire);
        const RouteTable *current = routes.load(std::memory_order_acquire);
        if (current && current->generation == generation)
            return current;
        std::unique_ptr<const RouteTable> made = buildTable(generation);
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
    // commands first, then each child's names not taken yet, in list order.
    std::unique_ptr<const RouteTable> buildTable(quint64 generation)
    {
        auto made = std::make_unique<RouteTable>();
        made->generation = generation;
        for (const std::unique_ptr<Registered> &registered : commands) {
            RouteTable::Routes &plain = made->names[registered->name];
            plain.plain = Route{registered.get(), nullptr, -1};
            plain.hasPlain = true;
            if (registered->flags & HX2TodoRouter::LocalOnly) {
                RouteTable::Routes &local = made->names[registered->name.mid(int(sizeof kLocalPrefix) - 1)];
                local.local = Route{registered.get(), nullptr, -1};
                local.hasLocal = true;
            }
        }
        const QList<HX2TodoRouter *> list = childList();
        for (int i = 0; i < list.size(); ++i) {
            HX2TodoRouter *child = list.at(i);
            const RouteTable *below = child->d->table();
            for (auto it = below->names.constBegin(); it != below->names.constEnd(); ++it) {
                RouteTable::Routes &routes = made->names[it.key()];
                if (it->hasPlain && !routes.hasPlain) {
                    routes.plain = Route{nullptr, child, i};
                    routes.hasPlain = true;
                }
                if (it->hasLocal && !routes.hasLocal) {
                    routes.local = Route{nullptr, child, i};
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
    std::lock_guard<std::mutex> listLocker(d->listMutex);
    if (!d->children.contains(child)) {
        d->children.append(child);
        g_treeGeneration.fetch_add(1, std::memory_order_acq_rel);
    }
}

void HX2TodoRouter::setNameParameters(const QStringList &keys) { d->nameParameters = keys; }

void HX2TodoRouter::takeTurns() { d->takesTurns = true; }

void HX2TodoRouter::addCommand(const char *name, Command slot, Description description, CommandFlags flags)
{
    const QByteArray full = flags & LocalOnly ? QByteArray(kLocalPrefix) + name : QByteArray(name);
    Registered *registered = d->byName.value(full);
    if (!registered) {
        d->commands.push_back(std::make_unique<Registered>());
        registered = d->commands.back().get();
        registered->name = full;
        d->byName.insert(full, registered);
    }
    registered->slot = slot;
    registered->description = std::move(description);
    registered->flags = flags;
    g_treeGeneration.fetch_add(1, std::memory_order_acq_rel);
}

QStringList HX2TodoRouter::commands() const
{
    QStringList names;
    for (const std::unique_ptr<Registered> &registered : d->commands) {
        if (!(registered->flags & LocalOnly))
            names.append(QString::fromUtf8(registered->name));
    }
    return names;
}

QStringList HX2TodoRouter::localCommands() const
{
    QStringList names;
    for (const std::unique_ptr<Registered> &registered : d->commands) {
        if (registered->flags & LocalOnly)
            names.append(QString::fromUtf8(registered->name.mid(int(sizeof kLocalPrefix) - 1)));
    }
    return names;
}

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
    if (search(reply, command, cabinet, true, own))
        return true;
    // A name that no router here or below has in either form: the failed
    // search wrote all that the second would write.
    return own.routes && search(reply, command, cabinet, false, own);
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
// route table: the own command runs here; otherwise only the child below
// which the name is registered is asked.  The children before it would have
// failed, and a failed search writes nothing but "err" 9972, so that is
// written once in their stead.  No lock is held: the tables are fixed once
// made, and the children are never taken away, so a command runs beside
// those of other threads.
bool HX2TodoRouter::search(QJsonObject &reply, const QJsonObject &command, HX2Cabinet *cabinet, bool localOnly,
                           Search &search)
{
    const RouteTable *table = d->table();
    if (search.table != table) {
        search.table = table;
        search.routes = table->find(search.name(), search.size);
    }
    const RouteTable::Routes *routes = search.routes;
    const bool known = routes && (localOnly ? routes->hasLocal : routes->hasPlain);
    const Route route = known ? (localOnly ? routes->local : routes->plain) : Route();
    if (route.own) {
        search.marked = nullptr;
        d->serve(this, *route.own, reply, command, cabinet);
        return true;
    }

    auto notServed = [&] {
        if (search.marked != &reply)
            markNotServed(reply);
        search.marked = &reply;
    };
    if (route.child) {
        if (route.place > 0)
            notServed();
        // The search goes on in the child, with the name already read.
        if (route.child->search(reply, command, cabinet, localOnly, search))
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

    for (const std::unique_ptr<Registered> &registered : d->commands) {
        const QString name = QString::fromUtf8(registered->name);
        if (output.contains(name) || name.startsWith(QLatin1Char('_')))
            continue;
        // No command runs: one without a description is listed without one.
        const QJsonObject reply = registered->description ? registered->description() : QJsonObject();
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
