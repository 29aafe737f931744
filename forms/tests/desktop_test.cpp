// The main window as the desktop reaches it: a file named on the command line, files and folders
// dropped from a file manager, and the keyboard shortcuts.
#include "form_fixture.h"
#include "startup.h"

#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QUrl>

namespace orvane::testing {
namespace {

// The picture loading `path` gives, read here without the window.
TPicture loaded(const QString& path)
{
    TPicture picture;
    picture.LoadFromFile(local(path));
    return picture;
}

// A heightmap named on the command line is loaded once the event loop runs, as Load loads it:
// into the input view, or, when it cannot be read, into the default error report with the view
// left empty.
TEST(StartWithFile, LoadsIntoTheViewOrReportsTheError)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    widgets::setApplicationTitle(widgets::titleFromExecutable(QStringLiteral("/usr/bin/orvane")));
    const QString good = dir.filePath(QStringLiteral("hills.bmp"));
    const QString damaged = dir.filePath(QStringLiteral("damaged.bmp"));
    // A name with a space and a non-ASCII letter: it travels as the file system spells it.
    const QString spaced = dir.filePath(QStringLiteral("rock é.bmp"));
    writeHeightmap(good, 40, 30, 3);
    writeHeightmap(spaced, 20, 10, 4);
    writeBytes(damaged, "BM this is no bitmap");
    const struct {
        const char* name;
        QString file;
        QString error;  // empty: loads
    } table[] = {
        {"heightmap", good, {}},
        {"odd name", spaced, {}},
        {"damaged file", damaged, expectedLoadError(damaged)},
        {"missing file", dir.filePath(QStringLiteral("missing.bmp")),
         expectedLoadError(dir.filePath(QStringLiteral("missing.bmp")))},
        // Relative to the working folder, reported under the full name as Load reports it.
        {"relative name", QStringLiteral("hills.bmp"), {}},
        {"relative missing name", QStringLiteral("missing.bmp"),
         expectedLoadError(dir.filePath(QStringLiteral("missing.bmp")))},
    };
    // The working folder, back as it was whatever happens below.
    struct WorkingFolder {
        QString before = QDir::currentPath();
        ~WorkingFolder() { QDir::setCurrent(before); }
    } restore;
    ASSERT_TRUE(QDir::setCurrent(dir.path()));
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        TForm1 form1;
        TForm2 form2;
        ModalAnswerer answerer;
        forms::showWindows(form1, form2, row.file);
        EXPECT_TRUE(form1.isVisible());
        auto* image1 = form1.findChild<widgets::TImage*>(QStringLiteral("Image1"));
        ASSERT_NE(image1, nullptr);
        if (row.error.isEmpty()) {
            ASSERT_TRUE(QTest::qWaitFor([&] { return !image1->Picture().Empty(); }));
            ASSERT_NE(image1->Picture().bitmapIfAny(), nullptr);
            EXPECT_EQ(*image1->Picture().bitmapIfAny(),
                      *loaded(QDir(dir.path()).absoluteFilePath(row.file)).bitmapIfAny());
            EXPECT_EQ(answerer.messages.size(), 0u);
        } else {
            ASSERT_TRUE(QTest::qWaitFor([&] { return !answerer.messages.empty(); }));
            EXPECT_EQ(answerer.messages[0], (SeenMessage{QStringLiteral("orvane"), row.error,
                                                         QMessageBox::Critical, 1, true}));
            EXPECT_TRUE(image1->Picture().Empty());
        }
        EXPECT_EQ(answerer.fileDialogs.size(), 0u);
    }
}

TEST(StartWithFile, WithoutAFileNothingIsLoaded)
{
    TForm1 form1;
    TForm2 form2;
    ModalAnswerer answerer;
    forms::showWindows(form1, form2, QString());
    QTest::qWait(50);
    EXPECT_TRUE(form1.isVisible());
    EXPECT_TRUE(form1.findChild<widgets::TImage*>(QStringLiteral("Image1"))->Picture().Empty());
    EXPECT_EQ(answerer.messages.size(), 0u);
}

