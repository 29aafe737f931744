// What every widget test program sets up before it makes its application object.
#pragma once

#include <QTemporaryDir>

namespace orvane::test_support {

// Gives the program private runtime, configuration and cache folders (nothing the tests run may
// read or write the user's own; the configuration folder starts empty and the tests check that
// it stays so), and makes any Qt warning fail the test that caused it. Lives as long as the
// application object.
class QtTestEnvironment {
public:
    QtTestEnvironment();

private:
    QTemporaryDir runtimeDir_;
    QTemporaryDir configDir_;
    QTemporaryDir cacheDir_;
};

}  // namespace orvane::test_support
