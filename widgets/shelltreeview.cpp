/*
 * Builds a tree of folders that is read from disk piece by piece, and shows it in a view that
 * keeps a visible folder selected. The model owns heap nodes and puts their addresses into its
 * indexes; nodes are added but not moved or removed, so an index keeps pointing at the same
 * folder. All reading goes through fetch, which the view reaches by expanding a folder and
 * indexOfPath reaches by walking down a path. The view translates between paths and indexes
 * through the model, and expands the ancestors before it selects a folder.
 */
#include "shelltreeview.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileIconProvider>
#include <QItemSelectionModel>
#include <QMenu>
#include <QMouseEvent>
#include <QStyle>
#include <QUrl>

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace orvane::widgets {

// A node owns its children and merely points back at its parent, so destroying the invisible root
// frees the whole tree.
struct ShellFolderModel::Node {
    enum class Kind { Invisible, Computer, Folder };

    Kind kind = Kind::Folder;
    QString name;
    QString path;
    // Stays null for folders read from disk; data() then hands out the one shared folder icon.
    QIcon icon;
    Node* parent = nullptr;
    // The position among the parent's children, stored so that indexOf needs no search. Appending
    // is the sole change to that list, which keeps the number right.
    int row = 0;
    // True once the list of children is final, whether it was read from disk or built by the
    // constructor.
    bool fetched = false;
    std::vector<std::unique_ptr<Node>> children;

    // The returned address survives later growth of the vector, because the vector moves the
    // owning pointers and not the nodes.
    Node* add(std::unique_ptr<Node> child)
    {
        child->parent = this;
        child->row = static_cast<int>(children.size());
        children.push_back(std::move(child));
        return children.back().get();
    }
};

namespace {

// The subfolders of `folder`, unsorted, read in one pass. Entries whose type the directory
// listing gives cost no system call; only symbolic links are followed to see what they point to.
std::vector<QByteArray> subfolderNames(const QString& folder)
{
    namespace fs = std::filesystem;
    std::vector<QByteArray> names;
    std::error_code ec;
    // A folder that cannot be opened gives the end iterator instead of an exception, so the loop
    // does not run and the result is empty.
    fs::directory_iterator it(fs::path(QFile::encodeName(folder).toStdString()),
                              fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().native();
        if (name.empty() || name.front() == '.')
            continue;
        // Kept apart from `ec`: an entry whose type cannot be found is skipped without ending the
        // whole listing.
        std::error_code typeError;
        if (it->is_directory(typeError))
            names.emplace_back(name.data(), static_cast<qsizetype>(name.size()));
    }
    return names;
}

// Orders names as a person reads them: letters without regard to case, runs of digits by their
// value ("c9" before "c10"); names equal that way fall back to plain code order.
bool naturalLess(const QString& a, const QString& b)
{
    // Two positions are needed because equal numbers can differ in length: after "a01" and "a1"
    // match, i is 3 and j is 2.
    qsizetype i = 0;
    qsizetype j = 0;
    while (i < a.size() && j < b.size()) {
        if (a[i].isDigit() && b[j].isDigit()) {
            qsizetype endA = i;
            qsizetype endB = j;
            while (endA < a.size() && a[endA].isDigit())
                ++endA;
            while (endB < b.size() && b[endB].isDigit())
                ++endB;
            // Leading zeros are skipped, but the last digit stays, so "000" is compared as "0" and
            // not as an empty run.
            qsizetype startA = i;
            qsizetype startB = j;
            while (startA + 1 < endA && a[startA] == u'0')
                ++startA;
            while (startB + 1 < endB && b[startB] == u'0')
                ++startB;
            const qsizetype lengthA = endA - startA;
            const qsizetype lengthB = endB - startB;
            // Without leading zeros the longer run is the larger number: 9 has one digit, 10 has
            // two. Nothing is converted to an integer, so long runs cannot overflow.
            if (lengthA != lengthB)
                return lengthA < lengthB;
            const int order = QStringView(a)
                                  .sliced(startA, lengthA)
                                  .compare(QStringView(b).sliced(startB, lengthB));
            if (order != 0)
                return order < 0;
            i = endA;
            j = endB;
            continue;
        }
        const QChar ca = a[i].toCaseFolded();
        const QChar cb = b[j].toCaseFolded();
        if (ca != cb)
            return ca < cb;
        ++i;
        ++j;
    }
    // One name is a prefix of the other by these rules, and the one that ended comes first: "c"
    // before "c9".
    if ((i < a.size()) != (j < b.size()))
        return j < b.size();
    // Reached by pairs such as "A" and "a" or "01" and "1". Different names thus do not tie, and
    // the sorted order does not depend on the order of the listing.
    return a < b;
}

}  // namespace

// Builds the fixed top of the tree. The order of the two children matters: indexOfPath takes child
// 0 as the home folder and child 1 as "/".
ShellFolderModel::ShellFolderModel(QObject* parent)
    : QAbstractItemModel(parent), invisibleRoot_(std::make_unique<Node>())
{
    const QFileIconProvider icons;
    folderIcon_ = icons.icon(QAbstractFileIconProvider::Folder);

    invisibleRoot_->kind = Node::Kind::Invisible;
    invisibleRoot_->fetched = true;

    auto computer = std::make_unique<Node>();
    computer->kind = Node::Kind::Computer;
    computer->name = rootName();
    computer->icon = icons.icon(QAbstractFileIconProvider::Computer);
    // Marked as read so that fetch does not try to list this node, whose path is empty.
    computer->fetched = true;
    Node* root = invisibleRoot_->add(std::move(computer));

    auto home = std::make_unique<Node>();
    home->name = QStringLiteral("Home");
    home->path = QDir::homePath();
    home->icon = QApplication::style()->standardIcon(QStyle::SP_DirHomeIcon);
    root->add(std::move(home));

    auto fileSystem = std::make_unique<Node>();
    fileSystem->name = QStringLiteral("/");
    fileSystem->path = QStringLiteral("/");
    fileSystem->icon = icons.icon(QAbstractFileIconProvider::Drive);
    root->add(std::move(fileSystem));
}

// Defined here because destroying the unique_ptr needs the complete Node, which the header merely
// declares.
ShellFolderModel::~ShellFolderModel() = default;

ShellFolderModel::Node* ShellFolderModel::nodeOf(const QModelIndex& index) const
{
    // Qt uses the invalid index for the parent of top-level items; mapping it to the invisible
    // root spares the callers a special case.
    return index.isValid() ? static_cast<Node*>(index.internalPointer()) : invisibleRoot_.get();
}

QModelIndex ShellFolderModel::indexOf(const Node* node) const
{
    if (node == invisibleRoot_.get())
        return {};
    return createIndex(node->row, 0, const_cast<Node*>(node));
}

QModelIndex ShellFolderModel::index(int row, int column, const QModelIndex& parent) const
{
    const Node* node = nodeOf(parent);
    if (column != 0 || row < 0 || row >= static_cast<int>(node->children.size()))
        return {};
    return createIndex(row, 0, node->children[static_cast<std::size_t>(row)].get());
}

QModelIndex ShellFolderModel::parent(const QModelIndex& child) const
{
    if (!child.isValid())
        return {};
    // The parent of "Computer" is the invisible root, which indexOf turns back into an invalid
    // index, as Qt expects for a top-level item.
    return indexOf(nodeOf(child)->parent);
}

int ShellFolderModel::rowCount(const QModelIndex& parent) const
{
    // By Qt's convention children hang under column 0. The invalid index has column -1 and passes.
    if (parent.column() > 0)
        return 0;
    return static_cast<int>(nodeOf(parent)->children.size());
}

int ShellFolderModel::columnCount(const QModelIndex&) const
{
    return 1;
}

QVariant ShellFolderModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid())
        return {};
    const Node* node = nodeOf(index);
    switch (role) {
        case Qt::DisplayRole:
            return node->name;
        case Qt::DecorationRole:
            return node->icon.isNull() ? folderIcon_ : node->icon;
        case Qt::ToolTipRole:
            return node->kind == Node::Kind::Folder ? node->path : QVariant();
        default:
            return {};
    }
}