class Desktop : public Forms {
protected:
    void batchMode() { QTest::mouseClick(control<QCheckBox>("CheckBox1"), Qt::LeftButton); }

    // Drags `data` over `target` at `at` and drops it there, the way Qt delivers a drag from
    // another program: enter, move, drop. Returns whether the drop was taken, and the action
    // the source would see.
    struct DropResult {
        bool enterAccepted = false;
        bool dropAccepted = false;
        Qt::DropAction action = Qt::IgnoreAction;
        std::size_t messagesWhenAnswered = 0;  // message boxes shown before the drop returned
    };
    DropResult drop(const QMimeData& data, QWidget* target = nullptr, QPoint at = {5, 5},
                    Qt::DropActions offered = Qt::CopyAction | Qt::MoveAction,
                    const ModalAnswerer* answerer = nullptr)
    {
        if (target == nullptr)
            target = form1.get();
        DropResult result;
        QDragEnterEvent enter(at, offered, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(target, &enter);
        result.enterAccepted = enter.isAccepted();
        if (!result.enterAccepted)
            return result;
        QDragMoveEvent move(at, offered, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(target, &move);
        QDropEvent dropEvent(at, offered, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(target, &dropEvent);
        result.dropAccepted = dropEvent.isAccepted();
        result.action = dropEvent.dropAction();
        result.messagesWhenAnswered = answerer ? answerer->messages.size() : 0;
        // What the drop leads to happens once the drop is answered, from the event loop.
        QCoreApplication::processEvents();
        return result;
    }

    static std::unique_ptr<QMimeData> urls(const QList<QUrl>& list)
    {
        auto data = std::make_unique<QMimeData>();
        data->setUrls(list);
        return data;
    }
    static QUrl url(const QString& path) { return QUrl::fromLocalFile(path); }
};

// A dropped file loads as Load loads it, wherever on the window it lands, and the source is
// told it was copied (a move would let a file manager delete it).
TEST_F(Desktop, DroppedFileLoadsAsLoadDoes)
{
    writeHeightmap(file("a.bmp"), 30, 20, 5);
    writeHeightmap(file("b.bmp"), 25, 25, 6);
    writeHeightmap(file("c.bmp"), 10, 12, 7);
    const struct {
        const char* name;
        const char* target;  // a control of the window, nullptr for the window itself
        const char* file;
        Qt::DropActions offered;
        Qt::DropAction action;
    } table[] = {
        {"on the window", nullptr, "a.bmp", Qt::CopyAction | Qt::MoveAction, Qt::CopyAction},
        {"on the view", "Image1", "b.bmp", Qt::MoveAction | Qt::LinkAction, Qt::LinkAction},
        {"on the scale box", "Edit1", "c.bmp", Qt::CopyAction, Qt::CopyAction},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        ModalAnswerer answerer;
        QWidget* target = row.target ? control<QWidget>(row.target) : nullptr;
        // File managers offer the URL as text too, which a line edit would insert.
        const auto data = urls({url(file(row.file))});
        data->setText(url(file(row.file)).toString());
        const DropResult result = drop(*data, target, {4, 4}, row.offered);
        EXPECT_TRUE(result.enterAccepted);
        EXPECT_TRUE(result.dropAccepted);
        EXPECT_EQ(result.action, row.action);
        ASSERT_NE(image1()->Picture().bitmapIfAny(), nullptr);
        EXPECT_EQ(*image1()->Picture().bitmapIfAny(), *loaded(file(row.file)).bitmapIfAny());
        EXPECT_EQ(answerer.messages.size(), 0u);
        EXPECT_EQ(answerer.fileDialogs.size(), 0u);
    }
    EXPECT_EQ(control<QLineEdit>("Edit1")->text(), QStringLiteral("30"));
}

TEST_F(Desktop, DroppedDamagedFileReportsAsLoadDoes)
{
    writeHeightmap(file("good.bmp"), 16, 16, 1);
    writeBytes(file("bad.bmp"), "BM not really");
    {
        const auto data = urls({url(file("good.bmp"))});
        ASSERT_TRUE(drop(*data).dropAccepted);
    }
    ModalAnswerer answerer;
    const auto data = urls({url(file("bad.bmp"))});
    const DropResult result = drop(*data, nullptr, {5, 5}, Qt::CopyAction, &answerer);
    EXPECT_TRUE(result.dropAccepted);
    // The source had its answer before the report opened: it does not wait on the user.
    EXPECT_EQ(result.messagesWhenAnswered, 0u);
    ASSERT_EQ(answerer.messages.size(), 1u);
    EXPECT_EQ(answerer.messages[0],
              (SeenMessage{QStringLiteral("orvane"), expectedLoadError(file("bad.bmp")),
                           QMessageBox::Critical, 1, true}));
    EXPECT_EQ(*image1()->Picture().bitmapIfAny(), *loaded(file("good.bmp")).bitmapIfAny());
}

// A dropped folder becomes the tree's selection, its ancestors expanded; the label keeps
// what the last double click showed.
TEST_F(Desktop, DroppedFolderIsSelectedInTheTree)
{
    ASSERT_TRUE(QDir(dir.path()).mkpath(QStringLiteral("maps/rock")));
    const QString folder = file("maps/rock");
    for (const bool batch : {false, true}) {
        SCOPED_TRACE(batch ? "batch mode" : "single mode");
        if (batch)
            batchMode();
        tree()->setCurrentIndex(folderModelOf(*tree())->rootIndex());
        ModalAnswerer answerer;
        const auto data = urls({url(folder)});
        EXPECT_TRUE(drop(*data, control<QWidget>("ShellTreeView1")).dropAccepted);
        EXPECT_EQ(tree()->Path(), folder);
        for (QModelIndex up = tree()->currentIndex().parent(); up.isValid(); up = up.parent())
            EXPECT_TRUE(tree()->isExpanded(up)) << folderModelOf(*tree())->pathOf(up).toStdString();
        EXPECT_EQ(control<QLabel>("Label6")->text(), QStringLiteral("Desktop"));
        EXPECT_EQ(answerer.messages.size(), 0u);
    }
}

// What the window does not take is refused at the door and changes nothing.
TEST_F(Desktop, OtherDropsAreIgnored)
{
    writeHeightmap(file("a.bmp"), 8, 8, 1);
    writeHeightmap(file("b.bmp"), 8, 8, 2);
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral(".hidden")));
    auto text = std::make_unique<QMimeData>();
    text->setText(file("a.bmp"));
    const struct {
        const char* name;
        std::unique_ptr<QMimeData> data;
        Qt::DropActions offered;
    } table[] = {
        {"two files", urls({url(file("a.bmp")), url(file("b.bmp"))}), Qt::CopyAction},
        {"a remote file", urls({QUrl(QStringLiteral("https://example.org/a.bmp"))}),
         Qt::CopyAction},
        {"plain text", std::move(text), Qt::CopyAction},
        {"a folder the tree does not list", urls({url(file(".hidden"))}), Qt::CopyAction},
        {"a move only", urls({url(file("a.bmp"))}), Qt::MoveAction},
    };
    const QString pathBefore = tree()->Path();
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        ModalAnswerer answerer;
        const DropResult result = drop(*row.data, nullptr, {5, 5}, row.offered);
        EXPECT_FALSE(result.enterAccepted);
        EXPECT_EQ(answerer.messages.size(), 0u);
    }
    EXPECT_TRUE(image1()->Picture().Empty());
    EXPECT_EQ(tree()->Path(), pathBefore);
    EXPECT_TRUE(QFile::exists(file("a.bmp")));
}

