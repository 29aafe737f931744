/*
 * Checks the widgets from the outside, through the texts, pixels, signals and selections they
 * produce. Rules for titles and error texts are tables of input and expected output, run row by
 * row. Message boxes, menus and file dialogs wait for a user, so those tests first create a
 * ModalAnswerer, which answers them and records what it saw. The folder tree is tested against a
 * scratch directory made afresh for each test: FolderTree builds it, and ShownFolderTree adds a
 * visible view with helpers that turn folders into click positions.
 */
#include "bitmaps.h"
#include "errors.h"
#include "messages.h"
#include "modal_answerer.h"
#include "picturedialogs.h"
#include "qt_helpers.h"
#include "shelltreeview.h"
#include "timage.h"

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <gtest/gtest.h>

#include <functional>

namespace orvane::widgets {
namespace {

using orvane::testing::folderModelOf;
using orvane::testing::ModalAnswerer;

TEST(ApplicationTitle, FromExecutableName)
{
    // The expected titles drop the folder and everything from the file name's first dot, keep the
    // first letter as it is and put the rest in lower case: "ORVANE.EXE" gives "Orvane". The dot
    // in "my.tools" belongs to a folder and must not cut the name, while ".hidden" has nothing
    // before its dot and gives an empty title.
    const struct {
        const char* path;
        const char* title;
    } table[] = {
        {"/usr/bin/orvane", "orvane"},
        {"ORVANE.EXE", "Orvane"},
        {"./orVane.bin.old", "orvane"},
        {"/opt/my.tools/oRVANE", "orvane"},
        {"x", "x"},
        {"/opt/.hidden", ""},
    };
    for (const auto& row : table)
        EXPECT_EQ(titleFromExecutable(QString::fromUtf8(row.path)), QString::fromUtf8(row.title))
            << row.path;
}

TEST(ErrorReport, LibraryErrorsInThePlatformsWords)
{
    // What the last argument holds depends on the kind of error: the system's reason for the open
    // errors, the extension without its dot for UnknownExtension, the dimensions for BadSize. The
    // whole sentence is compared, so a change of wording has to be made here as well.
    const struct {
        Error error;
        const char* text;
    } table[] = {
        {EFOpenError(ErrorKind::CannotOpen, "/t/a.bmp", "No such file or directory"),
         "Cannot open file \"/t/a.bmp\". No such file or directory"},
        {EFOpenError(ErrorKind::CannotRead, "a.bmp", "Input/output error"),
         "Cannot read file \"a.bmp\". Input/output error"},
        {EFOpenError(ErrorKind::CannotCreate, "b.bmp", "Permission denied"),
         "Cannot create file \"b.bmp\". Permission denied"},
        {EFOpenError(ErrorKind::CannotReplace, "/t/b.bmp", "Permission denied"),
         "Cannot replace file \"/t/b.bmp\": its folder is not writable. Permission denied"},
        {EInvalidGraphic(ErrorKind::DamagedBitmap, "c.bmp", "empty file"),
         "Cannot read bitmap \"c.bmp\": empty file"},
        {EInvalidGraphic(ErrorKind::DamagedIcon, "d.ico", ""),
         "Icon image is not valid: \"d.ico\""},
        {EInvalidGraphic(ErrorKind::DamagedMetafile, "e.wmf", ""),
         "Metafile is not valid: \"e.wmf\""},
        {EInvalidGraphic(ErrorKind::UnknownExtension, "f.png", "png"),
         "Unknown picture file extension (.png)"},
        {EInvalidGraphicOperation(), "Can only modify an image if it contains a bitmap"},
        {EInvalidGraphic(ErrorKind::BadSize, "", "70000 x 1"),
         "Bitmap size 70000 x 1 is out of range"},
        {EConvertError("7 "), "'7 ' is not a valid integer value"},
    };
    for (const auto& row : table)
        EXPECT_EQ(errorMessage(row.error), QString::fromUtf8(row.text)) << row.text;
    // An exception of another type passes its own text through unchanged; no full stop is added at
    // this stage.
    EXPECT_EQ(errorMessage(std::runtime_error("plain")), QStringLiteral("plain"));
}

TEST(ErrorReport, FullStopAfterLettersDigitsAndQuestionMarks)
{
    // A full stop is expected after a letter, a digit, a question mark and a slash, but not after
    // the other closing marks listed or on an empty message. The last row ends in a letter outside
    // ASCII, two bytes in UTF-8, which must count as a letter too.
    const struct {
        const char* message;
        const char* text;
    } table[] = {
        {"Cannot open file", "Cannot open file."},
        {"size 7", "size 7."},
        {"why?", "why?."},
        {"done.", "done."},
        {"stop!", "stop!"},
        {"(.bmp)", "(.bmp)"},
        {"a-", "a-"},
        {"dir/", "dir/."},
        {"\"x.bmp\"", "\"x.bmp\""},
        {"", ""},
        {"caf\xc3\xa9", "caf\xc3\xa9."},
    };
    for (const auto& row : table)
        EXPECT_EQ(errorReportText(QString::fromUtf8(row.message)), QString::fromUtf8(row.text))
            << row.message;
}

TEST(Messages, OwnMessageAndErrorReport)
{
    setApplicationTitle(QStringLiteral("Orvane"));
    // Has to exist before the first message box opens, so that it is there to close it.
    ModalAnswerer answerer;
    ShowMessage(QStringLiteral("Hello"));
    guarded([] { throw std::runtime_error("Broken file"); });
    // A function that does not throw must report nothing. The count of three below proves it:
    // "Hello", "Broken file." and "Esc".
    guarded([] {});
    // From here on boxes are answered with Escape, which the third entry's keyClosed confirms.
    answerer.messageKey = Qt::Key_Escape;
    ShowMessage(QStringLiteral("Esc"));
    ASSERT_EQ(answerer.messages.size(), 3u);
    EXPECT_TRUE(answerer.messages[2].keyClosed);
    EXPECT_EQ(answerer.messages[0],
              (orvane::testing::SeenMessage{QStringLiteral("Orvane"), QStringLiteral("Hello"),
                                            QMessageBox::NoIcon, 1, true}));
    // The thrown text had no full stop; the report adds one and shows the critical icon, whereas a
    // plain message has neither.
    EXPECT_EQ(answerer.messages[1], (orvane::testing::SeenMessage{QStringLiteral("Orvane"),
                                                                  QStringLiteral("Broken file."),
                                                                  QMessageBox::Critical, 1, true}));
}

// A view shows its bitmap unscaled from its top-left corner and clips the rest.
TEST(TImage, PaintsBitmapUnscaledAndClipped)
{
    // Wider than the 256-pixel view and much lower, so one picture tests both the clipping on the
    // right and the bare background below.
    TBitmap bitmap = test_support::filledBitmap(300, 20);
    // The colours change with x and y, so a shifted or scaled picture would not match. Red wraps
    // to 0 at x = 256, but blue is then 128, which still tells that column from column 0.
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 300; ++x)
            bitmap.SetPixel(x, y,
                            RGB(static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y * 9),
                                static_cast<std::uint8_t>(x / 2)));
    TImage view;
    view.resize(256, 256);
    // Makes the view fill itself with the magenta set below. Blue in the bitmap stays under 150,
    // so no bitmap pixel can be taken for background.
    view.setAutoFillBackground(true);
    QPalette palette = view.palette();
    palette.setColor(QPalette::Window, Qt::magenta);
    view.setPalette(palette);
    view.Picture().Assign(bitmap);