Qt::ItemFlags ShellFolderModel::flags(const QModelIndex& index) const
{
    return index.isValid() ? Qt::ItemIsEnabled | Qt::ItemIsSelectable : Qt::NoItemFlags;
}

bool ShellFolderModel::hasChildren(const QModelIndex& parent) const
{
    const Node* node = nodeOf(parent);
    // Answered from memory, so drawing an expand mark does not open the directory.
    return !node->fetched || !node->children.empty();
}

bool ShellFolderModel::canFetchMore(const QModelIndex& parent) const
{
    return !nodeOf(parent)->fetched;
}

void ShellFolderModel::fetchMore(const QModelIndex& parent)
{
    fetch(nodeOf(parent), parent);
}

// `index` must be the index of `node`, since the new rows are announced under it.
void ShellFolderModel::fetch(Node* node, const QModelIndex& index)
{
    if (node->fetched)
        return;
    // Set before any signal goes out, because a view may call hasChildren or canFetchMore while
    // handling it. A folder that could not be read is marked too and is not tried again.
    node->fetched = true;

    std::vector<QString> names;
    for (const QByteArray& raw : subfolderNames(node->path))
        names.push_back(QFile::decodeName(raw));
    // Sorting comes before the nodes are made, as add fixes their row numbers.
    std::sort(names.begin(), names.end(), naturalLess);

    if (names.empty()) {
        // The view asked because hasChildren said yes; tell it there is nothing to show.
        emit dataChanged(index, index);
        return;
    }
    // "/" already ends in a slash, so "usr" becomes "/usr" and not "//usr".
    const QString prefix =
        node->path.endsWith(QLatin1Char('/')) ? node->path : node->path + QLatin1Char('/');
    // The last row is inclusive: three names announce rows 0 to 2. With no names it would be -1,
    // which is why the empty case has returned above.
    beginInsertRows(index, 0, static_cast<int>(names.size()) - 1);
    node->children.reserve(names.size());
    for (QString& name : names) {
        auto child = std::make_unique<Node>();
        // Must come before the move on the next line, which gives the name away.
        child->path = prefix + name;
        child->name = std::move(name);
        node->add(std::move(child));
    }
    endInsertRows();
}

