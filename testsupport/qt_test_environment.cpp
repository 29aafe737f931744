#include "qt_test_environment.h"

#include <QByteArray>
#include <QFile>

#include <gtest/gtest.h>

namespace orvane::test_support {

namespace {

void failOnWarning(QtMsgType type, const QMessageLogContext&, const QString& message)
{
    if (type == QtDebugMsg || type == QtInfoMsg)
        return;
    // The offscreen platform plugin has no window manager: it says so whenever a window asks
    // for one (a fixed size, raising a window, a popup grabbing the keyboard). These come from
    // Qt's default platform window, never from our code.
    if (message.startsWith(QLatin1String("This plugin does not support ")))
        return;
    ADD_FAILURE() << "Qt message: " << message.toStdString();
}

}  // namespace

QtTestEnvironment::QtTestEnvironment()
{
    // Qt warns when it has no runtime folder; a private one for this run keeps it quiet.
    if (!qEnvironmentVariableIsSet("XDG_RUNTIME_DIR") && runtimeDir_.isValid()) {
        QFile::setPermissions(runtimeDir_.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                      QFileDevice::ExeOwner);
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtimeDir_.path()));
    }
    // Everything that follows XDG_CONFIG_HOME (Qt's settings among it) goes to a private folder;
    // so does a cache, the window manager's included.
    if (configDir_.isValid())
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(configDir_.path()));
    if (cacheDir_.isValid())
        qputenv("XDG_CACHE_HOME", QFile::encodeName(cacheDir_.path()));
    qInstallMessageHandler(failOnWarning);
}

}  // namespace orvane::test_support
