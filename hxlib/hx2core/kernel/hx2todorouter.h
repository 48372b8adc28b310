#ifndef HX2TODOROUTER_H
#define HX2TODOROUTER_H

#include <QJsonObject>
#include <QJsonValue>
#include <QObject>
#include <QStringList>

#include <functional>
#include <memory>
#include <type_traits>

#include "hx2cabinet.h"

class HX2TodoRouterPrivate;

// Base of every command router.  A command {"cmd": name, ...} is served by
// the member function this router registered under that name (command(),
// from its constructor), or passed to the child routers in the order they
// were added; the first below which the name is registered serves it.  A
// command exists because it is registered: a member that is not, whatever
// its signature, is out of every client's reach.  A local-only command is
// reached through doCall (the local channel) by its name, and through
// doSlot by "__LS__" + name; the front end refuses names that begin with
// "_".  Commands write their replies with HX2Reply.
//
// A command that holds "help" asks for a description instead of an action:
// the router answers it here, from the description registered with the
// command (none registered: the reply is left as it is), and the command
// does not run, save one registered with AnswersHelp.  The same
// descriptions make allInterfaces().
//
// A command runs on the thread that dispatched it (the local channel's main
// thread, one of the front end's workers), beside the commands of other
// threads: no router holds a lock while a command runs below it.  What a
// command changes guards itself (claims, jobs, a store's own lock), or its
// router makes its commands take turns (takeTurns()).
class HX2TodoRouter : public QObject
{
    Q_OBJECT
public:
    // A command's description: the reply to a help request, and its entry
    // in allInterfaces() once it has a "comment".  Fixed text: the same at
    // every call.
    using Description = std::function<QJsonObject()>;
    // How a command is reached.
    enum CommandFlag {
        // Only from the local channel: doCall finds it by its name, doSlot
        // by "__LS__" + name; no help listing shows it.
        LocalOnly = 0x1,
        // It answers a help request itself (it must then only read).
        AnswersHelp = 0x2,
    };
    Q_DECLARE_FLAGS(CommandFlags, CommandFlag)
    // What serves a command: a member function of the router that writes
    // the reply (retObject), reads the command (cmdObject) and may read the
    // connection's cabinet (envObject).
    using Command = void (HX2TodoRouter::*)(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *envObject);

    explicit HX2TodoRouter(QObject *parent = nullptr);
    ~HX2TodoRouter() override;

    void add(HX2TodoRouter *child);
    bool doSlot(QJsonObject &reply, const QJsonObject &command, HX2Cabinet *cabinet);
    bool doCall(QJsonObject &reply, const QJsonObject &command, HX2Cabinet *cabinet);
    // What the local channel asks: doCall, and doSlot when that fails, with
    // the command's name read once for both.
    bool doCallOrSlot(QJsonObject &reply, const QJsonObject &command, HX2Cabinet *cabinet);
    // The same for the command that parseJson() made of the JSON text
    // `text` of `size` bytes (read only before any command runs): a text
    // that starts with its "cmd" member, in plain ASCII, gives the name
    // without a look into the object.
    bool doCallOrSlot(QJsonObject &reply, const QJsonObject &command, HX2Cabinet *cabinet, const char *text,
                      int size);
    // Adds the description of every public command of this router and the
    // routers below it (collected once per tree, see the source).
    void allInterfaces(QJsonObject &output);
    // The commands registered by this router (not those below it), in the
    // order of registration, by the names a client sends: the ordinary
    // ones, and the local-only ones.
    QStringList commands() const;
    QStringList localCommands() const;

    // True when a command object asks for a description instead of an action.
    static bool isHelpRequest(const QJsonObject &command) { return command.contains(QLatin1String("help")); }
    // The command's "params" as an object; anything else counts as empty.
    static QJsonObject params(const QJsonObject &command) { return command.value(QLatin1String("params")).toObject(); }
    // Whether a text holds a control character: NUL, the other C0 codes,
    // DEL or a C1 code.
    static bool hasControlCharacter(const QString &text);
    // {"err": 9999}, one shared object: a reply that starts as a copy of it
    // is recognised by a failed search without a look into it.
    static const QJsonObject &failedReply();

protected:
    // Registers the command `name` (as a client sends it), served by the
    // member `slot` of this router, with its description (none: a help
    // request is left unanswered, and the listing has the default entry)
    // and how it is reached.  A name registered again is served by the
    // later registration (a derived router's).  Call it from the
    // constructor, before the router serves.
    template <class Router>
    void command(const char *name, void (Router::*slot)(QJsonObject *, QJsonObject, HX2Cabinet *),
                 Description description = Description(), CommandFlags flags = CommandFlags())
    {
        static_assert(std::is_base_of<HX2TodoRouter, Router>::value, "a command is a member of the router");
        addCommand(name, static_cast<Command>(slot), std::move(description), flags);
    }
    template <class Router>
    void command(const char *name, void (Router::*slot)(QJsonObject *, QJsonObject, HX2Cabinet *), CommandFlags flags)
    {
        command(name, slot, Description(), flags);
    }
    // Names the parameters of this router's commands that carry device
    // paths or names (of disks, arrays, groups, volumes, targets): texts,
    // lists of them, or objects keyed by them.  Before any command of this
    // router runs, such a parameter holding a control character anywhere
    // (in a text, a list element, an object's key or value) answers 9995:
    // stat() and the tools read a name only up to a NUL, while comparisons
    // take the whole text, so "/dev/sdb\0" would pass every check made for
    // another device and reach the tools as /dev/sdb.  Call it from the
    // constructor, before the router serves.
    void setNameParameters(const QStringList &keys);
    // This router's commands take turns: one of them runs at a time, while
    // the commands of other routers go on beside it.  For a router whose
    // commands read and change state they share (a file read, changed and
    // written back, say) in steps that no claim covers.  Help requests do
    // not wait.  A command of such a router must not dispatch another to
    // it.  Call it from the constructor, before the router serves.
    void takeTurns();

private:
    struct Search;

    void addCommand(const char *name, Command slot, Description description, CommandFlags flags);
    bool callOrSlot(QJsonObject &reply, const QJsonObject &command, HX2Cabinet *cabinet, const char *name, int size);
    bool dispatch(QJsonObject &reply, const QJsonObject &command, HX2Cabinet *cabinet, bool localOnly);
    bool search(QJsonObject &reply, const QJsonObject &command, HX2Cabinet *cabinet, bool localOnly,
                Search &search);
    void collectInterfaces(QJsonObject &output);

    friend class HX2TodoRouterPrivate;
    std::unique_ptr<HX2TodoRouterPrivate> d;
};

Q_DECLARE_OPERATORS_FOR_FLAGS(HX2TodoRouter::CommandFlags)

#endif