QModelIndex ShellFolderModel::rootIndex() const
{
    return index(0, 0);
}

QString ShellFolderModel::pathOf(const QModelIndex& index) const
{
    if (!index.isValid())
        return {};
    const Node* node = nodeOf(index);
    return node->kind == Node::Kind::Computer ? node->name : node->path;
}

bool ShellFolderModel::isFileSystemFolder(const QModelIndex& index) const
{
    return index.isValid() && nodeOf(index)->kind == Node::Kind::Folder;
}

// Walks down one part at a time, fetching a folder before searching it, so a lookup can add rows
// under folders the user has not expanded.
QModelIndex ShellFolderModel::indexOfPath(const QString& path)
{
    if (!path.startsWith(QLatin1Char('/')))
        return {};
    // Removes doubled and trailing slashes and resolves "." and "..": "/usr//lib/" becomes
    // "/usr/lib".
    const QString clean = QDir::cleanPath(path);
    Node* computer = invisibleRoot_->children.front().get();
    Node* home = computer->children[0].get();
    Node* fileSystem = computer->children[1].get();

    Node* node = fileSystem;
    QString rest = clean.mid(1);
    const QString homePath = QDir::cleanPath(home->path);
    // The added slash keeps "/home/user2" from counting as part of "/home/user". A home folder of
    // "/" is left to the "/" item.
    if (homePath != QLatin1String("/") &&
        (clean == homePath || clean.startsWith(homePath + QLatin1Char('/')))) {
        node = home;
        // For the home folder itself this starts past the end and gives an empty string, so the
        // loop is skipped and the home item is the result.
        rest = clean.mid(homePath.size() + 1);
    }
    for (const QString& part : rest.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        fetch(node, indexOf(node));
        // The comparison is exact, case included, and runs over listed names, so a plain file or a
        // hidden folder is not found.
        const auto found = std::find_if(node->children.begin(), node->children.end(),
                                        [&](const auto& child) { return child->name == part; });
        if (found == node->children.end())
            return {};
        node = found->get();
    }
    return indexOf(node);
}