    const QImage shot = view.grab().toImage();
    // The loop below reads one image pixel for each widget pixel. On a scaled display the grabbed
    // image would be larger, and this stops the test first.
    ASSERT_EQ(shot.size(), QSize(256, 256));
    for (int y = 0; y < 256; ++y)
        for (int x = 0; x < 256; ++x) {
            // The alpha byte is set to opaque because pixel() reports opaque colours for the
            // grabbed view. Rows from 20 on lie below the bitmap and must show the background.
            const QRgb want = y < 20 ? QRgb(0xFF000000u | bitmap.row(y)[x]) : qRgb(255, 0, 255);
            ASSERT_EQ(shot.pixel(x, y), want) << x << ", " << y;
        }
}

// Counts the paint events a widget receives.
class PaintCounter : public QObject {
public:
    // The filter sees the widget's events before the widget does. Qt drops it when the counter is
    // destroyed, so a counter can live for a single round of a loop.
    explicit PaintCounter(QWidget& widget) { widget.installEventFilter(this); }
    int paints = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        paints += event->type() == QEvent::Paint;
        // False lets the event go on to the widget, so counting does not stop the painting.
        return false;
    }
};

// Processes events until `widget` has been painted, for at most a second.
bool paintedSoon(PaintCounter& counter)
{
    // A repaint is usually just scheduled and delivered later by the event loop, which qWait runs.
    // The loop ends at the first paint, so the full second is spent only on failure.
    for (int i = 0; i < 100 && counter.paints == 0; ++i)
        QTest::qWait(10);
    return counter.paints > 0;
}

