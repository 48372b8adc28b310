// Dispatch of command objects through a small router tree.
#include "hx2todorouter.h"
#include "tsansuppressions.h"

#include <QJsonArray>
#include <QtTest>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Each test router records which of its slots ran and what they saw.
class RootRouter : public HX2TodoRouter
{
    Q_OBJECT
public:
    RootRouter()
    {
        command("own", &RootRouter::own);
        command("all_list", &RootRouter::all_list, [] { return QJsonObject{{"comment", "列出"}, {"params", QJsonObject()}}; });
        command("a_command_whose_name_runs_on_for_more_than_sixty_four_bytes_of_text",
                &RootRouter::a_command_whose_name_runs_on_for_more_than_sixty_four_bytes_of_text);
    }
    QStringList ran;
    QJsonObject lastCommand;

private slots:
    void own(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *)
    {
        ran << "root.own";
        lastCommand = cmdObject;
        retObject->insert("err", 0);
    }
    void all_list(QJsonObject *, QJsonObject, HX2Cabinet *) { ran << "root.all_list"; }
    // A name longer than a search keeps in place.
    void a_command_whose_name_runs_on_for_more_than_sixty_four_bytes_of_text(QJsonObject *retObject,
                                                                              QJsonObject, HX2Cabinet *)
    {
        ran << "root.long";
        retObject->insert("err", 0);
    }
    void not_a_command(int) {}
};

class ChildRouter : public HX2TodoRouter
{
    Q_OBJECT
public:
    explicit ChildRouter(const QString &tag) : tag(tag)
    {
        command("disk_allist", &ChildRouter::disk_allist);
        command("dup", &ChildRouter::dup, [tag] { return QJsonObject{{"comment", tag}, {"token", 1}}; });
        command("EkSession_get", &ChildRouter::__LS__EkSession_get, LocalOnly);
        command("_internal", &ChildRouter::_internal);
    }
    QString tag;
    QStringList ran;
    QJsonObject lastCommand;

private slots:
    void disk_allist(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *)
    {
        ran << tag + ".disk_allist";
        lastCommand = cmdObject;
        retObject->insert("err", 0);
        retObject->insert("results", tag);
    }
    void dup(QJsonObject *retObject, QJsonObject, HX2Cabinet *)
    {
        ran << tag + ".dup";
        retObject->insert("results", tag);  // writes no "err"
    }
    void __LS__EkSession_get(QJsonObject *retObject, QJsonObject, HX2Cabinet *cabinet)
    {
        ran << tag + ".local";
        retObject->insert("results", cabinet ? cabinet->value("protocol") : QJsonValue());
    }
    void _internal(QJsonObject *, QJsonObject, HX2Cabinet *) { ran << tag + "._internal"; }
};

// A router with a plain and a local-only slot of the same command name, and
// one that a client may only reach locally; each description asked is
// counted.
class LateRouter : public HX2TodoRouter
{
    Q_OBJECT
public:
    LateRouter()
    {
        command("late_cmd", &LateRouter::late_cmd, [this] {
            ++helpRequests;
            return QJsonObject{{"comment", "late"}};
        });
        command("both", &LateRouter::both, [this] {
            ++helpRequests;
            return QJsonObject();
        });
        command("both", &LateRouter::__LS__both, LocalOnly);
    }
    QStringList ran;
    int helpRequests = 0;

private slots:
    void late_cmd(QJsonObject *retObject, QJsonObject, HX2Cabinet *)
    {
        ran << "late_cmd";
        retObject->insert("err", 0);
    }
    void both(QJsonObject *, QJsonObject, HX2Cabinet *) { ran << "both"; }
    void __LS__both(QJsonObject *, QJsonObject, HX2Cabinet *) { ran << "__LS__both"; }
};

// A command that counts its runs; with "meet" it also waits (up to
// `waitMs`) until another run of it is in, and counts how many were in
// at once.
class MeetingRouter : public HX2TodoRouter
{
    Q_OBJECT
public:
    MeetingRouter(bool turns, int waitMs) : waitMs(waitMs)
    {
        if (turns)
            takeTurns();
        command("late_cmd", &MeetingRouter::late_cmd);
    }
    std::atomic<int> runs{0};
    std::atomic<int> most{0};

private slots:
    void late_cmd(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *)
    {
        ++runs;
        retObject->insert("err", 0);
        if (!params(cmdObject).contains("meet"))
            return;
        std::unique_lock<std::mutex> lock(mutex);
        ++inside;
        most = qMax(most.load(), inside);
        met = met || inside >= 2;
        changed.notify_all();
        changed.wait_for(lock, std::chrono::milliseconds(waitMs), [this] { return met; });
        --inside;
    }

private:
    const int waitMs;
    std::mutex mutex;
    std::condition_variable changed;
    int inside = 0;
    bool met = false;
};

// Declares again a slot of its base: the derived class's slot serves.
class DerivedRouter : public ChildRouter
{
    Q_OBJECT
public:
    DerivedRouter() : ChildRouter("derived") { command("disk_allist", &DerivedRouter::disk_allist); }

private slots:
    void disk_allist(QJsonObject *retObject, QJsonObject, HX2Cabinet *)
    {
        ran << "derived.own_disk_allist";
        retObject->insert("err", 0);
    }
};

