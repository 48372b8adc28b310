#ifndef HX2TODOROUTER_H
#define HX2TODOROUTER_H

#include <QJsonObject>
#include <QJsonValue>
#include <QObject>
#include <QStringList>

#include <functional>
#include <memory>

#include "hx2cabinet.h"

class HX2TodoRouterPrivate;

// Base of every command router.  A command {"cmd": name, ...} is served by
// this router's private slot `name(QJsonObject*, QJsonObject, HX2Cabinet*)`
// or passed to the child routers in the order they were added; the first
// that has the slot serves it.  Slots named "__LS__" + name are the
// local-socket-only form reached through doCall.  Slots write their
// replies with HX2Reply.
//
// A command that holds "help" asks for a description instead of an
// action: the router answers it here, from what the router registered for
// the slot with describe() (nothing registered: the reply is left as it
// is), and no slot runs, save one marked with servesHelp().  The same
// descriptions make allInterfaces().
class HX2TodoRouter : public QObject
{
    Q_OBJECT
public:
    // A command's description: the reply to a help request, and its entry
    // in allInterfaces() once it has a "comment".  Fixed text: the same at
    // every call.
    using Description = std::function<QJsonObject()>;

    explicit HX2TodoRouter(QObject *parent = nullptr);
    ~HX2TodoRouter() override;

    void add(HX2TodoRouter *child);
    bool doSlot(QJsonObject &reply, const QJsonObject &command, HX2Cabinet *cabinet);
    bool doCall(QJsonObject &reply, const QJsonObject &command, HX2Cabinet *cabinet);
    // What the local channel asks: doCall, and doSlot when that fails, with
    // the command's name read once for both.
    bool doCallOrSlot(QJsonObject &reply, const QJsonObject &command, HX2Cabinet *cabinet);
    // The same for the command that parseJson() made of the JSON text
    // `text` of `size` bytes (read only before any slot runs): a text that
    // starts with its "cmd" member, in plain ASCII, gives the name without a
    // look into the object.
    bool doCallOrSlot(QJsonObject &reply, const QJsonObject &command, HX2Cabinet *cabinet, const char *text,
                      int size);
    // Adds the description of every public command of this router and the
    // routers below it (collected once per tree, see the source).
    void allInterfaces(QJsonObject &output);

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
    // Names the parameters of this router's commands that carry device
    // paths or names (of disks, arrays, groups, volumes, targets): texts,
    // lists of them, or objects keyed by them.  Before any slot of this
    // router runs, such a parameter holding a control character anywhere
    // (in a text, a list element, an object's key or value) answers 9995:
    // stat() and the tools read a name only up to a NUL, while comparisons
    // take the whole text, so "/dev/sdb\0" would pass every check made for
    // another device and reach the tools as /dev/sdb.  Call it from the
    // constructor, before the router serves.
    void setNameParameters(const QStringList &keys);
    // Registers the description of the slot named `slot` (its full name,
    // "__LS__" included): a help request for it is answered with what
    // `description` gives, which replaces the reply.  Call it from the
    // constructor, before the router serves.
    void describe(const char *slot, Description description);
    // The slot named `slot` answers a help request itself: it must only
    // read.  Call it from the constructor.
    void servesHelp(const char *slot);

private:
    struct Search;

    bool callOrSlot(QJsonObject &reply, const QJsonObject &command, HX2Cabinet *cabinet, const char *name, int size);
    bool dispatch(QJsonObject &reply, const QJsonObject &command, HX2Cabinet *cabinet, bool localOnly);
    bool search(QJsonObject &reply, const QJsonObject &command, HX2Cabinet *cabinet, bool localOnly,
                Search &search);
    void collectInterfaces(QJsonObject &output);

    friend class HX2TodoRouterPrivate;
    std::unique_ptr<HX2TodoRouterPrivate> d;
};

#endif