// Whatever changes a view's picture repaints the view; nobody has to ask for it.
TEST(TImage, RepaintsWhenItsPictureChanges)
{
    QTemporaryDir dir;
    const QString icon = dir.filePath(QStringLiteral("dot.ico"));
    ASSERT_TRUE(orvane::testing::writeIcon(icon, Qt::red));

    TImage view;
    view.resize(32, 32);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    // The order matters, as all changes act on the same view. The 4 by 4 bitmap has to be there
    // before pixel (1, 1) is drawn, and the icon comes last because the check after the loop looks
    // for its red.
    const struct {
        const char* name;
        std::function<void(TImage&)> change;
    } changes[] = {
        {"assigning a bitmap",
         [](TImage& v) { v.Picture().Assign(test_support::filledBitmap(4, 4, RGB(1, 2, 3))); }},
        {"drawing a pixel", [](TImage& v) { v.Picture().Bitmap().SetPixel(1, 1, RGB(4, 5, 6)); }},
        {"assigning a picture", [](TImage& v) { v.setPicture(TPicture()); }},
        {"loading a file",
         [&icon](TImage& v) { v.Picture().LoadFromFile(QFile::encodeName(icon).toStdString()); }},
    };
    for (const auto& c : changes) {
        SCOPED_TRACE(c.name);
        QTest::qWait(20);  // any paint still pending
        PaintCounter counter(view);
        QTest::qWait(20);
        // Shows that the view is idle. Without this a paint left over from the step before could
        // pass for the effect of the change.
        ASSERT_EQ(counter.paints, 0);
        c.change(view);
        EXPECT_TRUE(paintedSoon(counter));
    }
    // The loaded icon is what the view now draws.
    EXPECT_EQ(view.grab().toImage().pixel(8, 8), qRgb(255, 0, 0));
}

TEST(TImage, WrapsBitmapRowsWithoutCopying)
{
    TPicture picture;
    picture.Assign(test_support::filledBitmap(5, 3));
    const QImage image = imageOf(picture);
    EXPECT_EQ(image.format(), QImage::Format_RGB32);
    EXPECT_EQ(image.size(), QSize(5, 3));
    // Equal addresses prove that the image reads the bitmap's own memory, so the picture has to
    // outlive the image. constBits() is used because bits() may detach the image and copy the
    // data.
    EXPECT_EQ(static_cast<const void*>(image.constBits()),
              static_cast<const void*>(picture.bitmapIfAny()->words()));
    // A picture without content gives a null image, not a failure.
    EXPECT_TRUE(imageOf(TPicture()).isNull());
}

// The scratch folder holds the cases a listing must tell apart: upper and lower case, numbers of
// different length, a nested, a hidden and an empty folder, a file, and links to a folder and to a
// file.
class FolderTree : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        // mkpath creates the folders on the way as well, so "c9/inner" makes both "c9" and
        // "inner".
        for (const char* name : {"b", "A", "c10", "c9/inner", ".hidden", "empty"})
            ASSERT_TRUE(QDir(dir.path()).mkpath(QString::fromUtf8(name)));
        QFile file(dir.filePath(QStringLiteral("x.bmp")));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // The first argument is the target, the second the link to be made.
        ASSERT_TRUE(
            QFile::link(dir.filePath(QStringLiteral("b")), dir.filePath(QStringLiteral("link"))));
        ASSERT_TRUE(QFile::link(file.fileName(), dir.filePath(QStringLiteral("filelink"))));
    }

    QStringList childNames(const ShellFolderModel& model, const QModelIndex& parent)
    {
        // Lists the rows the model already has and does not fetch, so an unread folder gives an
        // empty list.
        QStringList names;
        for (int row = 0; row < model.rowCount(parent); ++row)
            names << model.data(model.index(row, 0, parent)).toString();
        return names;
    }

    // Deletes the folder and its contents when the fixture goes, so changes made by one test do
    // not reach the next.
    QTemporaryDir dir;
};

