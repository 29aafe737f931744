// The frame of the program's windows.
#pragma once

class QWidget;

namespace orvane::widgets {

// Gives a top-level window a fixed dialog frame: its current size can no longer change, the
// title bar carries a close button only (no minimise or maximise), and the window is placed at
// the centre of the primary screen. Call once, before the window is first shown.
void setDialogFrame(QWidget& window);

}  // namespace orvane::widgets
