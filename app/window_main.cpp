// The window side of start-up, built as a module that the program loads only when it opens its
// window: the command line then starts without loading Qt at all.
#include "Unit1.h"
#include "Unit2.h"
#include "messages.h"
#include "startup.h"

#include <QApplication>
#include <QFile>
#include <QIcon>

#include <cstdio>
#include <cstdlib>

namespace {

// True while the application object is being made: that is when Qt opens the display.
bool startingUp = false;
QtMessageHandler qtHandler = nullptr;

// Qt ends the process (abort, status 134) when no display platform can start: no display
// server to connect to, or no platform plugin that loads. Said in our words instead, with the
// exit status of any other use that cannot work; Qt's own warnings before it say which display
// it tried.
void onQtMessage(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (type == QtFatalMsg && startingUp) {
        std::fputs(
            "orvane: no display found: Qt could not start a display platform, so the window "
            "cannot open\norvane: the commands work without a window: orvane convert, orvane "
            "batch (see orvane --help)\n",
            stderr);
        std::fflush(stderr);
        std::_Exit(2);
    }
    if (qtHandler != nullptr)
        qtHandler(type, context, message);
    else
        std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, message)));
}

}  // namespace

// `file`, when not null, is a heightmap named on the command line, in the file system's encoding.
extern "C" __attribute__((visibility("default"))) int orvaneRunWindow(int argc, char** argv,
                                                                      const char* file)
{
    qtHandler = qInstallMessageHandler(onQtMessage);
    startingUp = true;
    QApplication application(argc, argv);
    startingUp = false;
    qInstallMessageHandler(qtHandler);

    QApplication::setApplicationName(QStringLiteral("orvane"));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/orvane.svg")));
    orvane::widgets::setApplicationTitle(
        orvane::widgets::titleFromExecutable(QCoreApplication::applicationFilePath()));

    TForm1 Form1;
    TForm2 Form2;
    orvane::forms::showWindows(Form1, Form2, file != nullptr ? QFile::decodeName(file) : QString());
    return QApplication::exec();
}