TEST_F(FolderTree, RootHomeAndFileSystem)
{
    ShellFolderModel model;
    ASSERT_EQ(model.rowCount(), 1);
    const QModelIndex root = model.rootIndex();
    EXPECT_EQ(model.data(root).toString(), QStringLiteral("Computer"));
    EXPECT_EQ(model.pathOf(root), QStringLiteral("Computer"));
    EXPECT_FALSE(model.isFileSystemFolder(root));
    ASSERT_EQ(model.rowCount(root), 2);
    // Also pins the order, home first and "/" second, on which the model's own path lookup relies.
    EXPECT_EQ(model.pathOf(model.index(0, 0, root)), QDir::homePath());
    EXPECT_EQ(model.pathOf(model.index(1, 0, root)), QStringLiteral("/"));
    EXPECT_FALSE(model.data(model.index(1, 0, root), Qt::DecorationRole).value<QIcon>().isNull());
}

TEST_F(FolderTree, ReadsSubfoldersOnceOnExpansionSortedByName)
{
    ShellFolderModel model;
    // The lookup reads the folders above the scratch folder but not the scratch folder itself.
    // That is why it still claims children below while its row count is 0.
    const QModelIndex folder = model.indexOfPath(dir.path());
    ASSERT_TRUE(folder.isValid());
    EXPECT_EQ(model.pathOf(folder), dir.path());
    EXPECT_TRUE(model.hasChildren(folder));
    EXPECT_EQ(model.rowCount(folder), 0);
    ASSERT_TRUE(model.canFetchMore(folder));
    model.fetchMore(folder);
    EXPECT_FALSE(model.canFetchMore(folder));
    // "A" before "b" shows that case is ignored, and "c9" before "c10" that digits count by value.
    // The hidden folder, the file and the link to the file are absent; the link to a folder is
    // listed.
    EXPECT_EQ(childNames(model, folder),
              (QStringList{QStringLiteral("A"), QStringLiteral("b"), QStringLiteral("c9"),
                           QStringLiteral("c10"), QStringLiteral("empty"), QStringLiteral("link")}))
        << childNames(model, folder).join(u' ').toStdString();
    EXPECT_EQ(model.pathOf(model.index(1, 0, folder)), dir.filePath(QStringLiteral("b")));

    // Row 4 is "empty" in the order checked above. Reading it turns hasChildren from true to
    // false.
    const QModelIndex empty = model.index(4, 0, folder);
    model.fetchMore(empty);
    EXPECT_FALSE(model.hasChildren(empty));

    // The disk is not watched: a folder made afterwards does not appear.
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("later")));
    // Returns at once because the folder is marked as read, so the count stays at 6.
    model.fetchMore(folder);
    EXPECT_EQ(model.rowCount(folder), 6);
    // The lookup searches the list read earlier, so it misses "later" although the folder now
    // exists on disk.
    EXPECT_FALSE(model.indexOfPath(dir.filePath(QStringLiteral("later"))).isValid());
    EXPECT_FALSE(model.indexOfPath(dir.filePath(QStringLiteral("x.bmp"))).isValid());
}

TEST_F(FolderTree, ViewStartsOnRootAndReportsPath)
{
    TShellTreeView tree;
    EXPECT_EQ(tree.Path(), QStringLiteral("Computer"));
    EXPECT_TRUE(tree.isExpanded(folderModelOf(tree)->rootIndex()));
    EXPECT_EQ(tree.indentation(), 19);
    EXPECT_FALSE(tree.rootIsDecorated());

    ASSERT_TRUE(tree.setPath(dir.filePath(QStringLiteral("c9"))));
    EXPECT_EQ(tree.Path(), dir.filePath(QStringLiteral("c9")));
    // A failed call must leave the selection as it was, which the next line checks.
    EXPECT_FALSE(tree.setPath(dir.filePath(QStringLiteral("missing"))));
    EXPECT_EQ(tree.Path(), dir.filePath(QStringLiteral("c9")));
    // The current item survives this call, so the empty result shows that Path follows the
    // selection.
    tree.clearSelection();
    EXPECT_EQ(tree.Path(), QString());
}

