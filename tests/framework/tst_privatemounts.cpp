// The private-mount helper of the suites that write system directories
// leaves nothing on the host: the directory it makes for an overlay's
// layers is gone again, whether the overlay came up or not.  /tmp is a
// tmpfs of this namespace here, so that what other processes make there
// meanwhile is not seen.
#include "privatemounts.h"

#include <QDir>
#include <QtTest>

class TestPrivateMounts : public QObject
{
    Q_OBJECT

private:
    static QStringList overlayDirs() { return QDir("/tmp").entryList({"ek-overlay-*"}, QDir::AllEntries | QDir::Hidden); }

private slots:
    void initTestCase() { QVERIFY(tmpfsOver("/tmp")); }

    void overlayLeavesNoDirectory_data()
    {
        QTest::addColumn<QString>("target");
        QTest::addColumn<bool>("mounted");
        QTest::newRow("existing directory") << "/etc" << true;
        QTest::newRow("no such directory") << "/nonexistent-ek-overlay-target" << false;
    }

    void overlayLeavesNoDirectory()
    {
        QFETCH(QString, target);
        QFETCH(bool, mounted);
        QCOMPARE(overlayOver(target), mounted);
        QCOMPARE(overlayDirs(), QStringList());
    }
};

int main(int argc, char *argv[])
{
    if (!enterPrivateMounts())
        return 77;
    QCoreApplication app(argc, argv);
    TestPrivateMounts tc;
    return QTest::qExec(&tc, argc, argv);
}

#include "tst_privatemounts.moc"
