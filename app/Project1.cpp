// Start-up: the floating-point mode first, then the command line when arguments are given,
// otherwise the two windows (with the heightmap to open when the arguments name one), or the lit
// preview alone for `orvane --preview [FILE]`.
#include "cli.h"

#include <dlfcn.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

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

// Said when the window cannot open, with the reason; the commands need no window.
int noWindow(const std::string& reason)
{
    const std::string text = "orvane: " + reason +
                             "\norvane: the commands work without a window: orvane convert, "
                             "orvane batch (see orvane --help)\n";
    std::fputs(text.c_str(), stderr);
    return 2;
}

#ifdef ORVANE_WINDOW_MODULE

std::string executableFolder()
{
    std::string path(4096, '\0');
    const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size() - 1);
    if (n <= 0)
        return ".";
    path.resize(static_cast<std::size_t>(n));
    return path.substr(0, path.rfind('/'));
}

bool isSet(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

// The window module: beside the program in the build tree, in its library folder once installed.
// `file`, when not null, is the heightmap to load into the window once it is open. `entryName`
// is the module's function that opens the windows: "orvaneRunWindow" for the main window,
// "orvaneRunPreview" for the lit preview alone.
int runWindow(char* program, const char* file, const char* entryName = "orvaneRunWindow")
{
    // Qt aborts when it finds no display. A chosen platform (QT_QPA_PLATFORM, offscreen for one)
    // is Qt's to try; the window module reports the failures Qt finds itself.
    if (!isSet("QT_QPA_PLATFORM") && !isSet("DISPLAY") && !isSet("WAYLAND_DISPLAY"))
        return noWindow(
            "no display found (neither DISPLAY nor WAYLAND_DISPLAY is set), so the window cannot "
            "open");
    const std::string folder = executableFolder();
    std::string error;
    for (const std::string& candidate :
         {folder + "/" ORVANE_WINDOW_MODULE, folder + "/" ORVANE_INSTALLED_WINDOW_MODULE}) {
        void* module = ::dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (module == nullptr) {
            error = ::dlerror();
            continue;
        }
        using Entry = int (*)(int, char**, const char*);
        if (auto entry = reinterpret_cast<Entry>(::dlsym(module, entryName))) {
            // Qt sees only the program's name: a file name is never taken for a Qt option.
            char* qtArguments[] = {program, nullptr};
            return entry(1, qtArguments, file);
        }
        error = ::dlerror();
    }
    std::fprintf(stderr, "orvane: cannot open the window: %s\n", error.c_str());
    return 1;
}

#else

int runWindow(char*, const char*, const char* = nullptr)
{
    return noWindow("this program was built without a window");
}

#endif

}  // namespace

int main(int argc, char** argv)
{
    maskFloatingPointExceptions();
    // The lit preview alone, with the heightmap to open in it when one is named.
    if ((argc == 2 || argc == 3) && std::string_view(argv[1]) == "--preview")
        return runWindow(argv[0], argc == 3 ? argv[2] : nullptr, "orvaneRunPreview");
    if (argc > 1) {
        if (const auto file = orvane::fileToOpen(argc, argv))
            return runWindow(argv[0], file->c_str());
        return orvane::runCommandLine(argc, argv);
    }
    return runWindow(argv[0], nullptr);
}