TEST_F(FolderTree, DoubleClickTogglesAndSelectsRightClickOnlyOpensMenu)
{
    TShellTreeView tree;
    tree.resize(300, 400);
    tree.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&tree));
    ASSERT_TRUE(tree.setPath(dir.path()));
    // setPath expands the folders above the scratch folder but not the folder itself, and its
    // children need a place on screen to be clicked.
    tree.expand(tree.currentIndex());
    QSignalSpy doubleClicks(&tree, &TShellTreeView::DblClick);

    const QModelIndex folder = folderModelOf(tree)->indexOfPath(dir.filePath(QStringLiteral("c9")));
    ASSERT_TRUE(folder.isValid());
    // Scrolling comes before the position is taken, since visualRect depends on where the view is
    // scrolled to.
    tree.scrollTo(folder);
    const QPoint at = tree.visualRect(folder).center();
    orvane::testing::doubleClick(tree.viewport(), at);
    EXPECT_EQ(doubleClicks.count(), 1);
    EXPECT_EQ(tree.Path(), dir.filePath(QStringLiteral("c9")));
    // "c9" can open because it contains "inner". The second double click, at the same point, has
    // to close it again.
    EXPECT_TRUE(tree.isExpanded(folder));
    orvane::testing::doubleClick(tree.viewport(), at);
    EXPECT_FALSE(tree.isExpanded(folder));

    const QModelIndex other = folderModelOf(tree)->indexOfPath(dir.filePath(QStringLiteral("A")));
    ASSERT_TRUE(tree.visualRect(other).isValid());
    ModalAnswerer answerer;
    // "A" is clicked while "c9" is selected, so the last check would notice a selection that
    // follows the right click.
    orvane::testing::rightClick(tree.viewport(), tree.visualRect(other).center());
    ASSERT_EQ(answerer.menus.size(), 1u);
    EXPECT_EQ(answerer.menus[0],
              (QStringList{QStringLiteral("Open in File Manager"), QStringLiteral("Copy Path")}));
    EXPECT_EQ(tree.Path(), dir.filePath(QStringLiteral("c9")));
}

// The tree always has one folder selected, and it is the one the user sees: no click or key
// clears the selection, and collapsing a folder above the selection selects that folder.
class ShownFolderTree : public FolderTree {
protected:
    // The base class must run first: it makes the folders that the helpers below look up.
    void SetUp() override
    {
        FolderTree::SetUp();
        tree.resize(300, 400);
        tree.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&tree));
        tree.setFocus();
    }

    QModelIndex indexOf(const char* name)
    {
        // An empty name stands for the scratch folder itself, as the lookup drops a trailing
        // slash. The row for the grandparent's mark uses this.
        return folderModelOf(tree)->indexOfPath(dir.filePath(QString::fromUtf8(name)));
    }
    // The centre of a folder's row, scrolled into view.
    QPoint rowAt(const QModelIndex& index)
    {
        tree.scrollTo(index);
        return tree.visualRect(index).center();
    }
    // The centre of a folder's expand/collapse mark, left of its row.
    QPoint branchAt(const QModelIndex& index)
    {
        tree.scrollTo(index);
        const QRect row = tree.visualRect(index);
        // The row's rectangle begins to the right of the indentation, so half an indentation to
        // the left, 9 of 19 pixels, lies on the mark.
        return {row.left() - tree.indentation() / 2, row.center().y()};
    }
    // A point in the empty space below the last row, the view made tall enough to have some.
    QPoint belowTheLastRow()
    {
        // Counts the rows on show by walking down from the root; the children of collapsed folders
        // are not visited.
        int rows = 0;
        for (QModelIndex i = folderModelOf(tree)->rootIndex(); i.isValid(); i = tree.indexBelow(i))
            ++rows;
        const int rowHeight = tree.visualRect(folderModelOf(tree)->rootIndex()).height();
        // The widget's height less the viewport's is what frame and scroll bars take up, so the
        // viewport ends up three rows taller than its content. With 10 rows of 20 pixels it is 260
        // high, the point lies at 240 and the last row ends at 200.
        tree.resize(tree.width(),
                    tree.height() - tree.viewport()->height() + (rows + 3) * rowHeight);
        tree.scrollToTop();
        const QPoint below(tree.viewport()->width() / 2, tree.viewport()->height() - rowHeight);
        // EXPECT and not ASSERT, because a fatal googletest check cannot be used in a function
        // that returns a value.
        EXPECT_FALSE(tree.indexAt(below).isValid());
        return below;
    }
    QStringList selectedPaths() const
    {
        // The model has one column, so a selected folder gives one entry. A list shows both an
        // empty and a multiple selection, which Path alone would not.
        QStringList paths;
        for (const QModelIndex& index : tree.selectionModel()->selectedIndexes())
            paths << folderModelOf(tree)->pathOf(index);
        return paths;
    }

    // Constructed before SetUp makes the folders. That works because the model reads a directory
    // when it is first looked up or expanded, not when the tree is created.
    TShellTreeView tree;
};

