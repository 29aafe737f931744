// TShellTreeView: a folder-only tree of the file system under a virtual root "Computer".
#pragma once

#include <QAbstractItemModel>
#include <QIcon>
#include <QItemSelectionModel>
#include <QString>
#include <QTreeView>

#include <memory>
#include <vector>

namespace orvane::widgets {

// The model behind the tree. One top-level item, the virtual folder "Computer", whose children
// are the user's home folder and the file-system root "/"; below them the real folders. A
// folder's subfolders are read once, on first expansion (canFetchMore/fetchMore), in one pass
// over the directory: only directories (symbolic links to directories included), hidden ones
// (name starting with ".") left out, sorted by name as a person reads it (case-insensitive,
// digits by value). The disk is not watched: a folder shows what it held when first opened.
// An unread folder reports children so that it can be expanded; once read, an empty folder
// has none. A folder that cannot be read is shown empty.
class ShellFolderModel : public QAbstractItemModel {
    Q_OBJECT

public:
    // The display name, and so the Path, of the virtual root.
    static QString rootName() { return QStringLiteral("Computer"); }

    explicit ShellFolderModel(QObject* parent = nullptr);
    ~ShellFolderModel() override;

    QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    bool hasChildren(const QModelIndex& parent = {}) const override;
    bool canFetchMore(const QModelIndex& parent) const override;
    void fetchMore(const QModelIndex& parent) override;

    QModelIndex rootIndex() const;

    // The folder's full path; for "Computer" its display name.
    QString pathOf(const QModelIndex& index) const;
    // True for a real folder, false for "Computer" (which has no path on disk).
    bool isFileSystemFolder(const QModelIndex& index) const;

    // The item of an absolute folder path, reading the folders on the way as needed; under the
    // home folder when the path lies in it, else under "/". Invalid when some part of the path
    // is not a listed folder.
    QModelIndex indexOfPath(const QString& path);

private:
    struct Node;
    Node* nodeOf(const QModelIndex& index) const;
    QModelIndex indexOf(const Node* node) const;
    void fetch(Node* node, const QModelIndex& index);

    std::unique_ptr<Node> invisibleRoot_;
    QIcon folderIcon_;
};

// The view selects one folder at a time and, as the shell's folder tree does, never none
// through the mouse or the keyboard: a click or key that would deselect the selected folder
// (Ctrl+click, Ctrl+Space, a click where there is no folder) leaves it selected, and collapsing
// a folder above the selection selects that folder. The selection is thus always a folder the
// user can see.
class TShellTreeView : public QTreeView {
    Q_OBJECT

public:
    explicit TShellTreeView(QWidget* parent = nullptr);

    // The selected folder's full path; the display name "Computer" when the root is selected;
    // empty when nothing is selected (only after clearSelection() or the like).
    QString Path() const;

    // Selects the folder at `path` (an absolute path), expanding its ancestors. Returns false
    // and leaves the selection alone when the folder is not in the tree. Path is assignable; the
    // program's handlers only read it, the tests choose folders with it.
    bool setPath(const QString& path);

    // True when the folder at `path` (an absolute path) is one the tree can show, so that
    // setPath would select it.
    bool holdsFolder(const QString& path) const;

signals:
    // Any double click inside the tree, after the tree has toggled and selected the folder.
    void DblClick();

protected:
    QItemSelectionModel::SelectionFlags selectionCommand(
        const QModelIndex& index, const QEvent* event = nullptr) const override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    // The folder the user sees in place of `index`: the outermost collapsed folder above it,
    // or `index` itself when every folder above it is expanded.
    QModelIndex shownFolder(const QModelIndex& index) const;

    ShellFolderModel* model_;
};

}  // namespace orvane::widgets
