// The frame of the program's windows, where they open, and which stays in front of which.
#pragma once

class QWidget;

namespace orvane::widgets {

// What a window is to the window manager.
enum class WindowRole {
    Main,   // the main window
    Owned,  // a window that belongs to another one and can stay in front of it (showInFrontOf)
};

// Gives a top-level window a fixed dialog frame: its current size can no longer change, the
// title bar carries a close button only (no minimise or maximise), and the window opens centred
// on the primary screen (centreOnScreen). Call once, before the window is first shown.
void setDialogFrame(QWidget& window, WindowRole role = WindowRole::Main);

// Places the top-level `window` so that, when it is next shown, its frame (title bar and borders
// included) is centred on the primary screen's available area. The frame is the window
// manager's, and it tells it only once the window is on the screen: until then the window is
// placed as if its frame were the one around the program's other windows (none when there are
// none), and once the frame is known the window is moved, if need be, to centre it. That
// happens during this showing only; where the window goes later (the user moves it) is left
// alone. Call before the window is shown.
void centreOnScreen(QWidget& window);

// Shows `window` (made with WindowRole::Owned) tied to `owner`, so that the window manager keeps
// it in front of `owner`, brings it to the front and activates it.
void showInFrontOf(QWidget& window, QWidget& owner);

}  // namespace orvane::widgets
