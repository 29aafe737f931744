/*
 * Drives the main and About windows with simulated clicks and keys, and checks the results a user
 * would notice: layout, files written, error reports and which windows are visible. The Forms
 * fixture builds both windows and a temporary folder anew for each test. A ModalAnswerer has to
 * exist before a click that opens a dialog, because it supplies the file names queued in
 * fileAnswers and records the dialogs and messages for later checks. Expected normal maps and some
 * expected load errors come from the fixture's helpers, which ask the library without going
 * through the windows.
 */
#include "form_fixture.h"

#include "errors.h"
#include "version.h"

#include <QApplication>
#include <QDir>
#include <QSignalSpy>

namespace orvane::testing {
namespace {

using MainWindow = Forms;

// Positions, sizes and texts of the main window's controls. Where the desktop's font needed
// more room than the layout's own width, the width here is the widened one.
TEST_F(MainWindow, LayoutAndStartState)
{
    // Geometry is x, y, width, height relative to the parent: Image1 at (2, 2) in Panel1 at (7,
    // 247) lies at (9, 249) in the window. A null text means the text is not compared, while ""
    // means it must be empty.
    const struct {
        const char* name;
        const char* parent;
        QRect geometry;
        const char* text;
    } table[] = {
        {"Label1", "TForm1", {8, 232, 71, 14}, "Heightmap:"},
        {"Label2", "TForm1", {328, 232, 75, 14}, "Normalmap:"},
        {"Label3", "TForm1", {282, 264, 33, 14}, "Scale"},
        {"Label9", "TForm1", {424, 88, 52, 14}, "Progress"},
        {"CheckBox1", "TForm1", {16, 18, 97, 17}, ""},
        {"Panel1", "TForm1", {7, 247, 262, 261}, nullptr},
        {"Image1", "Panel1", {2, 2, 256, 256}, nullptr},
        {"Panel2", "TForm1", {326, 247, 259, 259}, nullptr},
        {"Image2", "Panel2", {1, 2, 256, 256}, nullptr},
        {"Edit1", "TForm1", {280, 280, 33, 19}, "30"},
        {"Button1", "TForm1", {272, 336, 49, 73}, "Convert"},
        {"Button2", "TForm1", {12, 478, 75, 25}, "Load"},
        {"Button3", "TForm1", {507, 477, 75, 25}, "Save"},
        {"GroupBox1", "TForm1", {32, 16, 377, 201}, " More than one map "},
        {"Label4", "GroupBox1", {8, 16, 3, 13}, ""},
        {"Label5", "GroupBox1", {8, 24, 47, 14}, "Caption"},
        {"Edit2", "GroupBox1", {8, 40, 41, 19}, "test_"},
        {"Label7", "GroupBox1", {8, 64, 77, 14}, "First number"},
        {"Edit3", "GroupBox1", {8, 80, 41, 19}, "1"},
        {"Label8", "GroupBox1", {8, 104, 77, 14}, "Last number"},
        {"Edit4", "GroupBox1", {8, 120, 41, 19}, "30"},
        {"Label6", "GroupBox1", {8, 184, 50, 14}, "Desktop"},
        {"ShellTreeView1", "GroupBox1", {88, 14, 281, 163}, nullptr},
        {"Button4", "TForm1", {560, 8, 27, 25}, "?"},
        {"ProgressBar1", "TForm1", {424, 104, 161, 17}, nullptr},
    };
    for (const auto& row : table) {
        QWidget* w = control<QWidget>(row.name);
        // control() only records a failure for a missing name and still returns null, so the test
        // has to stop here before the pointer is used.
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(w->parentWidget()->objectName(), QString::fromLatin1(row.parent)) << row.name;
        EXPECT_EQ(w->geometry(), row.geometry) << row.name;
        if (row.text == nullptr)
            continue;
        const QString want = QString::fromLatin1(row.text);
        QString text;
        if (auto* label = qobject_cast<QLabel*>(w))
            text = label->text();
        else if (auto* button = qobject_cast<QAbstractButton*>(w))
            text = button->text();
        else if (auto* edit = qobject_cast<QLineEdit*>(w))
            text = edit->text();
        else if (auto* group = qobject_cast<QGroupBox*>(w))
            text = group->title();
        // A control of none of the four kinds above leaves text empty, so a row that wrongly
        // expects words from it fails here.
        EXPECT_EQ(text, want) << row.name;
        // No label or button text may be cut off by its control.
        if ((qobject_cast<QLabel*>(w) || qobject_cast<QPushButton*>(w)) && !text.isEmpty()) {
            // Measured in the control's own font, so a wider desktop font shows up here even when
            // the geometry matches.
            EXPECT_LE(w->fontMetrics().horizontalAdvance(text), w->width()) << row.name;
            EXPECT_LE(w->fontMetrics().height(), w->height()) << row.name;
        }
    }

    EXPECT_EQ(form1->windowTitle(), QStringLiteral("Orvane"));
    EXPECT_EQ(form1->size(), QSize(593, 513));
    // Equal minimum and maximum sizes mean the user cannot resize the window.
    EXPECT_EQ(form1->minimumSize(), form1->maximumSize());
    EXPECT_FALSE(form1->windowFlags() &
                 (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint));
    EXPECT_TRUE(form1->windowFlags() & Qt::WindowCloseButtonHint);
    EXPECT_EQ(form1->font().pointSize(), 8);

    EXPECT_FALSE(control<QCheckBox>("CheckBox1")->isChecked());
    EXPECT_FALSE(control<QGroupBox>("GroupBox1")->isEnabled());
    // Edit3 sits inside GroupBox1, and a Qt widget counts as disabled while its parent is.
    EXPECT_FALSE(control<QLineEdit>("Edit3")->isEnabled());
    EXPECT_TRUE(control<QPushButton>("Button2")->isEnabled());
    EXPECT_TRUE(control<QPushButton>("Button3")->isEnabled());
    auto* progress = control<QProgressBar>("ProgressBar1");
    EXPECT_EQ(progress->minimum(), 0);
    EXPECT_EQ(progress->maximum(), 100);
    EXPECT_EQ(progress->value(), 0);
    EXPECT_EQ(tree()->Path(), QStringLiteral("Computer"));
    EXPECT_TRUE(image1()->Picture().Empty());
    EXPECT_TRUE(image2()->Picture().Empty());
    EXPECT_FALSE(form2->isVisible());
}

TEST_F(MainWindow, TabOrder)
{
    // The edits and the tree inside GroupBox1 are listed although the group starts disabled: the
    // walk below looks at the focus policy, not at whether a control is enabled.
    const QStringList want{QStringLiteral("Edit1"),     QStringLiteral("Button1"),
                           QStringLiteral("Button2"),   QStringLiteral("Button3"),
                           QStringLiteral("Edit2"),     QStringLiteral("ShellTreeView1"),
                           QStringLiteral("Edit3"),     QStringLiteral("Edit4"),
                           QStringLiteral("CheckBox1"), QStringLiteral("Button4")};
    QStringList chain;
    QWidget* w = control<QWidget>("Edit1");
    // The focus chain is a ring that also holds widgets Tab does not stop at, hence the filter.
    // Edit1 is collected first and reaching it again ends the walk; the limit of 40 names stops a
    // chain that keeps yielding names without coming back to it.
    do {
        if (w->focusPolicy() & Qt::TabFocus)
            chain << w->objectName();
        w = w->nextInFocusChain();
    } while (w != control<QWidget>("Edit1") && chain.size() < 40);
    EXPECT_EQ(chain, want);
}

// A focused button answers Enter, on the main keyboard or the keypad, as a click, in both
// windows.
TEST_F(MainWindow, FocusedButtonAnswersEnter)
{
    std::vector<QPushButton*> buttons;
    for (QWidget* window : {static_cast<QWidget*>(form1.get()), static_cast<QWidget*>(form2.get())})
        for (QPushButton* button : window->findChildren<QPushButton*>())
            buttons.push_back(button);
    // Four buttons in the main window and one in the About window. The exact count keeps the loop
    // below from passing with buttons left out.
    ASSERT_EQ(buttons.size(), 5u);
    for (QPushButton* button : buttons) {
        for (const Qt::KeyboardModifier keypad : {Qt::NoModifier, Qt::KeypadModifier}) {
            SCOPED_TRACE(button->window()->objectName().toStdString() + "." +
                         button->objectName().toStdString() +
                         (keypad ? ", keypad Enter" : ", Return"));
            ModalAnswerer answerer;  // Load and Save open their dialog: cancelled
            // The About window is not shown at start, and its own button hides it again after the
            // first key, so the window is shown before each press.
            button->window()->show();
            button->setFocus();
            ASSERT_EQ(button->window()->focusWidget(), button);
            // Created after showing and focusing, so it counts just the click caused by the key.
            QSignalSpy clicks(button, &QAbstractButton::clicked);
            // To the window's focus widget, as the window system sends a key.
            QTest::keyClick(button, keypad ? Qt::Key_Enter : Qt::Key_Return, keypad);
            EXPECT_EQ(clicks.count(), 1);
            // No picture is loaded here, so Convert must stay silent as well.
            EXPECT_EQ(answerer.messages.size(), 0u);
        }
    }
}

TEST_F(MainWindow, LoadConvertSave)
{
    // Larger than the view: the whole normal map is saved, the view shows its corner.
    writeHeightmap(file("hills.bmp"), 300, 270, 1);
    ModalAnswerer answerer;
    // Answers are used in the order the dialogs open: Load takes hills.bmp, the first Save
    // normals.bmp, the second Save typed. Convert opens no dialog and takes none.
    answerer.fileAnswers = {file("hills.bmp"), file("normals.bmp"), file("typed")};
    click("Button2");
    click("Button1");
    click("Button3");
    click("Button3");  // the name typed without extension is used as it is
    EXPECT_EQ(answerer.messageTexts(), QStringList());
    const auto want = expectedNormalMapFile(file("hills.bmp"));
    EXPECT_EQ(readBytes(file("normals.bmp")), want);
    EXPECT_EQ(readBytes(file("typed")), want);
    EXPECT_FALSE(QFile::exists(file("typed.bmp")));
    // The picture keeps its full width of 300 although the Image2 control is 256 wide.
    EXPECT_EQ(image2()->Picture().Width(), 300);
}

// Nothing is kept between runs: however the dialogs are answered, the configuration folder (a
// private one, empty at the start, while the tests run) stays empty.
TEST_F(MainWindow, LoadAndSaveLeaveTheConfigurationFolderEmpty)
{
    const QDir config(qEnvironmentVariable("XDG_CONFIG_HOME"));
    const auto entries = [&config] {
        // Hidden and system entries are asked for explicitly, since a settings file or folder
        // starting with a dot would otherwise go unnoticed.
        return config.entryList(QDir::AllEntries | QDir::Hidden | QDir::System |
                                QDir::NoDotAndDotDot);
    };
    // A missing folder would also list as empty and make the checks below pass without proving
    // anything.
    ASSERT_TRUE(config.exists()) << config.path().toStdString();
    ASSERT_EQ(entries(), QStringList());
    writeHeightmap(file("h.bmp"), 8, 8, 1);
    ModalAnswerer answerer;
    // The first Load and Save get names, the second pair is cancelled. With Convert opening no
    // dialog, the five clicks give four dialogs.
    answerer.fileAnswers = {file("h.bmp"), file("n.bmp"), std::nullopt, std::nullopt};
    click("Button2");
    click("Button1");
    click("Button3");
    click("Button2");
    click("Button3");
    EXPECT_EQ(answerer.fileDialogs.size(), 4u);
    EXPECT_EQ(answerer.messages.size(), 0u);
    // Shows that the first Save really wrote its file, so the empty configuration folder is not
    // just the result of nothing having happened.
    EXPECT_TRUE(QFile::exists(file("n.bmp")));
    EXPECT_EQ(entries(), QStringList());
}

TEST_F(MainWindow, BatchSwitchTogglesLoadSaveAndGroup)
{
    auto* group = control<QGroupBox>("GroupBox1");
    auto* load = control<QPushButton>("Button2");
    auto* save = control<QPushButton>("Button3");
    // The first click must flip all three states and the second must bring the start state back,
    // so both directions of the switch are covered.
    QTest::mouseClick(control<QCheckBox>("CheckBox1"), Qt::LeftButton);
    EXPECT_TRUE(group->isEnabled());
    EXPECT_FALSE(load->isEnabled());
    EXPECT_FALSE(save->isEnabled());
    QTest::mouseClick(control<QCheckBox>("CheckBox1"), Qt::LeftButton);
    EXPECT_FALSE(group->isEnabled());
    EXPECT_TRUE(load->isEnabled());
    EXPECT_TRUE(save->isEnabled());
}

// Adds an icon file to the folder and a way to load it. An icon suits these tests because its data
// can be compared before and after, and because Convert refuses it.
class IconFixture : public Forms {
protected:
    void SetUp() override
    {
        // Must come first: file() builds its names from the temporary folder, which the base class
        // checks here.
        Forms::SetUp();
        ASSERT_TRUE(writeIcon(file("icon.ico"), Qt::blue));
    }

