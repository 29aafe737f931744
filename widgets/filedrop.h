// Drops of one local file or folder onto a window, as a file manager sends them.
#pragma once

#include <QFileInfo>
#include <QObject>

#include <functional>

class QDropEvent;
class QWidget;

namespace orvane::widgets {

// Makes `window` take drops of exactly one local file or folder anywhere on it, and decides
// every drop over it the same way, over the controls that would take a drop of their own (a
// line edit inserts dropped text) too. A drag is taken when its data holds exactly one URL, that
// URL is a local path, and `accepts` says yes to it. The drop is always taken as a copy (or a
// link when the source offers no copy), so the source never deletes what it dragged; once it has
// been answered, `dropped` is called with the path from the event loop, so that a message box it
// opens does not hold up the source. Anything else (several items, remote URLs, plain text, a
// path refused by `accepts`) is refused wherever it is dropped: no control sees it, no message,
// no change.
class FileDropTarget : public QObject {
public:
    using Accepts = std::function<bool(const QFileInfo& path)>;
    using Dropped = std::function<void(const QFileInfo& path)>;

    // Watches `window` and every control in it that takes drops. Owned by `window`.
    FileDropTarget(QWidget* window, Accepts accepts, Dropped dropped);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // The one local path the drag carries when it is one to take; an empty info otherwise.
    QFileInfo takenPath(const QDropEvent& event) const;

    Accepts accepts_;
    Dropped dropped_;
};

}  // namespace orvane::widgets