// A router whose commands take device paths and names: "dev", "devs" and
// "backstores" (an object keyed by device paths) are its name parameters.
class DeviceRouter : public HX2TodoRouter
{
    Q_OBJECT
public:
    DeviceRouter()
    {
        setNameParameters({"dev", "devs", "backstores"});
        command("dev_use", &DeviceRouter::dev_use);
        command("dev_local", &DeviceRouter::__LS__dev_local, LocalOnly);
    }
    QStringList ran;

private slots:
    void dev_use(QJsonObject *retObject, QJsonObject, HX2Cabinet *)
    {
        ran << "dev_use";
        retObject->insert("err", 0);
    }
    void __LS__dev_local(QJsonObject *retObject, QJsonObject, HX2Cabinet *)
    {
        ran << "dev_local";
        retObject->insert("err", 0);
    }
};

// A router whose listing answers help requests itself, and whose relay
// dispatches another command through its own part of the tree while it
// runs (as a top router asks who is an administrator).
class HelpRouter : public HX2TodoRouter
{
    Q_OBJECT
public:
    HelpRouter()
    {
        command("described", &HelpRouter::described, [] { return QJsonObject{{"comment", "说明"}}; });
        command("undescribed", &HelpRouter::undescribed);
        command("listing", &HelpRouter::listing, AnswersHelp);
        command("relay", &HelpRouter::relay);
    }
    QStringList ran;

private slots:
    void described(QJsonObject *retObject, QJsonObject, HX2Cabinet *) { ranOk(retObject, "described"); }
    void undescribed(QJsonObject *retObject, QJsonObject, HX2Cabinet *) { ranOk(retObject, "undescribed"); }
    void listing(QJsonObject *retObject, QJsonObject, HX2Cabinet *) { ranOk(retObject, "listing"); }
    void relay(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *cabinet)
    {
        ran << "relay";
        QJsonObject inner;
        const bool served = doSlot(inner, QJsonObject{{"cmd", params(cmdObject).value("to")}}, cabinet);
        retObject->insert("results", QJsonObject{{"served", served}, {"inner", inner}});
    }

private:
    void ranOk(QJsonObject *retObject, const char *slot)
    {
        ran << slot;
        retObject->insert("err", 0);
    }
};

// Slots of a command's form that are not registered, beside one that is:
// only the registered one is a command.
class UnregisteredRouter : public HX2TodoRouter
{
    Q_OBJECT
public:
    UnregisteredRouter() { command("shown", &UnregisteredRouter::shown); }
    QStringList ran;

private slots:
    void shown(QJsonObject *retObject, QJsonObject, HX2Cabinet *) { ranOk(retObject, "shown"); }
    void hidden(QJsonObject *retObject, QJsonObject, HX2Cabinet *) { ranOk(retObject, "hidden"); }
    void __LS__hidden_local(QJsonObject *retObject, QJsonObject, HX2Cabinet *) { ranOk(retObject, "hidden_local"); }

private:
    void ranOk(QJsonObject *retObject, const char *slot)
    {
        ran << slot;
        retObject->insert("err", 0);
    }
};

QString withChar(const char *text, ushort c) { return QString::fromUtf8(text) + QChar(c); }

} // namespace

class TestHx2TodoRouter : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void ownSlotFirst();
    void childrenInOrderAndTrimmedName();
    void missingOrBadNames_data();
    void missingOrBadNames();
    void unknownGives9972();
    void slotWithoutErrKeeps9972();
    void localOnlyForms();
    void addIgnoresNullAndDuplicates();
    void allInterfaces();
    void lookupForms_data();
    void lookupForms();
    void routersAddedAfterLookups();
    void derivedSlotServes();
    void unregisteredSlotsAreOutOfReach();
    void lookupsFromManyThreads();
    void commandsRunSideBySide_data();
    void commandsRunSideBySide();
    void interfacesCollectedOncePerTree();
    void cabinetValues();
    void helpAnsweredByTheRouter_data();
    void helpAnsweredByTheRouter();
    void slotDispatchesAnotherCommand();
    void controlCharactersInNames_data();
    void controlCharactersInNames();
    void namesCheckedInEveryForm();
    void failedRoutersBeforeTheServingOne_data();
    void failedRoutersBeforeTheServingOne();
    void localChannelOrder_data();
    void localChannelOrder();
    void nameFromText_data();
    void nameFromText();

private:
    RootRouter *root = nullptr;
    ChildRouter *b = nullptr;
    ChildRouter *c = nullptr;
    HX2Cabinet cabinet;
};

void TestHx2TodoRouter::init()
{
    root = new RootRouter;
    b = new ChildRouter("b");
    c = new ChildRouter("c");
    root->add(b);
    root->add(c);
    cabinet.insert("protocol", 128);
}

void TestHx2TodoRouter::cleanup()
{
    delete root;
    delete b;
    delete c;
}

void TestHx2TodoRouter::ownSlotFirst()
{
    QJsonObject reply;
    QVERIFY(root->doSlot(reply, QJsonObject{{"cmd", "own"}}, &cabinet));
    QCOMPARE(root->ran, QStringList{"root.own"});
    QCOMPARE(reply, (QJsonObject{{"err", 0}}));
}