    // Loads the icon through the dialog, as a user would.
    void loadIcon()
    {
        // Lives just for this call, so tests create their own answerer after loadIcon() has
        // returned.
        ModalAnswerer answerer;
        answerer.fileAnswers = {file("icon.ico")};
        click("Button2");
        ASSERT_TRUE(image1()->Picture().icon() != nullptr);
        ASSERT_EQ(answerer.messages.size(), 0u);
    }
};

TEST_F(IconFixture, CancellingEitherDialogChangesNothing)
{
    loadIcon();
    const auto before = image1()->Picture().icon()->data;
    ModalAnswerer answerer;
    answerer.fileAnswers = {std::nullopt, std::nullopt};
    click("Button2");
    click("Button3");
    // Save opens its dialog even though the output view is empty, so both answers are used.
    EXPECT_EQ(answerer.fileDialogs.size(), 2u);
    EXPECT_EQ(answerer.messages.size(), 0u);
    ASSERT_TRUE(image1()->Picture().icon() != nullptr);
    EXPECT_EQ(image1()->Picture().icon()->data, before);
    EXPECT_TRUE(image2()->Picture().Empty());
    // The folder holds nothing but the icon, so the cancelled Save left no file behind.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{QStringLiteral("icon.ico")});
}

TEST_F(MainWindow, ConvertAndSaveWithNothingLoadedDoNothing)
{
    ModalAnswerer answerer;
    // Save gets a valid name here, not a cancel, so the missing file at the end is due to there
    // being no picture to write.
    answerer.fileAnswers = {file("out.bmp")};
    click("Button1");
    EXPECT_TRUE(image2()->Picture().Empty());
    click("Button3");
    EXPECT_EQ(answerer.fileDialogs.size(), 1u);
    EXPECT_EQ(answerer.messages.size(), 0u);
    EXPECT_FALSE(QFile::exists(file("out.bmp")));
}

// Every failure reaches the error report, titled with the program's name, and the program
// carries on: the input view keeps its picture and the next load works.
TEST_F(IconFixture, ErrorsReachTheErrorReport)
{
    writeBytes(file("bad.bmp"), "this is no bitmap");
    writeBytes(file("photo.png"), "whatever");
    // For the damaged and the missing file the wording is taken from the library itself; the other
    // two texts are spelled out. If such a file did load, expectedLoadError() would return a
    // placeholder that does not match a real report.
    const struct {
        const char* name;
        const char* load;  // file to answer the open dialog with; nullptr: click Convert
        QString text;
    } table[] = {
        {"damaged bitmap", "bad.bmp", expectedLoadError(file("bad.bmp"))},
        {"unknown extension", "photo.png", QStringLiteral("Unknown picture file extension (.png)")},
        {"missing file", "missing.bmp", expectedLoadError(file("missing.bmp"))},
        {"converting an icon", nullptr,
         QStringLiteral("Can only modify an image if it contains a bitmap.")},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        // Reloading the icon for every row gives each the same start and also proves that loading
        // still works after the error of the row before.
        loadIcon();
        const auto before = image1()->Picture().icon()->data;
        ModalAnswerer answerer;
        if (row.load != nullptr) {
            answerer.fileAnswers = {file(row.load)};
            click("Button2");
        } else {
            click("Button1");
        }
        // Has to hold before messages[0] is read below.
        ASSERT_EQ(answerer.messages.size(), 1u);
        // The report's title is "orvane", taken from the executable path given in SetUp(), whereas
        // the main window's caption is "Orvane".
        EXPECT_EQ(answerer.messages[0], (SeenMessage{QStringLiteral("orvane"), row.text,
                                                     QMessageBox::Critical, 1, true}));
        ASSERT_TRUE(image1()->Picture().icon() != nullptr);
        EXPECT_EQ(image1()->Picture().icon()->data, before);
        EXPECT_TRUE(image2()->Picture().Empty());
    }
    EXPECT_TRUE(form1->isVisible());
}

// A plain Windows metafile gives no size, yet it is no bitmap either: Convert reports that.
TEST_F(MainWindow, ConvertingAMetafileWithoutSizeIsReported)
{
    // The explicit length of 4 is needed because the literal contains zero bytes, at the first of
    // which a plain conversion would stop. With the 14 zeros the file is 18 bytes long.
    writeBytes(file("plain.wmf"), std::string("\x01\x00\x09\x00", 4) + std::string(14, '\0'));
    ModalAnswerer answerer;
    answerer.fileAnswers = {file("plain.wmf")};
    click("Button2");
    ASSERT_EQ(answerer.messages.size(), 0u);
    ASSERT_FALSE(image1()->Picture().Empty());
    // A width of 0 with a picture that is not empty is the point of this test: if Convert took
    // zero width to mean nothing loaded, it would do nothing and report nothing.
    ASSERT_EQ(image1()->Picture().Width(), 0);
    click("Button1");
    ASSERT_EQ(answerer.messages.size(), 1u);
    EXPECT_EQ(answerer.messages[0],
              (SeenMessage{QStringLiteral("orvane"),
                           QStringLiteral("Can only modify an image if it contains a bitmap."),
                           QMessageBox::Critical, 1, true}));
    EXPECT_TRUE(image2()->Picture().Empty());
}

TEST_F(MainWindow, DoubleClickShowsFolderInLabel)
{
    auto* label = control<QLabel>("Label6");
    // The tree is inside GroupBox1, which must be enabled first because disabled widgets ignore
    // the mouse.
    QTest::mouseClick(control<QCheckBox>("CheckBox1"), Qt::LeftButton);
    ASSERT_TRUE(tree()->setPath(dir.path()));
    // Item views take mouse input on their viewport, and visualRect() is in the viewport's
    // coordinates.
    doubleClick(tree()->viewport(), tree()->visualRect(tree()->currentIndex()).center());
    EXPECT_EQ(label->text(), dir.path());
    // The label starts 50 pixels wide for "Desktop", so it has to grow for a longer path to be
    // readable.
    EXPECT_GE(label->width(), label->fontMetrics().horizontalAdvance(dir.path()));

    const QModelIndex root = folderModelOf(*tree())->rootIndex();
    // Going to the temporary folder may have scrolled the root out of sight, where a click would
    // miss it.
    tree()->scrollTo(root);
    doubleClick(tree()->viewport(), tree()->visualRect(root).center());
    EXPECT_EQ(label->text(), QStringLiteral("Computer"));
}

TEST_F(MainWindow, AboutWindowIsOneAndHides)
{
    EXPECT_EQ(form2->windowTitle(), QStringLiteral("About"));
    EXPECT_EQ(form2->size(), QSize(213, 97));
    EXPECT_EQ(form2->minimumSize(), form2->maximumSize());
    EXPECT_EQ(form2->findChild<QLabel*>(QStringLiteral("Label1"))->text(),
              QStringLiteral("Orvane RC " ORVANE_VERSION));
    EXPECT_TRUE(form2->findChild<QLabel*>(QStringLiteral("Label3"))
                    ->text()
                    .startsWith(QStringLiteral("-> ")));
    for (const QLabel* label : form2->findChildren<QLabel*>()) {
        EXPECT_LE(label->fontMetrics().horizontalAdvance(label->text()), label->width())
            << label->objectName().toStdString();
        EXPECT_LE(label->fontMetrics().height(), label->height())
            << label->objectName().toStdString();
    }

    // The second click comes while the window is already open and must not create another.
    click("Button4");
    click("Button4");
    int aboutWindows = 0;
    // Hidden top-level windows are listed too, so a second About window would be counted even if
    // it were not showing. Each match adds 1.
    for (const QWidget* w : QApplication::topLevelWidgets())
        aboutWindows += qobject_cast<const TForm2*>(w) != nullptr;
    EXPECT_EQ(aboutWindows, 1);
    EXPECT_TRUE(form2->isVisible());

    // Looked up in form2, because control() searches the main window, which has a Button1 of its
    // own.
    QTest::mouseClick(form2->findChild<QPushButton*>(QStringLiteral("Button1")), Qt::LeftButton);
    EXPECT_FALSE(form2->isVisible());

    // Its title bar's close button hides it and never ends the program, even when it is the
    // only window left.
    click("Button4");
    // Leaves the About window as the only visible one, the case in which closing it could end the
    // program.
    form1->hide();
    // Qt emits this signal when the last visible window closes, and by default quits the
    // application then, so a count of 0 shows the program would go on.
    QSignalSpy lastClosed(qApp, &QGuiApplication::lastWindowClosed);
    EXPECT_TRUE(form2->close());
    EXPECT_FALSE(form2->isVisible());
    EXPECT_EQ(lastClosed.count(), 0);
}

}  // namespace
}  // namespace orvane::testing
