// The windows on a real X display with a window manager, where the frame, the stacking of the
// windows and the screen's scale are the window manager's and the X server's: what these tests
// check is read back from the X server, not from Qt. The suite runs with "Xft.dpi" at 96, 120
// and 144 (ORVANE_TEST_XFT_DPI).
#include "form_fixture.h"
#include "x11_session.h"

#include <QApplication>
#include <QMessageBox>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace orvane::testing {
namespace {

namespace x11 = test_support::x11;

class OnX11 : public Forms {
protected:
    void SetUp() override
    {
        const test_support::X11Unavailable& unavailable = test_support::x11Unavailable();
        if (unavailable.missingProgram)
            GTEST_SKIP() << "no X display with a window manager: " << unavailable.reason;
        ASSERT_TRUE(unavailable.reason.empty())
            << "no X display with a window manager: " << unavailable.reason;
        Forms::SetUp();
    }

    // The text height the display's resources give, in dots per inch.
    static int dpi()
    {
        const int set = qEnvironmentVariableIntValue("ORVANE_TEST_XFT_DPI");
        return set != 0 ? set : 96;
    }

    static std::uintptr_t id(QWidget* window)
    {
        return static_cast<std::uintptr_t>(window->winId());
    }

    // Whether the window manager has framed `window` and the frame is centred on the screen:
    // its centre at most one pixel off the screen's in either direction. (Positions are whole
    // pixels of the unscaled layout: at 120 dpi only every fourth pixel of the screen is one, so
    // the frame may land a pixel short of the exact centre.)
    static ::testing::AssertionResult centredByFrame(QWidget* window)
    {
        const std::optional<QRect> frame = x11::frameOf(id(window));
        if (!frame)
            return ::testing::AssertionFailure() << "not on the screen";
        const QRect screen = x11::screenRect();
        std::ostringstream where;
        where << "frame at " << frame->x() << "," << frame->y() << " size " << frame->width()
              << " x " << frame->height() << " on a screen of " << screen.width() << " x "
              << screen.height();
        const double ratio = window->devicePixelRatioF();
        if (frame->height() <= std::lround(window->height() * ratio))
            return ::testing::AssertionFailure() << "no frame around it: " << where.str();
        const int dx = 2 * frame->x() + frame->width() - screen.width();
        const int dy = 2 * frame->y() + frame->height() - screen.height();
        if (std::abs(dx) > 2 || std::abs(dy) > 2)
            return ::testing::AssertionFailure() << "not centred: " << where.str();
        return ::testing::AssertionSuccess();
    }

