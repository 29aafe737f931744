// The windows at start-up, once the application object exists.
#pragma once

#include <QString>

class TForm1;
class TForm2;

namespace orvane::forms {

// Ties the About window to the main window and shows the main window. With `fileToOpen` not
// empty (a heightmap named on the command line, relative to the working folder), that file is
// then loaded into the input view through TForm1::OpenFile under its full name, as soon as the
// event loop runs, so that an error report opens over the shown window.
void showWindows(TForm1& Form1, TForm2& Form2, const QString& fileToOpen);

}  // namespace orvane::forms