void TestHx2TodoRouter::childrenInOrderAndTrimmedName()
{
    QJsonObject reply;
    const QJsonObject command{{"cmd", "  disk_allist  "}, {"params", QJsonObject{{"x", 1}}}};
    QVERIFY(root->doSlot(reply, command, &cabinet));
    QCOMPARE(b->ran, QStringList{"b.disk_allist"});
    QVERIFY(c->ran.isEmpty());
    // The slot sees the command exactly as sent, blanks included.
    QCOMPARE(b->lastCommand, command);
    QCOMPARE(reply.value("results").toString(), QStringLiteral("b"));
}

void TestHx2TodoRouter::missingOrBadNames_data()
{
    QTest::addColumn<QJsonObject>("command");
    QTest::newRow("missing") << QJsonObject{{"params", QJsonObject()}};
    QTest::newRow("number") << QJsonObject{{"cmd", 5}};
    QTest::newRow("empty") << QJsonObject{{"cmd", ""}};
    QTest::newRow("blank") << QJsonObject{{"cmd", "   "}};
}

void TestHx2TodoRouter::missingOrBadNames()
{
    QFETCH(QJsonObject, command);
    QJsonObject reply{{"err", 9999}};
    QVERIFY(!root->doCall(reply, command, &cabinet));
    QVERIFY(!root->doSlot(reply, command, &cabinet));
    QCOMPARE(reply, (QJsonObject{{"err", 9999}}));
}

void TestHx2TodoRouter::unknownGives9972()
{
    QJsonObject reply{{"err", 9999}};
    QVERIFY(!root->doSlot(reply, QJsonObject{{"cmd", "nothing_here"}}, &cabinet));
    QCOMPARE(reply, (QJsonObject{{"err", 9972}}));
    QJsonObject reply2{{"err", 9999}};
    QVERIFY(!root->doCall(reply2, QJsonObject{{"cmd", "nothing_here"}}, &cabinet));
    QCOMPARE(reply2, (QJsonObject{{"err", 9972}}));
    // A private method that is not a command slot is not reachable.
    QJsonObject reply3;
    QVERIFY(!root->doSlot(reply3, QJsonObject{{"cmd", "not_a_command"}}, &cabinet));
    QCOMPARE(reply3.value("err").toInt(), 9972);
}

void TestHx2TodoRouter::slotWithoutErrKeeps9972()
{
    // The local channel asks the local-only form first; its failed search
    // leaves 9972, which a slot that writes no "err" keeps.
    QJsonObject reply{{"err", 9999}};
    const QJsonObject command{{"cmd", "dup"}};
    QVERIFY(!root->doCall(reply, command, &cabinet));
    QVERIFY(root->doSlot(reply, command, &cabinet));
    QCOMPARE(reply, (QJsonObject{{"err", 9972}, {"results", "b"}}));
    QCOMPARE(b->ran, QStringList{"b.dup"});
    QVERIFY(c->ran.isEmpty());
}

void TestHx2TodoRouter::localOnlyForms()
{
    QJsonObject reply{{"err", 9999}};
    QVERIFY(root->doCall(reply, QJsonObject{{"cmd", "EkSession_get"}}, &cabinet));
    QCOMPARE(reply, (QJsonObject{{"err", 9999}, {"results", 128}}));
    // The prefix is only a naming rule: the full name reaches it too.
    QJsonObject reply2;
    QVERIFY(root->doSlot(reply2, QJsonObject{{"cmd", "__LS__EkSession_get"}}, &cabinet));
    // The plain name does not reach the local-only slot through doSlot.
    QJsonObject reply3;
    QVERIFY(!root->doSlot(reply3, QJsonObject{{"cmd", "EkSession_get"}}, &cabinet));
    QCOMPARE(b->ran, (QStringList{"b.local", "b.local"}));
}

void TestHx2TodoRouter::addIgnoresNullAndDuplicates()
{
    root->add(nullptr);
    root->add(b);
    QJsonObject reply;
    QVERIFY(root->doSlot(reply, QJsonObject{{"cmd", "disk_allist"}}, &cabinet));
    QCOMPARE(b->ran.size(), 1);
    QJsonObject all;
    root->allInterfaces(all);
    QCOMPARE(all.value("disk_allist").toObject().value("cmd").toString(), QStringLiteral("disk_allist"));
}

void TestHx2TodoRouter::allInterfaces()
{
    QJsonObject all;
    root->allInterfaces(all);
    QCOMPARE(all.keys(), (QStringList{"a_command_whose_name_runs_on_for_more_than_sixty_four_bytes_of_text", "all_list",
                                      "disk_allist", "dup", "own"}));
    QCOMPARE(all.value("all_list").toObject(),
             (QJsonObject{{"comment", "列出"}, {"params", QJsonObject()}, {"token-comment", "允许不传token，但已登录时建议传入"}, {"cmd", "all_list"}}));
    QCOMPARE(all.value("own").toObject(), (QJsonObject{{"comment", "<<此接口没有提供使用说明>>"}, {"cmd", "own"}}));
    // The first router met keeps a name served twice; token fields are filled.
    QCOMPARE(all.value("dup").toObject(),
             (QJsonObject{{"comment", "b"}, {"token", "登录成功时返回的token"}, {"token-comment", "登录成功时返回的token"},
                          {"params-comment", "本接口没有参数"}, {"cmd", "dup"}}));
    // Help requests ran nothing.
    QVERIFY(root->ran.isEmpty());
    QVERIFY(b->ran.isEmpty());
    QVERIFY(c->ran.isEmpty());
}

