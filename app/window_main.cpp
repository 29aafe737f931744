// The window side of start-up, built as a module that the program loads only when it opens its
// window: the command line then starts without loading Qt at all.
#include "Unit1.h"
#include "Unit2.h"
#include "messages.h"

#include <QApplication>
#include <QIcon>

extern "C" __attribute__((visibility("default"))) int orvaneRunWindow(int argc, char** argv)
{
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("orvane"));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/orvane.svg")));
    orvane::widgets::setApplicationTitle(
        orvane::widgets::titleFromExecutable(QCoreApplication::applicationFilePath()));

    TForm1 Form1;
    TForm2 Form2;
    Form1.setForm2(&Form2);
    Form1.show();
    return QApplication::exec();
}
