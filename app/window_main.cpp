// The window side of start-up, built as a module that the program loads only when it opens its
// window: the command line then starts without loading Qt at all.
#include "Unit1.h"
#include "Unit2.h"
#include "messages.h"
#include "startup.h"

#include <QApplication>
#include <QFile>
#include <QIcon>

// `file`, when not null, is a heightmap named on the command line, in the file system's encoding.
extern "C" __attribute__((visibility("default"))) int orvaneRunWindow(int argc, char** argv,
                                                                      const char* file)
{
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("orvane"));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/orvane.svg")));
    orvane::widgets::setApplicationTitle(
        orvane::widgets::titleFromExecutable(QCoreApplication::applicationFilePath()));

    TForm1 Form1;
    TForm2 Form2;
    orvane::forms::showWindows(Form1, Form2, file != nullptr ? QFile::decodeName(file) : QString());
    return QApplication::exec();
}