// Which slot a name reaches through doCall and doSlot, once the routers'
// tables exist (each row looks the name up twice).
void TestHx2TodoRouter::lookupForms_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("local");
    QTest::addColumn<QString>("ran"); // empty: nothing served, err 9972

    QTest::newRow("plain by doSlot") << "both" << false << "both";
    QTest::newRow("local form by doCall") << "both" << true << "__LS__both";
    QTest::newRow("prefixed name by doSlot") << "__LS__both" << false << "__LS__both";
    QTest::newRow("prefixed name by doCall") << "__LS__both" << true << "";
    QTest::newRow("only plain: doCall misses") << "late_cmd" << true << "";
    QTest::newRow("blanks around") << " \t late_cmd  " << false << "late_cmd";
    QTest::newRow("case differs") << "Late_cmd" << false << "";
    QTest::newRow("signature as name") << "late_cmd(QJsonObject*,QJsonObject,HX2Cabinet*)" << false << "";
    QTest::newRow("signature and NUL") << QString("late_cmd(QJsonObject*,QJsonObject,HX2Cabinet*)") + QChar(0)
                                       << false << "";
    QTest::newRow("prefix alone") << "__LS__" << false << "";
    QTest::newRow("not a command slot") << "not_a_command" << false << "";
    QTest::newRow("inherited QObject slot") << "deleteLater" << false << "";
}

void TestHx2TodoRouter::lookupForms()
{
    QFETCH(QString, name);
    QFETCH(bool, local);
    QFETCH(QString, ran);
    LateRouter late;
    root->add(&late);
    for (int pass = 0; pass < 2; ++pass) {
        QJsonObject reply{{"err", 9999}};
        const QJsonObject command{{"cmd", name}};
        const bool served = local ? root->doCall(reply, command, &cabinet) : root->doSlot(reply, command, &cabinet);
        QCOMPARE(served, !ran.isEmpty());
        if (ran.isEmpty()) {
            QCOMPARE(reply, (QJsonObject{{"err", 9972}}));
            QVERIFY(late.ran.isEmpty());
        } else {
            QCOMPARE(late.ran.size(), pass + 1);
            QCOMPARE(late.ran.last(), ran);
        }
    }
    QVERIFY(root->ran.isEmpty() && b->ran.isEmpty() && c->ran.isEmpty());
}

// Lookups already made (and failed) do not hide a router added afterwards,
// wherever it joins the tree, nor change the order of the search.
void TestHx2TodoRouter::routersAddedAfterLookups()
{
    for (const char *cmd : {"late_cmd", "disk_allist", "own"}) {
        QJsonObject reply;
        root->doSlot(reply, QJsonObject{{"cmd", cmd}}, &cabinet);
    }
    LateRouter below, second;
    c->add(&below); // below the last child
    QJsonObject reply{{"err", 9999}};
    QVERIFY(root->doSlot(reply, QJsonObject{{"cmd", "late_cmd"}}, &cabinet));
    QCOMPARE(below.ran, QStringList{"late_cmd"});
    QCOMPARE(reply, (QJsonObject{{"err", 0}}));

    // Added to the root later, after c: the router below c is met first.
    root->add(&second);
    QJsonObject reply2;
    QVERIFY(root->doSlot(reply2, QJsonObject{{"cmd", "late_cmd"}}, &cabinet));
    QCOMPARE(below.ran.size(), 2);
    QVERIFY(second.ran.isEmpty());
    // A name only the new router has, missing in every router before it.
    QJsonObject reply3;
    QVERIFY(root->doCall(reply3, QJsonObject{{"cmd", "both"}}, &cabinet));
    QCOMPARE(below.ran.last(), QStringLiteral("__LS__both"));
    QVERIFY(second.ran.isEmpty());
}

void TestHx2TodoRouter::derivedSlotServes()
{
    DerivedRouter derived;
    LateRouter empty;
    empty.add(&derived);
    for (int pass = 0; pass < 2; ++pass) {
        QJsonObject reply;
        QVERIFY(empty.doSlot(reply, QJsonObject{{"cmd", "disk_allist"}}, &cabinet));
    }
    QCOMPARE(derived.ran, (QStringList{"derived.own_disk_allist", "derived.own_disk_allist"}));
    // The base's other slots still serve.
    QJsonObject reply;
    QVERIFY(empty.doCall(reply, QJsonObject{{"cmd", "EkSession_get"}}, &cabinet));
    QCOMPARE(derived.ran.last(), QStringLiteral("derived.local"));
}

