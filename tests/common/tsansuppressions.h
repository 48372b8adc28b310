#ifndef TSANSUPPRESSIONS_H
#define TSANSUPPRESSIONS_H

// Include once, in the one source file of a test suite that runs under
// ThreadSanitizer.
#if defined(__SANITIZE_THREAD__)
// QtTest's watchdog thread ends through Qt's own futex-based wait, which
// ThreadSanitizer cannot see (Qt is not instrumented), so the deletion of the
// watchdog and of its wait condition at exit is reported as a race.  Nothing
// of ours is involved: the suppressions name only QtTest's own calls and
// that destructor.  The watchdog's thread function has no symbol in
// Debian's libQt5Test (the report shows "<null> (libQt5Test.so.5+...)"), so
// no function of it can be named, and naming QTest::qRun, the other side,
// would hide every race a test's main thread takes part in.
// called_from_lib only stops ThreadSanitizer from intercepting the calls
// QtTest itself makes; every access of ours is still checked.  Qt's date parsing calls tzset() on several threads
// (RAID workers read mdadm's times too); glibc keeps its time-zone state
// under a lock of its own that ThreadSanitizer does not see.  A test's data
// row is freed by QMetaType::destroy inside Qt, after Qt's own atomic
// reference-count release, which ThreadSanitizer cannot see either; a tool
// thread that let go of a shared copy of the same string or list a moment
// earlier is then reported against that free.
extern "C" const char *__tsan_default_suppressions()
{
    return "called_from_lib:libQt5Test.so\n"
           "race:QWaitCondition::~QWaitCondition\n"
           "race:tzset_internal\n"
           "race:QMetaType::destroy\n";
}
#endif

#endif
