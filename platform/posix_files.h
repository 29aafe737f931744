// The POSIX calls through which the readers, the probe and the command line look at files:
// open, pread, read, close, stat, fstat, lstat, isatty, and strtold_l in the C locale.
//
// On Linux this header adds nothing: the system's own calls are used. On Windows (mingw-w64) the
// same names are given to the Windows platform layer (platform/windows/posix_files_win.cpp): a
// name is UTF-8, as every name inside the program is, and goes to the system as UTF-16, so that
// any name Windows has can be read; files are opened in binary mode and may be read while
// another program has them open; stat describes a file by its volume and file index (what tells
// hard links apart), its link count, and a reparse point as a symbolic link for lstat.
//
// A source file includes this header after every other header, in a block of its own: on
// Windows the names are macros, and a header read after them would see its own members renamed.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef _WIN32

#include <cstddef>
#include <cstdint>

// mingw-w64's own renamings of stat and fstat for 64-bit offsets.
#undef stat
#undef fstat

struct orvane_stat {
    std::uint32_t st_mode = 0;
    std::int64_t st_size = 0;
    std::uint32_t st_nlink = 0;
    std::uint64_t st_dev = 0;  // the volume's serial number
    std::uint64_t st_ino = 0;  // the file's index on the volume
};

int orvane_stat(const char* path, struct orvane_stat* st);
int orvane_lstat(const char* path, struct orvane_stat* st);
int orvane_fstat(int fd, struct orvane_stat* st);
int orvane_open(const char* path, int flags, ...);
std::ptrdiff_t orvane_pread(int fd, void* buffer, std::size_t n, std::int64_t offset);
int orvane_isatty(int fd);

using orvane_locale_t = const void*;
orvane_locale_t orvane_newlocale(int mask, const char* name, orvane_locale_t base);
long double orvane_strtold_l(const char* text, char** end, orvane_locale_t locale);
double orvane_strtod_l(const char* text, char** end, orvane_locale_t locale);
float orvane_strtof_l(const char* text, char** end, orvane_locale_t locale);

#define stat orvane_stat
#define lstat orvane_lstat
#define fstat orvane_fstat
#define open orvane_open
#define pread orvane_pread
#define isatty orvane_isatty
#define locale_t orvane_locale_t
#define newlocale orvane_newlocale
#define strtold_l orvane_strtold_l
#define strtod_l orvane_strtod_l
#define strtof_l orvane_strtof_l
#ifndef LC_ALL_MASK
#define LC_ALL_MASK 0
#endif

#ifndef S_IFLNK
#define S_IFLNK 0xA000
#endif
#ifndef S_ISLNK
#define S_ISLNK(m) (((m)&S_IFMT) == S_IFLNK)
#endif
// Windows handles are not inherited unless asked, have no controlling terminal, and a read of a
// pipe that no one writes into ends rather than waits when its writer is gone.
#ifndef O_CLOEXEC
#define O_CLOEXEC 0
#endif
#ifndef O_NOCTTY
#define O_NOCTTY 0
#endif
#ifndef O_NONBLOCK
#define O_NONBLOCK 0
#endif

#endif