// A slot of the command form is no command until it is registered: no
// form of its name reaches it, no help request asks it and no listing
// shows it.
void TestHx2TodoRouter::unregisteredSlotsAreOutOfReach()
{
    UnregisteredRouter router;
    root->add(&router);
    for (const char *name : {"hidden", " hidden ", "hidden_local", "__LS__hidden_local"}) {
        for (const bool help : {false, true}) {
            QJsonObject command{{"cmd", name}};
            if (help)
                command.insert("help", 1);
            QJsonObject reply{{"err", 9999}};
            QVERIFY2(!root->doSlot(reply, command, &cabinet), name);
            QCOMPARE(reply, (QJsonObject{{"err", 9972}}));
            QJsonObject local{{"err", 9999}};
            QVERIFY2(!root->doCall(local, command, &cabinet), name);
            const QByteArray text = QJsonDocument(command).toJson(QJsonDocument::Compact);
            QJsonObject channel = HX2TodoRouter::failedReply();
            QVERIFY2(!root->doCallOrSlot(channel, command, &cabinet, text.constData(), text.size()), name);
            QCOMPARE(channel, (QJsonObject{{"err", 9972}}));
        }
    }
    QJsonObject all;
    root->allInterfaces(all);
    QVERIFY(all.contains("shown"));
    QVERIFY(!all.contains("hidden") && !all.contains("hidden_local") && !all.contains("__LS__hidden_local"));
    QCOMPARE(router.commands(), QStringList{"shown"});
    QVERIFY(router.localCommands().isEmpty());
    QVERIFY(router.ran.isEmpty());
    QJsonObject reply;
    QVERIFY(root->doSlot(reply, QJsonObject{{"cmd", "shown"}}, &cabinet));
    QCOMPARE(router.ran, QStringList{"shown"});
}

// Fresh routers asked from several threads at once: every lookup answers as
// if it were the first.
void TestHx2TodoRouter::lookupsFromManyThreads()
{
    HX2TodoRouter top; // its own table is built by whichever thread comes first
    QList<MeetingRouter *> children;
    for (int i = 0; i < 3; ++i) {
        children << new MeetingRouter(false, 0);
        top.add(children.last());
    }
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            HX2Cabinet cab;
            for (int i = 0; i < 200; ++i) {
                const bool known = (i + t) % 2 == 0;
                QJsonObject reply;
                const QJsonObject command{{"cmd", known ? "late_cmd" : QString("unknown_%1").arg(i)}};
                if (top.doSlot(reply, command, &cab) != known)
                    ++wrong;
                if (reply.value("err").toInt() != (known ? 0 : 9972))
                    ++wrong;
            }
        });
    }
    for (auto &t : threads)
        t.join();
    QCOMPARE(wrong.load(), 0);
    QCOMPARE(children.first()->runs.load(), 8 * 100);
    qDeleteAll(children);
}

// Two threads send the same command at once: it runs twice side by side,
// no router on its way holding a lock, unless its router makes its
// commands take turns.  Each run waits for the other to come in (the
// first, when they take turns, in vain for a while).
void TestHx2TodoRouter::commandsRunSideBySide_data()
{
    QTest::addColumn<bool>("turns");
    QTest::addColumn<int>("together");
    QTest::newRow("side by side") << false << 2;
    QTest::newRow("taking turns") << true << 1;
}

void TestHx2TodoRouter::commandsRunSideBySide()
{
    QFETCH(bool, turns);
    QFETCH(int, together);
    MeetingRouter meeting(turns, turns ? 300 : 20000);
    HX2TodoRouter middle;  // a router between, as RequestRouter is
    middle.add(&meeting);
    root->add(&middle);
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([this] {
            HX2Cabinet cab;
            QJsonObject reply;
            root->doSlot(reply, QJsonObject{{"cmd", "late_cmd"}, {"params", QJsonObject{{"meet", 1}}}}, &cab);
        });
    }
    for (auto &t : threads)
        t.join();
    QCOMPARE(meeting.runs.load(), 2);
    QCOMPARE(meeting.most.load(), together);
}

// The descriptions are collected once per tree: asking again invokes no
// slot and gives the same map; a router that joins the tree, at any depth,
// is collected at the next request; another starting map is collected anew.
void TestHx2TodoRouter::interfacesCollectedOncePerTree()
{
    LateRouter first;
    root->add(&first);
    QJsonObject all;
    root->allInterfaces(all);
    QCOMPARE(first.helpRequests, 2); // late_cmd and both
    QJsonObject again;
    root->allInterfaces(again);
    QCOMPARE(again, all);
    QCOMPARE(first.helpRequests, 2);

    // Below c, so met before `first`: its slots now give the entries.
    LateRouter deep;
    c->add(&deep);
    QJsonObject withDeep;
    root->allInterfaces(withDeep);
    QCOMPARE(withDeep, all);
    QCOMPARE(deep.helpRequests, 2);
    QCOMPARE(first.helpRequests, 2);

    // A starting map with entries of its own keeps them.
    QJsonObject preset{{"late_cmd", QJsonObject{{"comment", "mine"}}}};
    root->allInterfaces(preset);
    QCOMPARE(preset.value("late_cmd").toObject(), (QJsonObject{{"comment", "mine"}}));
    QCOMPARE(preset.value("both"), all.value("both"));
    QCOMPARE(deep.helpRequests, 3); // both asked again, late_cmd not

    // A router below the root collects its own part of the tree, once.
    QJsonObject fromC, fromCAgain;
    c->allInterfaces(fromC);
    c->allInterfaces(fromCAgain);
    QCOMPARE(fromC.keys(), (QStringList{"both", "disk_allist", "dup", "late_cmd"}));
    QCOMPARE(fromCAgain, fromC);
    QCOMPARE(deep.helpRequests, 5);
    QVERIFY(root->ran.isEmpty() && first.ran.isEmpty() && deep.ran.isEmpty());
}