// With Load switched off (batch mode) a file is refused (a folder still is taken: see above).
TEST_F(Desktop, BatchModeRefusesFiles)
{
    writeHeightmap(file("a.bmp"), 8, 8, 1);
    batchMode();
    ModalAnswerer answerer;
    const auto data = urls({url(file("a.bmp"))});
    EXPECT_FALSE(drop(*data).enterAccepted);
    // Even a drop that arrives without a drag entering first changes nothing.
    QDropEvent dropEvent(QPointF(5, 5), Qt::CopyAction, data.get(), Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(form1.get(), &dropEvent);
    QCoreApplication::processEvents();
    EXPECT_TRUE(image1()->Picture().Empty());
    EXPECT_EQ(answerer.messages.size(), 0u);
}

// Ctrl+O, Ctrl+S and F1 do what Load, Save and "?" do, only while those are enabled; Ctrl+Q
// closes the main window.
TEST_F(Desktop, Shortcuts)
{
    // A key goes to the active window; offscreen, closing a dialog gives the activation back to
    // no one, so each key first activates the main window, as the window manager would.
    const auto press = [this](QWidget* target, Qt::Key key, Qt::KeyboardModifiers modifiers) {
        form1->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(form1.get()));
        QTest::keyClick(target, key, modifiers);
    };
    writeHeightmap(file("hills.bmp"), 20, 20, 9);
    {
        ModalAnswerer answerer;
        answerer.fileAnswers = {file("hills.bmp")};
        press(form1.get(), Qt::Key_O, Qt::ControlModifier);
        ASSERT_EQ(answerer.fileDialogs.size(), 1u);
        EXPECT_EQ(answerer.fileDialogs[0].acceptMode, QFileDialog::AcceptOpen);
        ASSERT_NE(image1()->Picture().bitmapIfAny(), nullptr);
        EXPECT_EQ(*image1()->Picture().bitmapIfAny(), *loaded(file("hills.bmp")).bitmapIfAny());
    }
    click("Button1");
    {
        ModalAnswerer answerer;
        answerer.fileAnswers = {file("normals.bmp")};
        press(control<QWidget>("Edit1"), Qt::Key_S, Qt::ControlModifier);
        ASSERT_EQ(answerer.fileDialogs.size(), 1u);
        EXPECT_EQ(answerer.fileDialogs[0].acceptMode, QFileDialog::AcceptSave);
        EXPECT_EQ(readBytes(file("normals.bmp")), expectedNormalMapFile(file("hills.bmp")));
    }

    // In batch mode Load and Save are off, and so are their keys, wherever the focus is.
    batchMode();
    {
        ModalAnswerer answerer;
        press(form1.get(), Qt::Key_O, Qt::ControlModifier);
        press(form1.get(), Qt::Key_S, Qt::ControlModifier);
        control<QLineEdit>("Edit3")->setFocus();
        press(control<QWidget>("Edit3"), Qt::Key_O, Qt::ControlModifier);
        press(control<QWidget>("Edit3"), Qt::Key_S, Qt::ControlModifier);
        QTest::qWait(20);
        EXPECT_EQ(answerer.fileDialogs.size(), 0u);
        EXPECT_EQ(answerer.messages.size(), 0u);
        EXPECT_EQ(control<QLineEdit>("Edit3")->text(), QStringLiteral("1"));
    }

    press(form1.get(), Qt::Key_F1, Qt::NoModifier);
    EXPECT_TRUE(form2->isVisible());
    form2->hide();
    control<QPushButton>("Button4")->setEnabled(false);
    press(form1.get(), Qt::Key_F1, Qt::NoModifier);
    EXPECT_FALSE(form2->isVisible());

    // Closing the main window is what ends the program's event loop.
    press(form1.get(), Qt::Key_Q, Qt::ControlModifier);
    EXPECT_FALSE(form1->isVisible());
}

}  // namespace
}  // namespace orvane::testing
