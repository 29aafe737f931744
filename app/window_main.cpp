// The window side of start-up, built as a module that the program loads only when it opens its
// window: the command line then starts without loading Qt at all.
#include "Unit1.h"
#include "Unit2.h"
#include "litpreview.h"
#include "messages.h"
#include "startup.h"

#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <QIcon>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <optional>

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

// The application object, made as Qt opens the display, with the program's name and icon.
void startApplication(std::optional<QApplication>& application, int& argc, char** argv)
{
    qtHandler = qInstallMessageHandler(onQtMessage);
    startingUp = true;
    application.emplace(argc, argv);
    startingUp = false;
    qInstallMessageHandler(qtHandler);

    QApplication::setApplicationName(QStringLiteral("orvane"));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/orvane.svg")));
    orvane::widgets::setApplicationTitle(
        orvane::widgets::titleFromExecutable(QCoreApplication::applicationFilePath()));
}

}  // namespace

// `file`, when not null, is a heightmap named on the command line, in the file system's encoding.
extern "C" __attribute__((visibility("default"))) int orvaneRunWindow(int argc, char** argv,
                                                                      const char* file)
{
    std::optional<QApplication> application;
    startApplication(application, argc, argv);

    TForm1 Form1;
    TForm2 Form2;
    orvane::forms::showWindows(Form1, Form2, file != nullptr ? QFile::decodeName(file) : QString());
    return QApplication::exec();
}

// The lit preview alone (`orvane --preview [FILE]`), with the heightmap `file` opened in it when
// not null; the program ends when it closes.
extern "C" __attribute__((visibility("default"))) int orvaneRunPreview(int argc, char** argv,
                                                                       const char* file)
{
    std::optional<QApplication> application;
    startApplication(application, argc, argv);

    orvane::widgets::LitPreview preview;
    preview.setAttribute(Qt::WA_QuitOnClose, true);
    preview.show();
    if (file != nullptr) {
        const QString name = QFileInfo(QFile::decodeName(file)).absoluteFilePath();
        QTimer::singleShot(0, &preview, [&preview, name] { preview.openHeightmap(name); });
    }
    return QApplication::exec();
}
