// The main window as the desktop reaches it: a file named on the command line, files and folders
// dropped from a file manager, and the keyboard shortcuts.
#include "form_fixture.h"
#include "startup.h"

#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QUrl>
#include <QWindow>

#include <string>
#include <string_view>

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

// Where a drag can land: the window itself, each text box, the folder tree.
const char* const kDropTargets[] = {nullptr, "Edit1", "Edit2", "Edit3", "Edit4", "ShellTreeView1"};

class Desktop : public Forms {
protected:
    void batchMode() { QTest::mouseClick(control<QCheckBox>("CheckBox1"), Qt::LeftButton); }

    // Where a drag over `target` (a control's name, nullptr for a free spot of the window)
    // is, in the window's coordinates: the control's centre.
    QPoint dropPoint(const char* target) const
    {
        if (target == nullptr)
            return {5, 5};
        QWidget* control = this->control<QWidget>(target);
        return control->mapTo(form1.get(), control->rect().center());
    }

    // Drags `data` over the window at `at` (window coordinates) and drops it there, the way the
    // window system delivers a drag from another program: to the window, which hands it to the
    // control under the cursor that takes drops. Enter, move, then the drop when the move was
    // taken, a leave otherwise. Returns whether the drag was taken, and the action the source
    // would see.
    struct DropResult {
        bool enterAccepted = false;
        bool dropAccepted = false;
        Qt::DropAction action = Qt::IgnoreAction;
        std::size_t messagesWhenAnswered = 0;  // message boxes shown before the drop returned
    };
    DropResult drop(const QMimeData& data, QPoint at = {5, 5},
                    Qt::DropActions offered = Qt::CopyAction | Qt::MoveAction,
                    const ModalAnswerer* answerer = nullptr)
    {
        QWindow* window = form1->windowHandle();
        DropResult result;
        QDragEnterEvent enter(at, offered, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(window, &enter);
        result.enterAccepted = enter.isAccepted();
        QDragMoveEvent move(at, offered, &data, Qt::LeftButton, Qt::NoModifier);
        if (result.enterAccepted)
            QCoreApplication::sendEvent(window, &move);
        if (!result.enterAccepted || !move.isAccepted()) {
            QDragLeaveEvent leave;
            QCoreApplication::sendEvent(window, &leave);
            QCoreApplication::processEvents();
            return result;
        }
        QDropEvent dropEvent(at, offered, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(window, &dropEvent);
        result.dropAccepted = dropEvent.isAccepted();
        result.action = dropEvent.dropAction();
        result.messagesWhenAnswered = answerer ? answerer->messages.size() : 0;
        // What the drop leads to happens once the drop is answered, from the event loop.
        QCoreApplication::processEvents();
        return result;
    }

    // A drag of local files or folders as file managers offer it: the URLs, and the same URLs
    // as text, which a text box would insert.
    static std::unique_ptr<QMimeData> urls(const QList<QUrl>& list)
    {
        auto data = std::make_unique<QMimeData>();
        data->setUrls(list);
        QStringList lines;
        for (const QUrl& url : list)
            lines << url.toString();
        data->setText(lines.join(QLatin1Char('\n')));
        return data;
    }
    static QUrl url(const QString& path) { return QUrl::fromLocalFile(path); }

    // The texts of the four text boxes, which no drop may change.
    QStringList editTexts() const
    {
        QStringList texts;
        for (const char* name : {"Edit1", "Edit2", "Edit3", "Edit4"})
            texts << control<QLineEdit>(name)->text();
        return texts;
    }
    static QStringList startTexts()
    {
        return {QStringLiteral("30"), QStringLiteral("test_"), QStringLiteral("1"),
                QStringLiteral("30")};
    }
};

// A dropped file loads as Load loads it, wherever on the window it lands (over a text box
// too, which keeps its text), and the source is told it was copied (a move would let a file
// manager delete it).
TEST_F(Desktop, DroppedFileLoadsAsLoadDoes)
{
    writeHeightmap(file("a.bmp"), 30, 20, 5);
    writeHeightmap(file("b.bmp"), 25, 25, 6);
    const struct {
        const char* name;
        Qt::DropActions offered;
        Qt::DropAction action;
    } offers[] = {
        {"copy or move", Qt::CopyAction | Qt::MoveAction, Qt::CopyAction},
        {"move or link", Qt::MoveAction | Qt::LinkAction, Qt::LinkAction},
        {"copy only", Qt::CopyAction, Qt::CopyAction},
    };
    const char* next = "a.bmp";
    for (const char* target : kDropTargets) {
        for (const auto& offer : offers) {
            SCOPED_TRACE(std::string(target ? target : "the window") + ", " + offer.name);
            // Each drop replaces what the one before loaded.
            next = std::string_view(next) == "a.bmp" ? "b.bmp" : "a.bmp";
            ModalAnswerer answerer;
            const auto data = urls({url(file(next))});
            const DropResult result = drop(*data, dropPoint(target), offer.offered);
            EXPECT_TRUE(result.enterAccepted);
            EXPECT_TRUE(result.dropAccepted);
            EXPECT_EQ(result.action, offer.action);
            ASSERT_NE(image1()->Picture().bitmapIfAny(), nullptr);
            EXPECT_EQ(*image1()->Picture().bitmapIfAny(), *loaded(file(next)).bitmapIfAny());
            EXPECT_EQ(answerer.messages.size(), 0u);
            EXPECT_EQ(answerer.fileDialogs.size(), 0u);
            EXPECT_EQ(editTexts(), startTexts());
        }
    }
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
    const DropResult result = drop(*data, {5, 5}, Qt::CopyAction, &answerer);
    EXPECT_TRUE(result.dropAccepted);
    // The source had its answer before the report opened: it does not wait on the user.
    EXPECT_EQ(result.messagesWhenAnswered, 0u);
    ASSERT_EQ(answerer.messages.size(), 1u);
    EXPECT_EQ(answerer.messages[0],
              (SeenMessage{QStringLiteral("orvane"), expectedLoadError(file("bad.bmp")),
                           QMessageBox::Critical, 1, true}));
    EXPECT_EQ(*image1()->Picture().bitmapIfAny(), *loaded(file("good.bmp")).bitmapIfAny());
}

// A dropped folder becomes the tree's selection, its ancestors expanded, wherever on the
// window it lands and in either mode; the label keeps what the last double click showed.
TEST_F(Desktop, DroppedFolderIsSelectedInTheTree)
{
    ASSERT_TRUE(QDir(dir.path()).mkpath(QStringLiteral("maps/rock")));
    const QString folder = file("maps/rock");
    for (const bool batch : {false, true}) {
        if (batch)
            batchMode();
        for (const char* target : kDropTargets) {
            SCOPED_TRACE(std::string(batch ? "batch mode, " : "single mode, ") +
                         (target ? target : "the window"));
            tree()->setCurrentIndex(folderModelOf(*tree())->rootIndex());
            ModalAnswerer answerer;
            const auto data = urls({url(folder)});
            const DropResult result = drop(*data, dropPoint(target));
            EXPECT_TRUE(result.dropAccepted);
            EXPECT_EQ(result.action, Qt::CopyAction);
            EXPECT_EQ(tree()->Path(), folder);
            for (QModelIndex up = tree()->currentIndex().parent(); up.isValid(); up = up.parent())
                EXPECT_TRUE(tree()->isExpanded(up))
                    << folderModelOf(*tree())->pathOf(up).toStdString();
            EXPECT_EQ(control<QLabel>("Label6")->text(), QStringLiteral("Desktop"));
            EXPECT_EQ(answerer.messages.size(), 0u);
            EXPECT_EQ(editTexts(), startTexts());
        }
    }
}

// What the window does not take is refused wherever it lands, in either mode: nothing is
// loaded, no text box takes it as text, and the source is never told to move anything.
TEST_F(Desktop, OtherDropsAreRefusedEverywhere)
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
        bool refusedInSingleMode;  // false: taken there (a file while Load is on)
    } table[] = {
        {"two files", urls({url(file("a.bmp")), url(file("b.bmp"))}), Qt::CopyAction, true},
        {"a remote file", urls({QUrl(QStringLiteral("https://example.org/a.bmp"))}), Qt::CopyAction,
         true},
        {"plain text", std::move(text), Qt::CopyAction | Qt::MoveAction, true},
        {"a folder the tree does not list", urls({url(file(".hidden"))}), Qt::CopyAction, true},
        {"a file, move only", urls({url(file("a.bmp"))}), Qt::MoveAction, true},
        // Load is off in batch mode, and so are dropped files.
        {"a file", urls({url(file("a.bmp"))}), Qt::CopyAction | Qt::MoveAction, false},
    };
    const QString pathBefore = tree()->Path();
    for (const bool batch : {false, true}) {
        if (batch)
            batchMode();
        for (const auto& row : table) {
            if (!batch && !row.refusedInSingleMode)
                continue;
            for (const char* target : kDropTargets) {
                SCOPED_TRACE(std::string(batch ? "batch mode, " : "single mode, ") + row.name +
                             ", " + (target ? target : "the window"));
                ModalAnswerer answerer;
                const DropResult result = drop(*row.data, dropPoint(target), row.offered);
                EXPECT_FALSE(result.enterAccepted);
                EXPECT_FALSE(result.dropAccepted);
                EXPECT_EQ(answerer.messages.size(), 0u);
                EXPECT_EQ(editTexts(), startTexts());
            }
        }
    }
    EXPECT_TRUE(image1()->Picture().Empty());
    EXPECT_EQ(tree()->Path(), pathBefore);
    EXPECT_TRUE(QFile::exists(file("a.bmp")));
}

// A drop that arrives without a drag entering first changes nothing either, wherever it lands.
TEST_F(Desktop, DropWithoutDragIsRefused)
{
    writeHeightmap(file("a.bmp"), 8, 8, 1);
    batchMode();
    const auto data = urls({url(file("a.bmp"))});
    for (const char* target : kDropTargets) {
        SCOPED_TRACE(target ? target : "the window");
        ModalAnswerer answerer;
        QWidget* receiver = target ? control<QWidget>(target) : form1.get();
        QDropEvent dropEvent(QPointF(5, 5), Qt::CopyAction | Qt::MoveAction, data.get(),
                             Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(receiver, &dropEvent);
        QCoreApplication::processEvents();
        EXPECT_FALSE(dropEvent.isAccepted());
        EXPECT_TRUE(image1()->Picture().Empty());
        EXPECT_EQ(answerer.messages.size(), 0u);
        EXPECT_EQ(editTexts(), startTexts());
    }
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
