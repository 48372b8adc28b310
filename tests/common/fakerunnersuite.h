#ifndef FAKERUNNERSUITE_H
#define FAKERUNNERSUITE_H

#include "fakerunner.h"

#include <QObject>

#include <memory>

// Base of a suite whose every test starts with a fresh fake runner
// installed as the process seam, and ends with the real one back.
class FakeRunnerSuite : public QObject
{
    Q_OBJECT

protected:
    std::shared_ptr<FakeRunner> fake;

private slots:
    void init() { fake = FakeRunner::install(); }
    void cleanup()
    {
        FakeRunner::uninstall();
        fake.reset();
    }
};

#endif