TEST_F(ShownFolderTree, NoClickOrKeyLeavesNothingSelected)
{
    const QString c9 = dir.filePath(QStringLiteral("c9"));
    const struct {
        const char* name;
        std::function<void()> act;
    } table[] = {
        {"Ctrl+click on the selected folder",
         [&] {
             QTest::mouseClick(tree.viewport(), Qt::LeftButton, Qt::ControlModifier,
                               rowAt(indexOf("c9")));
         }},
        {"Ctrl+Space on the selected folder",
         [&] { QTest::keyClick(&tree, Qt::Key_Space, Qt::ControlModifier); }},
        {"click below the last folder",
         [&] { QTest::mouseClick(tree.viewport(), Qt::LeftButton, {}, belowTheLastRow()); }},
        {"Ctrl+click below the last folder",
         [&] {
             QTest::mouseClick(tree.viewport(), Qt::LeftButton, Qt::ControlModifier,
                               belowTheLastRow());
         }},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        // Each row starts again from "c9", so the outcome of one action does not carry over to the
        // next.
        ASSERT_TRUE(tree.setPath(c9));
        row.act();
        EXPECT_EQ(selectedPaths(), QStringList{c9});
        EXPECT_EQ(tree.Path(), c9);
    }
    // A Ctrl+click on another folder moves the selection there, as a plain click does.
    QTest::mouseClick(tree.viewport(), Qt::LeftButton, Qt::ControlModifier, rowAt(indexOf("A")));
    EXPECT_EQ(selectedPaths(), QStringList{dir.filePath(QStringLiteral("A"))});
}

TEST_F(ShownFolderTree, CollapsingAFolderAboveTheSelectionSelectsIt)
{
    // Two levels below the scratch folder, so there is both a parent and a grandparent to
    // collapse.
    const QString inner = dir.filePath(QStringLiteral("c9/inner"));
    const struct {
        const char* name;
        const char* collapsed;  // relative to the scratch folder
        // Takes the index of the folder to collapse, so that one loop can serve both the mouse and
        // the direct call.
        std::function<void(const QModelIndex&)> collapse;
    } table[] = {
        {"click on the parent's mark", "c9",
         [&](const QModelIndex& index) {
             QTest::mouseClick(tree.viewport(), Qt::LeftButton, {}, branchAt(index));
         }},
        {"click on the grandparent's mark", "",
         [&](const QModelIndex& index) {
             QTest::mouseClick(tree.viewport(), Qt::LeftButton, {}, branchAt(index));
         }},
        {"the view's collapse", "c9", [&](const QModelIndex& index) { tree.collapse(index); }},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        // Also expands again whatever the row before has collapsed.
        ASSERT_TRUE(tree.setPath(inner));
        const QModelIndex folder = indexOf(row.collapsed);
        ASSERT_TRUE(tree.isExpanded(folder));
        row.collapse(folder);
        EXPECT_FALSE(tree.isExpanded(folder));
        EXPECT_EQ(selectedPaths(), QStringList{folderModelOf(tree)->pathOf(folder)});
        // The current item has to move along with the selection, as the arrow keys start from it.
        EXPECT_EQ(folderModelOf(tree)->pathOf(tree.currentIndex()),
                  folderModelOf(tree)->pathOf(folder));
    }
    // Collapsing a folder beside the selection leaves the selection alone.
    ASSERT_TRUE(tree.setPath(inner));
    // A sibling of "c9", so it is not above the selected folder.
    const QModelIndex b = indexOf("b");
    tree.expand(b);
    tree.collapse(b);
    EXPECT_EQ(selectedPaths(), QStringList{inner});
}

