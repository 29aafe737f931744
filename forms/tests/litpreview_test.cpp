// The lit preview as the user reaches it from the main window: double click on the normal-map
// view or F3, Esc, conversions, dragging the light.
#include "form_fixture.h"

#include "litpreview.h"

#include <QApplication>

#include <cmath>
#include <numbers>

namespace orvane::testing {
namespace {

class LitPreviewWindow : public Forms {
protected:
    // Every top-level "Lit preview" window that is open.
    static std::vector<widgets::LitPreview*> openPreviews()
    {
        std::vector<widgets::LitPreview*> found;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->isVisible() && w->windowTitle() == QStringLiteral("Lit preview"))
                if (auto* preview = qobject_cast<widgets::LitPreview*>(w))
                    found.push_back(preview);
        return found;
    }

    // The one open preview; fails the test when there is not exactly one.
    static widgets::LitPreview* thePreview()
    {
        const auto previews = openPreviews();
        EXPECT_EQ(previews.size(), 1u);
        return previews.size() == 1 ? previews[0] : nullptr;
    }

    static QWidget* surfaceOf(widgets::LitPreview* preview)
    {
        return preview->findChild<QWidget*>(QStringLiteral("LitSurface"));
    }

    // What the picture area of the preview shows now.
    static QImage shown(widgets::LitPreview* preview)
    {
        return surfaceOf(preview)->grab().toImage();
    }

    void loadAndConvert(const char* name, int width, int height, unsigned seed)
    {
        writeHeightmap(file(name), width, height, seed);
        ModalAnswerer answerer;
        answerer.fileAnswers = {file(name)};
        click("Button2");
        click("Button1");
        ASSERT_EQ(answerer.messageTexts(), QStringList());
    }

    void doubleClickImage2() { doubleClick(image2(), QPoint(100, 100)); }
    // F3 as the user presses it: in the main window, which is then the active one.
    void pressF3()
    {
        form1->activateWindow();
        // The window system's focus window changes first, the widgets' active window after.
        ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::activeWindow() == form1.get(); }));
        QTest::keyClick(form1.get(), Qt::Key_F3);
    }
};

TEST_F(LitPreviewWindow, NothingToShowOpensNothing)
{
    doubleClickImage2();
    pressF3();
    EXPECT_TRUE(openPreviews().empty());
    // The view's own double click changed nothing in it either.
    EXPECT_TRUE(image2()->Picture().Empty());
}

TEST_F(LitPreviewWindow, OneWindowOpenedRaisedAndClosedWithEsc)
{
    loadAndConvert("hills.bmp", 64, 48, 1);
    doubleClickImage2();
    widgets::LitPreview* preview = thePreview();
    ASSERT_NE(preview, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(preview));
    EXPECT_TRUE(preview->isWindow());
    EXPECT_NE(preview->minimumSize(), preview->maximumSize());  // resizable
    // The view's own boxes are live; the filter's switches apply to heightmaps the preview
    // opens itself, not to the main window's map, and are disabled while it shows that.
    QStringList boxes, enabled;
    for (const QCheckBox* box : preview->findChildren<QCheckBox*>()) {
        boxes << box->text();
        if (box->isEnabled())
            enabled << box->text();
    }
    EXPECT_EQ(boxes,
              (QStringList{QStringLiteral("Tile 2 × 2"), QStringLiteral("Flip green (DirectX)"),
                           QStringLiteral("&Invert heights"), QStringLiteral("&Mirror red (X)")}));
    EXPECT_EQ(enabled,
              (QStringList{QStringLiteral("Tile 2 × 2"), QStringLiteral("Flip green (DirectX)")}));
    // The main window gained no control and kept its state.
    EXPECT_EQ(form1->findChildren<QCheckBox*>().size(), 1);

    // Opening again, either way, raises the same window.
    doubleClickImage2();
    EXPECT_EQ(thePreview(), preview);
    preview->hide();
    pressF3();
    EXPECT_EQ(thePreview(), preview);

    QTest::keyClick(preview, Qt::Key_Escape);
    EXPECT_TRUE(openPreviews().empty());
    // Esc reaching it through a focused check box closes it too.
    pressF3();
    ASSERT_EQ(thePreview(), preview);
    QCheckBox* tile = preview->findChild<QCheckBox*>();
    tile->setFocus();
    QTest::keyClick(tile, Qt::Key_Escape);
    EXPECT_TRUE(openPreviews().empty());
    EXPECT_TRUE(form1->isVisible());
}

