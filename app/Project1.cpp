// Start-up: the command line when arguments are given, otherwise the two windows.
#include "Unit1.h"
#include "Unit2.h"
#include "cli.h"
#include "messages.h"

#include <QApplication>
#include <QIcon>

#if defined(__x86_64__) || defined(__i386__)
#include <fpu_control.h>
#include <xmmintrin.h>
#endif

namespace {

// All floating-point exceptions masked, x87 at extended precision rounding to nearest: invalid
// operations give NaNs and infinities, never a trap. These are the Linux defaults; the filter's
// results rest on them, so they are set rather than assumed.
void maskFloatingPointExceptions()
{
#if defined(__x86_64__) || defined(__i386__)
    fpu_control_t x87 = 0x037F;
    _FPU_SETCW(x87);
    _mm_setcsr(0x1F80);
#endif
}

}  // namespace

int main(int argc, char** argv)
{
    maskFloatingPointExceptions();
    if (argc > 1)
        return orvane::runCommandLine(argc, argv);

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
