// The application's title, its own messages and the default error report.
#pragma once

#include <QString>

#include <exception>
#include <functional>

namespace orvane::widgets {

// The title the desktop program shows in every message box: the executable's file name without
// its folder, cut at the first ".", the first character as it is and every later one in lower
// case ("/usr/bin/orvane" gives "orvane", "ORVANE.EXE" gives "Orvane").
QString titleFromExecutable(const QString& path);

// The title of every message box. Until set it is titleFromExecutable of the running
// executable (QCoreApplication::applicationFilePath()).
QString applicationTitle();
void setApplicationTitle(const QString& title);

// The message of an error as the window words it: for the library's errors the platform's texts
// ("Cannot open file "x.bmp". No such file or directory", "Can only modify an image if it
// contains a bitmap", ...), built from the error's kind, file and detail; for anything else its
// what().
QString errorMessage(const std::exception& error);

// The text of the error report for an error whose message is `message`: the message with "."
// appended when its last character's code is above that of "." (a letter, a digit, "?").
QString errorReportText(const QString& message);

// A modal message without an icon: one OK button that also answers Enter and Esc, titled with
// the application's title, centred on the screen. Returns when the user closes it.
void ShowMessage(const QString& text);

// The default error report: a modal message box with the critical icon and one OK button,
// titled with the application's title, its text errorReportText(message).
void showErrorReport(const QString& message);

// Runs one event handler. An exception it throws ends the handler there and is shown with
// showErrorReport; nothing ever unwinds into Qt's event loop.
void guarded(const std::function<void()>& handler) noexcept;

}  // namespace orvane::widgets
