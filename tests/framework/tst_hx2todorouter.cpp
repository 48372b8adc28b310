// Dispatch of command objects through a small router tree.
#include "hx2todorouter.h"

#include <QJsonArray>
#include <QtTest>

namespace {

// Each test router records which of its slots ran and what they saw.
class RootRouter : public HX2TodoRouter
{
    Q_OBJECT
public:
    QStringList ran;
    QJsonObject lastCommand;

private slots:
    void own(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *)
    {
        if (isHelpRequest(cmdObject))
            return;
        ran << "root.own";
        lastCommand = cmdObject;
        retObject->insert("err", 0);
    }
    void all_list(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *)
    {
        if (isHelpRequest(cmdObject)) {
            retObject->insert("comment", "列出");
            retObject->insert("params", QJsonObject());
            return;
        }
        ran << "root.all_list";
    }
    void not_a_command(int) {}
};

class ChildRouter : public HX2TodoRouter
{
    Q_OBJECT
public:
    explicit ChildRouter(const QString &tag) : tag(tag) {}
    QString tag;
    QStringList ran;
    QJsonObject lastCommand;

private slots:
    void disk_allist(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *)
    {
        if (isHelpRequest(cmdObject))
            return;
        ran << tag + ".disk_allist";
        lastCommand = cmdObject;
        retObject->insert("err", 0);
        retObject->insert("results", tag);
    }
    void dup(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *)
    {
        if (isHelpRequest(cmdObject)) {
            retObject->insert("comment", tag);
            retObject->insert("token", 1);
            return;
        }
        ran << tag + ".dup";
        retObject->insert("results", tag);  // writes no "err"
    }
    void __LS__EkSession_get(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *cabinet)
    {
        if (isHelpRequest(cmdObject))
            return;
        ran << tag + ".local";
        retObject->insert("results", cabinet ? cabinet->value("protocol") : QJsonValue());
    }
    void _internal(QJsonObject *, QJsonObject, HX2Cabinet *) { ran << tag + "._internal"; }
};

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
    void cabinetValues();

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
    QCOMPARE(all.keys(), (QStringList{"all_list", "disk_allist", "dup", "own"}));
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

void TestHx2TodoRouter::cabinetValues()
{
    HX2Cabinet cab;
    QVERIFY(cab.value("x").isUndefined());
    cab.insert("x", 1);
    cab.insert("x", "two");
    QCOMPARE(cab.value("x").toString(), QStringLiteral("two"));
}

QTEST_GUILESS_MAIN(TestHx2TodoRouter)
#include "tst_hx2todorouter.moc"
