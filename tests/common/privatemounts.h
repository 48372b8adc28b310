#ifndef PRIVATEMOUNTS_H
#define PRIVATEMOUNTS_H

#include <QString>

// For in-process tests that make the code under test write system files
// (/etc/mdadm/mdadm.conf, /etc/fstab, ...): the test process moves into a
// private mount namespace and mounts a temporary directory over the system
// directory, so the host's own files are never touched.  Call
// enterPrivateMounts() first thing in main(), before any thread exists.
bool enterPrivateMounts();
// Mounts a fresh tmpfs over `target` (an existing directory) inside the
// private namespace.
bool tmpfsOver(const QString &target);
// Mounts an overlay over the existing directory `target`: the code under
// test sees its content and may change it; every change lands in a
// temporary upper layer and the host's directory stays as it was.
bool overlayOver(const QString &target);
bool bindOver(const QString &source, const QString &target);
// Makes the whole root file system writable for this process without
// touching the host's: an overlay of "/" whose changes land in a tmpfs,
// with the other mounts (/proc, /sys, /dev, ...) carried over, becomes the
// process's root.  The test may then create top-level directories such as
// /storages and replace programs under /usr.  Mounts below /mnt are not
// carried over (its directories show, empty).  Call it after
// enterPrivateMounts(), before any thread exists; the working directory is
// kept.
bool rootOverlay();

// QTEST_MAIN in a private mount namespace with an overlay over each directory.
#define EK_TEST_MAIN_PRIVATE_MOUNTS(TestObject, ...)                             \
    int main(int argc, char *argv[])                                            \
    {                                                                           \
        if (!enterPrivateMounts())                                              \
            return 77;                                                          \
        for (const char *dir : {__VA_ARGS__}) {                                 \
            if (!overlayOver(QString::fromUtf8(dir)))                             \
                return 78;                                                      \
        }                                                                       \
        QCoreApplication app(argc, argv);                                       \
        app.setAttribute(Qt::AA_Use96Dpi, true);                                \
        TestObject tc;                                                          \
        QTEST_SET_MAIN_SOURCE_PATH                                              \
        return QTest::qExec(&tc, argc, argv);                                   \
    }

// QTEST_MAIN in a private mount namespace whose root is a private overlay
// (rootOverlay): whatever the test writes lands in a tmpfs.
#define EK_TEST_MAIN_ROOT_OVERLAY(TestObject)                                    \
    int main(int argc, char *argv[])                                            \
    {                                                                           \
        if (!enterPrivateMounts() || !rootOverlay())                            \
            return 77;                                                          \
        QCoreApplication app(argc, argv);                                       \
        TestObject tc;                                                          \
        QTEST_SET_MAIN_SOURCE_PATH                                              \
        return QTest::qExec(&tc, argc, argv);                                   \
    }

#endif
