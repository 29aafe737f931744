// Runs the widget tests headless; any Qt warning fails the test that caused it.
#include <QApplication>
#include <QByteArray>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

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

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    if (GTEST_FLAG_GET(list_tests))
        return RUN_ALL_TESTS();  // test discovery needs no display
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // Qt warns when it has no runtime folder; a private one for this run keeps it quiet.
    QTemporaryDir runtimeDir;
    if (!qEnvironmentVariableIsSet("XDG_RUNTIME_DIR") && runtimeDir.isValid()) {
        QFile::setPermissions(runtimeDir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                     QFileDevice::ExeOwner);
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtimeDir.path()));
    }
    // Nothing the tests run may read or write the user's own configuration: everything that
    // follows XDG_CONFIG_HOME (Qt's settings among it) goes to a private folder, which starts
    // empty and which the tests check stays so.
    QTemporaryDir configDir;
    if (configDir.isValid())
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(configDir.path()));
    qInstallMessageHandler(failOnWarning);
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
