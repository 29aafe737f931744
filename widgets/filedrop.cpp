#include "filedrop.h"

#include <QDropEvent>
#include <QMimeData>
#include <QUrl>
#include <QWidget>

namespace orvane::widgets {

namespace {

// Copy when the source allows it, a link otherwise: a drop that the source sees as a move
// would let a file manager delete the file it just gave us.
Qt::DropAction harmlessAction(Qt::DropActions possible)
{
    if (possible & Qt::CopyAction)
        return Qt::CopyAction;
    if (possible & Qt::LinkAction)
        return Qt::LinkAction;
    return Qt::IgnoreAction;
}

}  // namespace

FileDropTarget::FileDropTarget(QWidget* window, Accepts accepts, Dropped dropped)
    : QObject(window), accepts_(std::move(accepts)), dropped_(std::move(dropped))
{
    window->setAcceptDrops(true);
    window->installEventFilter(this);
    // A control that takes drops itself gets the drag before its window does.
    for (QWidget* control : window->findChildren<QWidget*>())
        if (control->acceptDrops())
            control->installEventFilter(this);
}

QFileInfo FileDropTarget::takenPath(const QDropEvent& event) const
{
    const QMimeData* data = event.mimeData();
    if (data == nullptr || !data->hasUrls() ||
        harmlessAction(event.possibleActions()) == Qt::IgnoreAction)
        return {};
    const QList<QUrl> urls = data->urls();
    if (urls.size() != 1 || !urls.front().isLocalFile())
        return {};
    const QFileInfo path(urls.front().toLocalFile());
    if (path.filePath().isEmpty() || !accepts_(path))
        return {};
    return path;
}

bool FileDropTarget::eventFilter(QObject* watched, QEvent* event)
{
    switch (event->type()) {
        case QEvent::DragEnter:
        case QEvent::DragMove:
        case QEvent::Drop: {
            auto* drop = static_cast<QDropEvent*>(event);
            const QFileInfo path = takenPath(*drop);
            if (path.filePath().isEmpty()) {
                // Refused here, for the window and every control alike: a text box left to
                // itself would insert the dragged text and answer the source with a move.
                drop->setDropAction(Qt::IgnoreAction);
                drop->ignore();
                return true;
            }
            drop->setDropAction(harmlessAction(drop->possibleActions()));
            drop->accept();
            // Once the drop is over: the source waits for its answer, and whatever the drop
            // leads to (an error report is modal) must not keep it waiting.
            if (event->type() == QEvent::Drop)
                QMetaObject::invokeMethod(
                    this, [this, path] { dropped_(path); }, Qt::QueuedConnection);
            return true;
        }
        default:
            return QObject::eventFilter(watched, event);
    }
}

}  // namespace orvane::widgets