TEST(PictureDialogs, SettingsNameMemoryAndCancel)
{
    QTemporaryDir dir;
    const QString typed = dir.filePath(QStringLiteral("typed without extension"));
    TSavePictureDialog save;
    TOpenPictureDialog open;
    ModalAnswerer answerer;
    // One answer for each opening, in order; nullopt cancels the dialog.
    answerer.fileAnswers = {typed, std::nullopt, dir.filePath(QStringLiteral("missing.bmp"))};

    ASSERT_TRUE(save.Execute(nullptr));
    EXPECT_EQ(save.FileName(), typed);
    // Cancelling returns false and keeps the name from the opening before.
    EXPECT_FALSE(save.Execute(nullptr));
    EXPECT_EQ(save.FileName(), typed);
    ASSERT_TRUE(open.Execute(nullptr));
    // The file does not exist, yet its name is accepted. The AnyFile mode checked below is what
    // lets Qt's dialog do so.
    EXPECT_EQ(open.FileName(), dir.filePath(QStringLiteral("missing.bmp")));

    ASSERT_EQ(answerer.fileDialogs.size(), 3u);
    const auto& first = answerer.fileDialogs[0];
    EXPECT_EQ(first.acceptMode, QFileDialog::AcceptSave);
    EXPECT_EQ(first.nameFilters, QStringList{QStringLiteral("Bitmaps (*.bmp)")});
    // Qt's own dialog is a widget inside the process, which the answerer can inspect and operate.
    EXPECT_TRUE(first.options.testFlag(QFileDialog::DontUseNativeDialog));
    EXPECT_TRUE(first.options.testFlag(QFileDialog::DontConfirmOverwrite));
    // No suffix is set, in keeping with the name above coming back without an extension.
    EXPECT_EQ(first.defaultSuffix, QString());
    // The second opening starts on the name the first returned.
    EXPECT_EQ(answerer.fileDialogs[1].typedName, QStringLiteral("typed without extension"));
    EXPECT_EQ(answerer.fileDialogs[2].acceptMode, QFileDialog::AcceptOpen);
    EXPECT_EQ(answerer.fileDialogs[2].fileMode, QFileDialog::AnyFile);
    EXPECT_EQ(answerer.unexpectedFileDialogs, 0);
}