// Whatever the main window converts last is what the preview shows: the same picture as a fresh
// preview of the same size gives, and a different one from before.
TEST_F(LitPreviewWindow, RedrawnAfterEveryConversion)
{
    loadAndConvert("first.bmp", 40, 40, 1);
    pressF3();
    widgets::LitPreview* preview = thePreview();
    ASSERT_NE(preview, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(preview));

    auto freshView = [&] {
        widgets::LitPreview fresh;
        fresh.setSource(&image2()->Picture());
        fresh.resize(preview->size());
        fresh.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&fresh));
        EXPECT_EQ(surfaceOf(&fresh)->size(), surfaceOf(preview)->size());
        return shown(&fresh);
    };

    const QImage before = shown(preview);
    EXPECT_EQ(before, freshView());

    // Single mode, a map of another size and content.
    loadAndConvert("second.bmp", 50, 30, 2);
    const QImage single = shown(preview);
    EXPECT_NE(single, before);
    EXPECT_EQ(single, freshView());

    // Batch mode: the last map of the series, of the same size as the one shown.
    writeHeightmap(file("test_1.bmp"), 20, 30, 3);
    writeHeightmap(file("test_2.bmp"), 50, 30, 4);
    QTest::mouseClick(control<QCheckBox>("CheckBox1"), Qt::LeftButton);
    ASSERT_TRUE(tree()->setPath(dir.path()));
    control<QLineEdit>("Edit4")->setText(QStringLiteral("2"));
    ModalAnswerer answerer;
    click("Button1");
    ASSERT_EQ(answerer.messageTexts(), QStringList());
    ASSERT_EQ(image2()->Picture().Width(), 50);
    const QImage batch = shown(preview);
    EXPECT_NE(batch, single);
    EXPECT_EQ(batch, freshView());
}

TEST_F(LitPreviewWindow, DraggingMovesTheLightAndTheBoxesChangeThePicture)
{
    loadAndConvert("hills.bmp", 64, 64, 5);
    doubleClickImage2();
    widgets::LitPreview* preview = thePreview();
    ASSERT_NE(preview, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(preview));
    QWidget* surface = surfaceOf(preview);
    const QPoint centre = surface->rect().center();

    const QImage before = shown(preview);
    // Moving without the button held does nothing.
    QTest::mouseMove(surface, centre + QPoint(0, 80));
    EXPECT_EQ(shown(preview), before);

    // Press right of the centre, drag below it: the light follows, from the right, then from
    // below.
    QTest::mousePress(surface, Qt::LeftButton, {}, centre + QPoint(100, 0));
    EXPECT_NEAR(preview->lightAzimuth(), 0, 0.02);
    const QImage fromRight = shown(preview);
    EXPECT_NE(fromRight, before);
    QTest::mouseMove(surface, centre + QPoint(0, 100));
    EXPECT_NEAR(preview->lightAzimuth(), -std::numbers::pi / 2, 0.02);
    const QImage fromBelow = shown(preview);
    EXPECT_NE(fromBelow, fromRight);
    QTest::mouseRelease(surface, Qt::LeftButton, {}, centre + QPoint(0, 100));
    QTest::mouseMove(surface, centre + QPoint(-100, 0));
    EXPECT_EQ(shown(preview), fromBelow);

    for (QCheckBox* box : preview->findChildren<QCheckBox*>()) {
        if (!box->isEnabled())
            continue;  // the filter's switches, for heightmaps the preview opens
        SCOPED_TRACE(box->text().toStdString());
        const QImage off = shown(preview);
        QTest::mouseClick(box, Qt::LeftButton);
        ASSERT_TRUE(box->isChecked());
        EXPECT_NE(shown(preview), off);
        QTest::mouseClick(box, Qt::LeftButton);
        EXPECT_EQ(shown(preview), off);
    }
}

}  // namespace
}  // namespace orvane::testing
