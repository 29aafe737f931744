// Runs the widget tests headless; any Qt warning fails the test that caused it.
#include "qt_test_environment.h"

#include <QApplication>

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    if (GTEST_FLAG_GET(list_tests))
        return RUN_ALL_TESTS();  // test discovery needs no display
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    orvane::test_support::QtTestEnvironment environment;
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