// What Qt's file dialog would keep in the user's configuration, its folder history and its
// view, lasts as long as the dialog object: the next opening gets it back, while settings left
// in the configuration folder by another program are neither taken nor changed.
TEST(PictureDialogs, MemoryLastsTheRunOnly)
{
    // The test writes here and later expects to find nothing but its own file, so the variable
    // must name a folder set aside for tests.
    const QDir config(qEnvironmentVariable("XDG_CONFIG_HOME"));
    ASSERT_TRUE(config.exists()) << config.path().toStdString();
    QTemporaryDir first;
    QTemporaryDir second;
    QTemporaryDir elsewhere;
    // The file in which Qt's file dialog keeps its settings.
    const QString planted = config.filePath(QStringLiteral("QtProject.conf"));
    // Each planted value differs from what the first opening should show: another folder, and the
    // List view where Detail is expected. Any of them turning up would reveal that the file was
    // read.
    const QByteArray plantedBytes =
        "[FileDialog]\nhistory=" + QUrl::fromLocalFile(elsewhere.path()).toEncoded() +
        "\nlastVisited=" + QUrl::fromLocalFile(elsewhere.path()).toEncoded() + "\nviewMode=List\n";
    {
        QFile out(planted);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(plantedBytes);
    }

    struct Seen {
        QFileDialog::ViewMode viewMode;
        QStringList history;
        QString directory;
    };
    // Holds copies taken while a dialog is open, one entry for each opening.
    std::vector<Seen> seen;
    TOpenPictureDialog open;
    open.setFileName(first.filePath(QStringLiteral("a.bmp")));
    ModalAnswerer answerer;
    // The first opening picks a file in another folder, which gives the second something to
    // remember; the second is cancelled.
    answerer.fileAnswers = {second.filePath(QStringLiteral("b.bmp")), std::nullopt};
    answerer.inspectFileDialog = [&seen](QFileDialog* dialog) {
        seen.push_back({dialog->viewMode(), dialog->history(), dialog->directory().path()});
        // Switches the view during the first opening, so a List view in the second can come from
        // the dialog object's memory.
        if (seen.size() == 1)
            dialog->setViewMode(QFileDialog::List);  // as the user would with its button
    };
    EXPECT_TRUE(open.Execute(nullptr));
    EXPECT_FALSE(open.Execute(nullptr));

    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].viewMode, QFileDialog::Detail);
    EXPECT_EQ(seen[0].directory, first.path());
    EXPECT_FALSE(seen[0].history.contains(elsewhere.path()))
        << seen[0].history.join(u' ').toStdString();
    EXPECT_EQ(seen[1].viewMode, QFileDialog::List);
    // The second opening starts in the folder of the file chosen in the first.
    EXPECT_EQ(seen[1].directory, second.path());
    EXPECT_TRUE(seen[1].history.contains(first.path())) << seen[1].history.join(u' ').toStdString();
    EXPECT_FALSE(seen[1].history.contains(elsewhere.path()))
        << seen[1].history.join(u' ').toStdString();

    QFile in(planted);
    ASSERT_TRUE(in.open(QIODevice::ReadOnly));
    // The planted file must be the same byte for byte.
    EXPECT_EQ(in.readAll().toStdString(), plantedBytes.toStdString());
    in.close();
    // Hidden and system entries are listed too, so a settings or lock file left under another name
    // would be noticed.
    EXPECT_EQ(
        config.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
        QStringList{QStringLiteral("QtProject.conf")});
    QFile::remove(planted);
}

TEST(PictureDialogs, PreviewShowsWhatLoadWouldRead)
{
    QTemporaryDir dir;
    const QString icon = dir.filePath(QStringLiteral("dot.ico"));
    ASSERT_TRUE(orvane::testing::writeIcon(icon, Qt::red));
    const QString notPicture = dir.filePath(QStringLiteral("note.txt"));
    // Creates an empty file; the temporary object closes it at the end of the statement.
    QFile(notPicture).open(QIODevice::WriteOnly);

    // First opening: the preview follows the file list's current file. Second opening: it
    // shows the name the dialog returned last before the list reports anything.
    std::vector<bool> shown;
    bool clearedForNonPicture = false;
    ModalAnswerer answerer;
    answerer.fileAnswers = {icon, std::nullopt};
    // Runs once for each opening, while the dialog is up.
    answerer.inspectFileDialog = [&](QFileDialog* dialog) {
        auto* preview = dialog->findChild<QLabel*>(QStringLiteral("preview"));
        ASSERT_NE(preview, nullptr);
        // Nothing has been recorded yet, so this is the first opening. The second one sends no
        // signals, and its preview can come only from the remembered name.
        if (shown.empty()) {
            // Emitted by hand, as the file list does when the user moves to another file. The text
            // file comes first and has to leave the preview empty.
            Q_EMIT dialog->currentChanged(notPicture);
            clearedForNonPicture = preview->pixmap().isNull();
            Q_EMIT dialog->currentChanged(icon);
        }
        // The null test comes first, so that no pixel is read from an empty preview.
        shown.push_back(!preview->pixmap().isNull() &&
                        preview->pixmap().toImage().pixel(8, 8) == qRgb(255, 0, 0));
    };
    TOpenPictureDialog open;
    EXPECT_TRUE(open.Execute(nullptr));
    EXPECT_FALSE(open.Execute(nullptr));
    EXPECT_EQ(shown, (std::vector<bool>{true, true}));
    EXPECT_TRUE(clearedForNonPicture);
}

}  // namespace
}  // namespace orvane::widgets