// A help request is answered by the router that has the slot, in every
// form of the command: with the slot's description, which replaces the
// reply, or, without one, with the reply left as it is; no slot runs but
// one that serves help itself.
void TestHx2TodoRouter::helpAnsweredByTheRouter_data()
{
    QTest::addColumn<QString>("cmd");
    QTest::addColumn<bool>("local");
    QTest::addColumn<QJsonObject>("reply");
    QTest::addColumn<QStringList>("ran");
    // The routers before the one that has the slot wrote their 9972.
    const QJsonObject preset{{"err", 9999}};
    QTest::newRow("described") << "described" << false << QJsonObject{{"comment", "说明"}} << QStringList();
    QTest::newRow("undescribed") << "undescribed" << false << QJsonObject{{"err", 9972}} << QStringList();
    QTest::newRow("serves help itself") << "listing" << false << QJsonObject{{"err", 0}} << QStringList{"listing"};
    QTest::newRow("first child's") << "disk_allist" << false << preset << QStringList();
    QTest::newRow("local form") << "EkSession_get" << true << preset << QStringList();
    QTest::newRow("nobody's") << "nothing" << false << QJsonObject{{"err", 9972}} << QStringList();
}

void TestHx2TodoRouter::helpAnsweredByTheRouter()
{
    QFETCH(QString, cmd);
    QFETCH(bool, local);
    QFETCH(QJsonObject, reply);
    QFETCH(QStringList, ran);
    HelpRouter help;
    root->add(&help);
    for (const QJsonValue &flag : {QJsonValue(1), QJsonValue(), QJsonValue(false)}) {
        const QJsonObject command{{"cmd", cmd}, {"help", flag}, {"params", QJsonObject{{"dev", withChar("x", 0)}}}};
        QJsonObject got{{"err", 9999}};
        if (local)
            root->doCall(got, command, &cabinet);
        else
            root->doSlot(got, command, &cabinet);
        QCOMPARE(got, reply);
        QCOMPARE(help.ran, ran);
        help.ran.clear();
    }
    QVERIFY(b->ran.isEmpty() && c->ran.isEmpty() && root->ran.isEmpty());
}

// A slot that dispatches another command while it runs starts a search of
// its own; the outer search is not disturbed, in either order of success.
void TestHx2TodoRouter::slotDispatchesAnotherCommand()
{
    HelpRouter relay;
    relay.add(c);
    relay.add(b);
    for (const QString &to : {QStringLiteral("disk_allist"), QStringLiteral("nothing")}) {
        QJsonObject reply{{"err", 9999}};
        QVERIFY(relay.doCallOrSlot(reply, QJsonObject{{"cmd", "relay"}, {"params", QJsonObject{{"to", to}}}}, &cabinet));
        const QJsonObject results = reply.value("results").toObject();
        QCOMPARE(results.value("served").toBool(), to != "nothing");
        QCOMPARE(results.value("inner").toObject().value("err").toInt(), to == "nothing" ? 9972 : 0);
        QCOMPARE(reply.value("err").toInt(), 9972);  // no local form: that search failed first
    }
    QCOMPARE(relay.ran, (QStringList{"relay", "relay"}));
    QCOMPARE(c->ran, QStringList{"c.disk_allist"});
    QVERIFY(b->ran.isEmpty());
}

void TestHx2TodoRouter::cabinetValues()
{
    HX2Cabinet cab;
    QVERIFY(cab.value("x").isUndefined());
    cab.insert("x", 1);
    cab.insert("x", "two");
    QCOMPARE(cab.value("x").toString(), QStringLiteral("two"));
}

