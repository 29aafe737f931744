#include "window.h"

#include <QApplication>
#include <QEvent>
#include <QMargins>
#include <QScreen>
#include <QWidget>
#include <QWindow>

namespace orvane::widgets {

namespace {

// The space the frame adds around a window's own area on each side; none while the window
// manager has not framed it (or never does).
QMargins frameMargins(const QWidget& window)
{
    const QRect own = window.geometry();
    const QRect frame = window.frameGeometry();
    return {own.left() - frame.left(), own.top() - frame.top(), frame.right() - own.right(),
            frame.bottom() - own.bottom()};
}

// Whether `margins` are a frame the window manager has drawn: some space on top for a title bar,
// none negative. (While it reparents a window, the frame Qt reports can be a passing state
// without it.)
bool isFrame(const QMargins& margins)
{
    return margins.top() > 0 && margins.left() >= 0 && margins.right() >= 0 &&
           margins.bottom() >= 0;
}

// The frame that a window not yet framed will get: the one around another window of the
// program's, which the same window manager drew.
QMargins expectedFrameMargins(const QWidget& window)
{
    for (const QWidget* other : QApplication::topLevelWidgets()) {
        if (other == &window || !other->isVisible())
            continue;
        const QMargins margins = frameMargins(*other);
        if (isFrame(margins))
            return margins;
    }
    return {};
}

// Moves `window` so that a frame of `margins` around it is centred on the primary screen.
void placeCentred(QWidget& window, const QMargins& margins)
{
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (screen == nullptr)
        return;
    const QRect area = screen->availableGeometry();
    const QSize frame = window.size().grownBy(margins);
    const QPoint frameCorner = area.topLeft() + QPoint((area.width() - frame.width()) / 2,
                                                       (area.height() - frame.height()) / 2);
    if (!window.testAttribute(Qt::WA_WState_Created)) {
        // Before the window exists on the screen a position is the frame's corner, and the
        // window manager puts the frame there.
        window.move(frameCorner);
        return;
    }
    // Afterwards Qt takes a position as the frame's corner by the frame it knows, which is none
    // until the window manager has reported it: place the window's own area instead.
    const QPoint ownCorner = frameCorner + QPoint(margins.left(), margins.top());
    if (ownCorner != window.geometry().topLeft())
        window.move(window.pos() + (ownCorner - window.geometry().topLeft()));
}

// Centres a window on its first showing. Before the window manager has it, each time its size
// changes, by the frame expected; once the window manager reports the frame, moved again only
// when that frame is not the one expected. (A window moved while the window manager is still
// putting its frame around it can end up anywhere.) A window manager that never frames the
// window leaves it placed by the frame expected; a few placements at most, so as never to
// wrestle with one that moves it elsewhere.
class FrameCentring : public QObject {
public:
    FrameCentring(QWidget& window, const QMargins& expected) : QObject(&window), expected_(expected)
    {
        window.installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        auto& window = *static_cast<QWidget*>(watched);
        const QEvent::Type type = event->type();
        if (type == QEvent::Hide && placements_ > 0) {
            finish(window);
        } else if ((type == QEvent::Show || type == QEvent::Resize || type == QEvent::Move) &&
                   !done_ && window.isVisible()) {
            // The program's other windows may have been framed since this one was placed.
            if (type == QEvent::Show)
                expected_ = expectedFrameMargins(window);
            const QMargins margins = frameMargins(window);
            if (isFrame(margins)) {
                // Set before moving: the move may come straight back here.
                finish(window);
                if (margins != expected_)
                    placeCentred(window, margins);
            } else if (type != QEvent::Move) {
                if (++placements_ >= kMaxPlacements)
                    finish(window);
                placeCentred(window, expected_);
            }
        }
        return QObject::eventFilter(watched, event);
    }

private:
    static constexpr int kMaxPlacements = 8;

    void finish(QWidget& window)
    {
        if (done_)
            return;
        done_ = true;
        window.removeEventFilter(this);
        deleteLater();
    }

    QMargins expected_;
    bool done_ = false;
    int placements_ = 0;
};

}  // namespace

void setDialogFrame(QWidget& window, WindowRole role)
{
    // An owned window is a dialog to the window manager: only a dialog is tied to its owner
    // (WM_TRANSIENT_FOR on X11).
    window.setWindowFlags((role == WindowRole::Owned ? Qt::Dialog : Qt::Window) |
                          Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
    window.setFixedSize(window.size());
    centreOnScreen(window);
}

void centreOnScreen(QWidget& window)
{
    const QMargins expected = expectedFrameMargins(window);
    placeCentred(window, expected);
    new FrameCentring(window, expected);
}

void showInFrontOf(QWidget& window, QWidget& owner)
{
    // The tie is the native windows': both must exist.
    window.winId();
    owner.window()->winId();
    if (QWindow* handle = window.windowHandle())
        handle->setTransientParent(owner.window()->windowHandle());
    window.show();
    window.raise();
    window.activateWindow();
}

}  // namespace orvane::widgets