    static ::testing::AssertionResult becomesCentred(QWidget* window)
    {
        // Placed for good: nothing moves it a moment later.
        if (QTest::qWaitFor([window] { return bool(centredByFrame(window)); }, 5000))
            QTest::qWait(100);
        return centredByFrame(window);
    }
};

// Centred on the screen by the frame the window manager puts around each window, not by the
// window's own area: the main window, the About window and both kinds of message box.
TEST_F(OnX11, WindowsAreCentredByTheirFrame)
{
    EXPECT_TRUE(becomesCentred(form1.get())) << "the main window";

    click("Button4");
    EXPECT_TRUE(becomesCentred(form2.get())) << "the About window";
    form2->hide();

    writeBytes(file("bad.bmp"), "BM none");
    const struct {
        const char* name;
        std::function<void()> open;
    } boxes[] = {
        {"a message",
         [this] {
             QTest::mouseClick(control<QCheckBox>("CheckBox1"), Qt::LeftButton);
             control<QLineEdit>("Edit3")->setText(QStringLiteral("x"));
             click("Button1");
         }},
        {"an error report", [this] { form1->OpenFile(file("bad.bmp")); }},
    };
    for (const auto& box : boxes) {
        SCOPED_TRACE(box.name);
        std::optional<::testing::AssertionResult> centred;
        QString text;
        QTimer::singleShot(0, [&] {
            (void)QTest::qWaitFor(
                [] {
                    return qobject_cast<QMessageBox*>(QApplication::activeModalWidget()) != nullptr;
                },
                5000);
            auto* shown = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (shown == nullptr)
                return;
            text = shown->text();
            centred = becomesCentred(shown);
            QTest::keyClick(shown, Qt::Key_Return);
        });
        box.open();
        ASSERT_TRUE(centred.has_value()) << "no message box";
        EXPECT_FALSE(text.isEmpty());
        EXPECT_TRUE(*centred);
    }
}

// The About window is tied to the main window (WM_TRANSIENT_FOR), so the window manager keeps
// it in front of the main window even when the main window is activated.
TEST_F(OnX11, AboutWindowStaysInFrontOfTheMainWindow)
{
    click("Button4");
    ASSERT_TRUE(QTest::qWaitFor([this] { return x11::frameOf(id(form2.get())).has_value(); }));
    EXPECT_EQ(x11::transientFor(id(form2.get())), id(form1.get()));

    const auto above = [this] {
        const std::vector<std::uintptr_t> order = x11::stackingOrder();
        const auto main = std::find(order.begin(), order.end(), id(form1.get()));
        const auto about = std::find(order.begin(), order.end(), id(form2.get()));
        return main != order.end() && about != order.end() && about > main;
    };
    EXPECT_TRUE(QTest::qWaitFor(above));
    // The user picks the main window: the window manager raises it and makes it active. (A
    // request it gets while still busy with the About window's activation can go unanswered:
    // the user picks it again.)
    bool active = false;
    for (int i = 0; i < 50 && !active; ++i) {
        x11::activate(id(form1.get()));
        active = QTest::qWaitFor([this] { return x11::activeWindow() == id(form1.get()); }, 100);
    }
    EXPECT_TRUE(active);
    QTest::qWait(100);
    EXPECT_TRUE(above()) << "the main window came in front of the About window";

    // Shown again after being hidden, it is still tied to the main window.
    form2->hide();
    click("Button4");
    ASSERT_TRUE(QTest::qWaitFor([this] { return x11::frameOf(id(form2.get())).has_value(); }));
    EXPECT_EQ(x11::transientFor(id(form2.get())), id(form1.get()));
}

// At every text height the window is scaled, and each view draws its picture one picture pixel
// to one screen pixel from its top-left corner, so a larger view shows more of the picture.
TEST_F(OnX11, ViewsDrawOnePicturePixelToOneScreenPixel)
{
    const double ratio = dpi() / 96.0;
    ASSERT_DOUBLE_EQ(form1->devicePixelRatioF(), ratio);
    writeHeightmap(file("large.bmp"), 420, 410, 3);
    form1->OpenFile(file("large.bmp"));
    click("Button1");

    for (widgets::TImage* view : {image1(), image2()}) {
        SCOPED_TRACE(view->objectName().toStdString());
        const TBitmap* picture = view->Picture().bitmapIfAny();
        ASSERT_NE(picture, nullptr);
        ASSERT_EQ(picture->Width(), 420);
        // The whole pixels the view covers on the screen; where it starts is rounded, so the
        // picture's corner is looked for one pixel either way.
        const std::optional<QPoint> client = x11::originOf(id(form1.get()));
        ASSERT_TRUE(client.has_value());
        const QPointF corner =
            QPointF(*client) + QPointF(view->mapTo(form1.get(), QPoint())) * ratio;
        const int shown = static_cast<int>(std::floor(view->width() * ratio)) - 1;
        ASSERT_LT(shown, 410);
        // Load and Save lie over the views' lower corners: their pixels, and one more around
        // them for the rounding, are not the view's.
        QRegion covered;
        for (const QPushButton* button : form1->findChildren<QPushButton*>()) {
            const QRect logical(
                button->mapTo(form1.get(), QPoint()) - view->mapTo(form1.get(), QPoint()),
                button->size());
            covered += QRectF(QPointF(logical.topLeft()) * ratio, QSizeF(logical.size()) * ratio)
                           .toAlignedRect()
                           .adjusted(-2, -2, 2, 2);
        }
        const auto matches = [&](QPoint at, QString* first) {
            const QImage screen = x11::grab(QRect(at, QSize(shown, shown)));
            if (screen.isNull())
                return false;
            for (int y = 0; y < shown; ++y)
                for (int x = 0; x < shown; ++x)
                    if (!covered.contains(QPoint(x, y)) &&
                        (screen.pixel(x, y) & 0xFFFFFFu) != (picture->row(y)[x] & 0xFFFFFFu)) {
                        if (first != nullptr)
                            *first =
                                QStringLiteral(
                                    "picture pixel %1,%2 is %3 on the screen, "
                                    "%4 in the picture")
                                    .arg(x)
                                    .arg(y)
                                    .arg(screen.pixel(x, y) & 0xFFFFFFu, 6, 16, QLatin1Char('0'))
                                    .arg(picture->row(y)[x] & 0xFFFFFFu, 6, 16, QLatin1Char('0'));
                        return false;
                    }
            return true;
        };
        const auto found = [&]() -> std::optional<QPoint> {
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) {
                    const QPoint at(static_cast<int>(std::lround(corner.x())) + dx,
                                    static_cast<int>(std::lround(corner.y())) + dy);
                    if (matches(at, nullptr))
                        return at;
                }
            return std::nullopt;
        };
        std::optional<QPoint> at;
        (void)QTest::qWaitFor([&] { return (at = found()).has_value(); }, 5000);
        QString first;
        matches(corner.toPoint(), &first);
        EXPECT_TRUE(at.has_value())
            << shown << " x " << shown << " picture pixels from about " << corner.x() << ","
            << corner.y() << " are not on the screen one to one: " << first.toStdString();
    }
}

}  // namespace
}  // namespace orvane::testing
