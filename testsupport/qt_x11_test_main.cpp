// Runs the widget tests that need a real window system: on a private Xvfb display with a window
// manager, with "Xft.dpi" set to ORVANE_TEST_XFT_DPI when that is given. Any Qt warning fails
// the test that caused it. Where the display cannot be had the tests run on the offscreen
// platform and say why (x11Unavailable()): they skip themselves when Xvfb or the window manager
// is not installed, and fail when either is there but does not work.
#include "qt_test_environment.h"
#include "x11_session.h"

#include <QApplication>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    if (GTEST_FLAG_GET(list_tests))
        return RUN_ALL_TESTS();  // test discovery needs no display
    orvane::test_support::QtTestEnvironment environment;
    // The scale comes from the display's resources alone.
    for (const char* name :
         {"QT_SCALE_FACTOR", "QT_SCREEN_SCALE_FACTORS", "QT_FONT_DPI", "QT_ENABLE_HIGHDPI_SCALING",
          "QT_SCALE_FACTOR_ROUNDING_POLICY", "QT_USE_PHYSICAL_DPI", "WAYLAND_DISPLAY"})
        qunsetenv(name);
    const int dpi = qEnvironmentVariableIntValue("ORVANE_TEST_XFT_DPI");
    const auto session = std::make_unique<orvane::test_support::X11Session>(dpi);
    if (session->display().empty()) {
        orvane::test_support::x11Unavailable() = {session->failure(), session->missingProgram()};
        qputenv("QT_QPA_PLATFORM", "offscreen");
    } else {
        qputenv("DISPLAY", session->display().c_str());
        qputenv("QT_QPA_PLATFORM", "xcb");
    }
    int result = 0;
    {
        QApplication app(argc, argv);
        result = RUN_ALL_TESTS();
    }
    return result;
}