// A device path or name holding a control character is refused with 9995
// before the slot runs: stat() and the tools would read "/dev/sdb\0" as
// /dev/sdb, while a comparison of the whole text would call it another
// device.  Other parameters (a passphrase, say) may hold any character.
void TestHx2TodoRouter::controlCharactersInNames_data()
{
    QTest::addColumn<QJsonObject>("params");
    QTest::addColumn<QString>("refused");  // the parameter named, empty: served
    QTest::newRow("NUL after a path") << QJsonObject{{"dev", withChar("/dev/loop6", 0)}} << "dev";
    QTest::newRow("NUL inside a path") << QJsonObject{{"dev", QString::fromUtf8("/dev/sdb\0/x", 11)}} << "dev";
    QTest::newRow("line break") << QJsonObject{{"dev", "/dev/sdb\n"}} << "dev";
    QTest::newRow("tab") << QJsonObject{{"dev", "\t/dev/sdb"}} << "dev";
    QTest::newRow("escape") << QJsonObject{{"dev", withChar("/dev/sd", 0x1b)}} << "dev";
    QTest::newRow("delete") << QJsonObject{{"dev", withChar("/dev/sdb", 0x7f)}} << "dev";
    QTest::newRow("C1 control") << QJsonObject{{"dev", withChar("/dev/sdb", 0x85)}} << "dev";
    QTest::newRow("in a list") << QJsonObject{{"devs", QJsonArray{"/dev/sdb", withChar("/dev/sdc", 0)}}} << "devs";
    QTest::newRow("in a nested list") << QJsonObject{{"devs", QJsonArray{QJsonArray{withChar("/dev/sdc", 1)}}}} << "devs";
    QTest::newRow("in an object's key") << QJsonObject{{"backstores", QJsonObject{{withChar("/dev/sdc", 0), QJsonObject{{"lun", 0}}}}}}
                                        << "backstores";
    QTest::newRow("in an object's value") << QJsonObject{{"backstores", QJsonObject{{"/dev/sdc", QJsonObject{{"name", "a\rb"}}}}}}
                                          << "backstores";
    QTest::newRow("clean names") << QJsonObject{{"dev", "/dev/disk/by-label/数据 盘"}, {"devs", QJsonArray{"/dev/sdb", 3, true}},
                                                {"backstores", QJsonObject{{"/dev/sdc", QJsonObject{{"lun", 0}}}}}}
                                 << "";
    QTest::newRow("other parameters are not names") << QJsonObject{{"dev", "/dev/sdb"}, {"pwd", withChar("a\tb\n", 0)}} << "";
}

void TestHx2TodoRouter::controlCharactersInNames()
{
    QFETCH(QJsonObject, params);
    QFETCH(QString, refused);
    DeviceRouter router;
    root->add(&router);
    QJsonObject reply{{"err", 9972}};
    QVERIFY(root->doSlot(reply, QJsonObject{{"cmd", "dev_use"}, {"params", params}}, &cabinet));
    if (refused.isEmpty()) {
        QCOMPARE(router.ran, QStringList{"dev_use"});
        QCOMPARE(reply, (QJsonObject{{"err", 0}}));
    } else {
        QCOMPARE(router.ran, QStringList());
        QCOMPARE(reply, (QJsonObject{{"err", 9995}, {"errmsg", "参数中含有控制字符: " + refused}}));
    }
    // The parameters of routers that name none are not looked at.
    QJsonObject other;
    QVERIFY(root->doSlot(other, QJsonObject{{"cmd", "disk_allist"}, {"params", params}}, &cabinet));
    QCOMPARE(other.value("err"), QJsonValue(0));
}

void TestHx2TodoRouter::namesCheckedInEveryForm()
{
    DeviceRouter router;
    const QJsonObject bad{{"dev", withChar("/dev/sdb", 0)}};
    // The local-only form is checked alike.
    QJsonObject reply;
    QVERIFY(router.doCall(reply, QJsonObject{{"cmd", "dev_local"}, {"params", bad}}, &cabinet));
    QCOMPARE(reply, (QJsonObject{{"err", 9995}, {"errmsg", "参数中含有控制字符: dev"}}));
    // A help request acts on nothing and is answered as ever.
    QJsonObject help;
    QVERIFY(router.doSlot(help, QJsonObject{{"cmd", "dev_use"}, {"params", bad}, {"help", 1}}, &cabinet));
    QCOMPARE(help, QJsonObject());
    QCOMPARE(router.ran, QStringList());
    // "params" that is no object reads as empty, as the slots read it.
    QJsonObject odd;
    QVERIFY(router.doSlot(odd, QJsonObject{{"cmd", "dev_use"}, {"params", withChar("x", 0)}}, &cabinet));
    QCOMPARE(router.ran, QStringList{"dev_use"});
}

// The reply a slot starts from: untouched when the routers met before it
// are only those on its way down, "err" 9972 when any router before it in
// the search failed; a slot that writes no "err" leaves it so.
void TestHx2TodoRouter::failedRoutersBeforeTheServingOne_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QJsonObject>("reply");
    QTest::newRow("first child, own slot") << "dup" << QJsonObject{{"results", "b"}};
    QTest::newRow("after two failed children") << "both" << QJsonObject{{"err", 9972}};
    QTest::newRow("below the last child") << "late_cmd" << QJsonObject{{"err", 0}};
    QTest::newRow("nobody") << "nothing_here" << QJsonObject{{"err", 9972}};
}

void TestHx2TodoRouter::failedRoutersBeforeTheServingOne()
{
    QFETCH(QString, name);
    QFETCH(QJsonObject, reply);
    LateRouter late, deep;
    root->add(&late);
    c->add(&deep);
    for (int pass = 0; pass < 2; ++pass) {
        QJsonObject got;
        root->doSlot(got, QJsonObject{{"cmd", name}}, &cabinet);
        QCOMPARE(got, reply);
        // From the first child down, nothing fails before "dup".
        QJsonObject fromB;
        if (name == QLatin1String("dup")) {
            QVERIFY(b->doSlot(fromB, QJsonObject{{"cmd", name}}, &cabinet));
            QCOMPARE(fromB, reply);
        }
    }
    QVERIFY(late.ran.isEmpty());
    QCOMPARE(deep.ran.size(), name == QLatin1String("both") || name == QLatin1String("late_cmd") ? 2 : 0);
}

