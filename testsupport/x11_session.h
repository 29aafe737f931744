// A private X display for the widget tests that need a real window system: an Xvfb server with
// a window manager (openbox) on it, started by one test program and ended with it, and the few
// questions the tests ask the X server directly, so that what they check does not come from Qt.
#pragma once

#include <QImage>
#include <QRect>

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct xcb_connection_t;

namespace orvane::test_support {

class X11Session {
public:
    // Starts Xvfb on a free display, 1280 x 1024 at 24 bits; when `dpi` is not 0, sets "Xft.dpi"
    // to it in the root window's resources (as xrdb does, before any client reads them); then
    // starts the window manager and returns once it has announced itself on the root window.
    // When any step fails, display() is empty and failure() says which step and why; whatever
    // was started is ended.
    explicit X11Session(int dpi);
    ~X11Session();  // ends the window manager, then the server
    X11Session(const X11Session&) = delete;
    X11Session& operator=(const X11Session&) = delete;

    const std::string& display() const { return display_; }  // ":N", empty on failure
    const std::string& failure() const { return failure_; }
    // True when the failure is a program that is not installed (Xvfb, openbox), rather than
    // one that failed.
    bool missingProgram() const { return missingProgram_; }

private:
    bool start(int dpi);
    void stop();

    pid_t server_ = -1;
    pid_t manager_ = -1;
    xcb_connection_t* connection_ = nullptr;
    std::string display_;
    std::string failure_;
    bool missingProgram_ = false;
};

// Why the running test program has no X display: `reason` is empty while it has one. Tests
// that need the display skip themselves when a program is missing (nothing to run them on) and
// fail otherwise.
struct X11Unavailable {
    std::string reason;
    bool missingProgram = false;
};
X11Unavailable& x11Unavailable();

// The X window ids below are the windows' own (QWidget::winId()); coordinates are the screen's
// device pixels.
namespace x11 {

// The rectangle of the window manager's frame around `window` (the window's ancestor that is a
// child of the root window); the window itself when it has no frame. Nothing when the window is
// not mapped.
std::optional<QRect> frameOf(std::uintptr_t window);

// The window `window` names in its WM_TRANSIENT_FOR property; 0 when it names none.
std::uintptr_t transientFor(std::uintptr_t window);

// The managed windows from bottom to top, as the window manager lists them
// (_NET_CLIENT_LIST_STACKING).
std::vector<std::uintptr_t> stackingOrder();

// Asks the window manager to activate `window` as a task bar does when the user picks it
// (_NET_ACTIVE_WINDOW from a pager): the window manager raises it and gives it the focus.
void activate(std::uintptr_t window);

// The window the window manager has made active (_NET_ACTIVE_WINDOW); 0 when none is.
std::uintptr_t activeWindow();

// The size of the screen.
QRect screenRect();

// What the screen shows in `area`, read back from the X server, as Format_RGB32.
QImage grab(const QRect& area);

// Where the top-left corner of `window`'s own area is on the screen.
std::optional<QPoint> originOf(std::uintptr_t window);

}  // namespace x11

}  // namespace orvane::test_support