TShellTreeView::TShellTreeView(QWidget* parent)
    : QTreeView(parent), model_(new ShellFolderModel(this))
{
    setModel(model_);
    setHeaderHidden(true);
    setUniformRowHeights(true);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setExpandsOnDoubleClick(true);
    setIndentation(19);
    setRootIsDecorated(false);

    const QModelIndex root = model_->rootIndex();
    expand(root);
    setCurrentIndex(root);

    // A collapse can hide the selected folder; the folder that now stands for it is selected
    // instead, so that Path never names a folder the user cannot see.
    connect(this, &QTreeView::collapsed, this, [this] {
        const QModelIndexList selected = selectionModel()->selectedIndexes();
        if (selected.isEmpty())
            return;
        const QModelIndex shown = shownFolder(selected.front());
        if (shown != selected.front())
            setCurrentIndex(shown);
    });
}

QModelIndex TShellTreeView::shownFolder(const QModelIndex& index) const
{
    // The climb goes on to the top, and a later match replaces an earlier one: with "a" and "a/b"
    // both collapsed, "a/b" is noted first and "a" is returned.
    QModelIndex shown = index;
    for (QModelIndex up = index.parent(); up.isValid(); up = up.parent())
        if (!isExpanded(up))
            shown = up;
    return shown;
}

QItemSelectionModel::SelectionFlags TShellTreeView::selectionCommand(const QModelIndex& index,
                                                                     const QEvent* event) const
{
    // Qt's single selection lets Ctrl+click and Ctrl+Space deselect the selected item, and a
    // click on the empty space below the items clears it. Neither happens here: a click or key
    // where there is no folder changes nothing, and one that would deselect the selected folder
    // leaves it selected.
    if (!index.isValid())
        return QItemSelectionModel::NoUpdate;
    const QItemSelectionModel::SelectionFlags command = QTreeView::selectionCommand(index, event);
    // The base class decides first; a command that would remove the folder from the selection is
    // replaced by one that selects its row.
    if (command & (QItemSelectionModel::Deselect | QItemSelectionModel::Toggle))
        return QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows;
    return command;
}

QString TShellTreeView::Path() const
{
    // Reads the selection and not the current item, which clearSelection() leaves in place.
    const QModelIndexList selected = selectionModel()->selectedIndexes();
    return selected.isEmpty() ? QString() : model_->pathOf(selected.front());
}

bool TShellTreeView::holdsFolder(const QString& path) const
{
    // Leaves selection and expansion alone, but may read folders into the model.
    return model_->indexOfPath(path).isValid();
}

bool TShellTreeView::setPath(const QString& path)
{
    const QModelIndex index = model_->indexOfPath(path);
    if (!index.isValid())
        return false;
    for (QModelIndex up = index.parent(); up.isValid(); up = up.parent())
        expand(up);
    setCurrentIndex(index);
    scrollTo(index);
    return true;
}

void TShellTreeView::mousePressEvent(QMouseEvent* event)
{
    // A right click only opens the folder's menu; the selection stays where it was.
    if (event->button() == Qt::RightButton) {
        event->accept();
        return;
    }
    QTreeView::mousePressEvent(event);
}

void TShellTreeView::mouseDoubleClickEvent(QMouseEvent* event)
{
    // The base class runs first, so a handler of DblClick already finds the new selection in Path.
    QTreeView::mouseDoubleClickEvent(event);
    if (event->button() == Qt::LeftButton)
        emit DblClick();
}

void TShellTreeView::contextMenuEvent(QContextMenuEvent* event)
{
    // The menu belongs to the row under the pointer, which need not be the selected one.
    const QModelIndex index = indexAt(event->pos());
    if (!index.isValid())
        return;
    const QString path = model_->pathOf(index);
    const bool onDisk = model_->isFileSystemFolder(index);

    QMenu menu(this);
    QAction* open = menu.addAction(tr("Open in File Manager"));
    QAction* copy = menu.addAction(tr("Copy Path"));
    // Both entries are greyed for "Computer", whose path is just a display name.
    open->setEnabled(onDisk);
    copy->setEnabled(onDisk);
    connect(open, &QAction::triggered, this,
            [path] { QDesktopServices::openUrl(QUrl::fromLocalFile(path)); });
    connect(copy, &QAction::triggered, this, [path] { QApplication::clipboard()->setText(path); });
    // Blocks until the menu closes, which keeps the local menu and its actions alive while one is
    // triggered.
    menu.exec(event->globalPos());
}

}  // namespace orvane::widgets