// doCallOrSlot is doCall and then, when that fails, doSlot on the same reply.
void TestHx2TodoRouter::localChannelOrder_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("served");
    QTest::addColumn<QJsonObject>("reply");
    QTest::newRow("local form") << "EkSession_get" << true << QJsonObject{{"err", 9999}, {"results", 128}};
    QTest::newRow("plain, writes no err") << "dup" << true << QJsonObject{{"err", 9972}, {"results", "b"}};
    QTest::newRow("plain, writes err") << "own" << true << QJsonObject{{"err", 0}};
    QTest::newRow("nobody") << "  nothing_here " << false << QJsonObject{{"err", 9972}};
    QTest::newRow("blank") << " " << false << QJsonObject{{"err", 9999}};
}

void TestHx2TodoRouter::localChannelOrder()
{
    QFETCH(QString, name);
    QFETCH(bool, served);
    QFETCH(QJsonObject, reply);
    const QJsonObject command{{"cmd", name}};
    for (int pass = 0; pass < 2; ++pass) {
        QJsonObject got{{"err", 9999}};
        QCOMPARE(root->doCallOrSlot(got, command, &cabinet), served);
        QCOMPARE(got, reply);
        QJsonObject twoCalls{{"err", 9999}};
        if (!root->doCall(twoCalls, command, &cabinet))
            root->doSlot(twoCalls, command, &cabinet);
        QCOMPARE(twoCalls, reply);
    }
}

// The local channel hands the command's text along: the name read from it
// must route exactly as the name read from the parsed object.
void TestHx2TodoRouter::nameFromText_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("ran");  // the slot that serves it, empty for none
    QTest::newRow("plain") << QByteArray(R"({"cmd":"own"})") << "root.own";
    QTest::newRow("white space") << QByteArray(" {\n\t\"cmd\" :\r \"  disk_allist \", \"params\":{}}") << "b.disk_allist";
    QTest::newRow("long name") << QByteArray(R"({"cmd":"all_list","x":1})") << "root.all_list";
    QTest::newRow("local form") << QByteArray(R"({"cmd":"EkSession_get"})") << "b.local";
    QTest::newRow("nobody") << QByteArray(R"({"cmd":"nothing_here_at_all"})") << QString();
    QTest::newRow("not first") << QByteArray(R"({"params":{"cmd":"dup"},"cmd":"own"})") << "root.own";
    QTest::newRow("escaped") << QByteArray(R"({"cmd":"o\u0077n"})") << "root.own";
    QTest::newRow("escaped quote") << QByteArray(R"({"cmd":"own\"","x":"own"})") << QString();
    QTest::newRow("not ASCII") << QByteArray("{\"cmd\":\"own\xc3\xbc\"}") << QString();
    QTest::newRow("DEL") << QByteArray("{\"cmd\":\"all_list\x7f\"}") << QString();
    QTest::newRow("number") << QByteArray(R"({"cmd":5})") << QString();
    QTest::newRow("blank") << QByteArray(R"({"cmd":"        "})") << QString();
    QTest::newRow("name as key") << QByteArray(R"({"cmdx":"own"})") << QString();
    QTest::newRow("past 64 bytes")
        << QByteArray(R"({"cmd":" a_command_whose_name_runs_on_for_more_than_sixty_four_bytes_of_text"})")
        << "root.long";
    QTest::newRow("past 64 bytes, one short")
        << QByteArray(R"({"cmd":"a_command_whose_name_runs_on_for_more_than_sixty_four_bytes_of_tex"})") << QString();
    QTest::newRow("no-break spaces around") << QByteArray("{\"cmd\":\"\xc2\xa0own\xc2\xa0\"}") << "root.own";
    QTest::newRow("a prefix of a name") << QByteArray(R"({"cmd":"ow"})") << QString();
    QTest::newRow("a name and more") << QByteArray(R"({"cmd":"owns"})") << QString();
}

void TestHx2TodoRouter::nameFromText()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, ran);
    QJsonParseError error;
    const QJsonObject command = QJsonDocument::fromJson(text, &error).object();
    QCOMPARE(error.error, QJsonParseError::NoError);
    QJsonObject viaObject = HX2TodoRouter::failedReply();
    const bool served = root->doCallOrSlot(viaObject, command, &cabinet);
    const QStringList ranViaObject = root->ran + b->ran + c->ran;
    root->ran.clear();
    b->ran.clear();
    c->ran.clear();
    QJsonObject viaText = HX2TodoRouter::failedReply();
    QCOMPARE(root->doCallOrSlot(viaText, command, &cabinet, text.constData(), text.size()), served);
    QCOMPARE(viaText, viaObject);
    QCOMPARE(root->ran + b->ran + c->ran, ranViaObject);
    QStringList expected;
    if (!ran.isEmpty())
        expected << ran;
    QCOMPARE(ranViaObject, expected);
    QCOMPARE(served, !ran.isEmpty());
}

QTEST_GUILESS_MAIN(TestHx2TodoRouter)
#include "tst_hx2todorouter.moc"
