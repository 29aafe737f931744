// Start-up on Windows, where only the command line is built: the floating-point mode first, the
// standard streams in binary mode, messages in UTF-8 on a console, the arguments from UTF-16 to
// UTF-8 (the ANSI code page cannot hold every name), then the command line. The window is not
// part of this build: without arguments, or with a heightmap to open, the program says so.
#include "cli.h"
#include "windows/windows_system.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

// Neither cmd nor PowerShell expands "*.png" for a program, as a Linux shell does: the C
// library's start-up does, in the wide arguments (a name that matches nothing stays as it is, and
// no Windows file name holds "*" or "?").
extern "C" {
int _dowildcard = -1;
}

namespace {

// As on Linux (Project1.cpp): x87 at extended precision rounding to nearest, every exception
// masked in both units. The filter's results rest on them, so they are set rather than assumed.
void maskFloatingPointExceptions()
{
    const unsigned short x87 = 0x037F;
    __asm__ volatile("fldcw %0" : : "m"(x87));
    const unsigned int sse = 0x1F80;
    __asm__ volatile("ldmxcsr %0" : : "m"(sse));
}

UINT consoleOutputPage = 0;

void restoreConsolePage()
{
    if (consoleOutputPage != 0)
        ::SetConsoleOutputCP(consoleOutputPage);
}

int noWindow()
{
    std::fputs(
        "orvane: the window is not part of the Windows build of orvane\n"
        "orvane: the commands work without a window: orvane convert, orvane batch (see orvane "
        "--help)\n",
        stderr);
    return 2;
}

}  // namespace

int wmain(int argc, wchar_t** wargv)
{
    maskFloatingPointExceptions();
    for (const int fd : {0, 1, 2})
        ::_setmode(fd, _O_BINARY);
    // The messages are UTF-8: a console shows them as such while the program runs.
    consoleOutputPage = ::GetConsoleOutputCP();
    if (consoleOutputPage != CP_UTF8 && ::SetConsoleOutputCP(CP_UTF8))
        std::atexit(restoreConsolePage);
    else
        consoleOutputPage = 0;

    // The progress line is redrawn with "\r" and the erase-line sequence, which a console
    // follows once asked to (Windows 10 and later).
    const HANDLE error = ::GetStdHandle(STD_ERROR_HANDLE);
    if (DWORD mode = 0; ::GetConsoleMode(error, &mode))
        ::SetConsoleMode(error, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);

    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i)
        args.push_back(orvane::windows::narrow(wargv[i]));
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    if (argc > 1 && !orvane::fileToOpen(argc, argv.data()))
        return orvane::runCommandLine(argc, argv.data());
    return noWindow();
}
