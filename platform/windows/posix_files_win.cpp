// The POSIX file calls of posix_files.h on Windows, over the wide (UTF-16) Win32 calls, and the
// helpers of windows_system.h.
#include "windows_system.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <io.h>
#include <windows.h>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include "posix_files.h"

namespace orvane::windows {

std::wstring widen(const std::string& utf8)
{
    // MultiByteToWideChar treats a length of zero as an error, so an empty name is answered before
    // any call.
    if (utf8.empty())
        return {};
    // The first call has no output buffer and only counts UTF-16 units; the second fills a string
    // of that size. The length is passed explicitly, so no terminating null is counted: the two
    // UTF-8 bytes of "é" give n = 1.
    const int n =
        ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    // A failed count is 0, which makes the result an empty string.
    std::wstring out(static_cast<std::size_t>(std::max(n, 0)), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

std::string narrow(const std::wstring& utf16)
{
    if (utf16.empty())
        return {};
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()),
                                        nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(std::max(n, 0)), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n,
                          nullptr, nullptr);
    return out;
}

namespace {

// Works on the text of the name and the current folder, so the file need not exist. If the system
// cannot resolve the name, it comes back as it was given.
std::wstring fullPath(const std::wstring& name)
{
    // Without a buffer the call returns the size including the terminating null; with one it
    // returns the length without it. For "C:\a" that is n = 5 and then got = 4, and the resize
    // drops the null.
    const DWORD n = ::GetFullPathNameW(name.c_str(), 0, nullptr, nullptr);
    if (n == 0)
        return name;
    std::wstring full(n, L'\0');
    const DWORD got = ::GetFullPathNameW(name.c_str(), n, full.data(), nullptr);
    // A result of n or more means the path no longer fits, as when the current folder changed
    // between the two calls; the buffer then holds no usable path.
    if (got == 0 || got >= n)
        return name;
    full.resize(got);
    return full;
}

// The long form of `name` when it exists; nothing otherwise.
std::wstring longPath(const std::wstring& name)
{
    const DWORD n = ::GetLongPathNameW(name.c_str(), nullptr, 0);
    if (n == 0)
        return {};
    std::wstring out(n, L'\0');
    const DWORD got = ::GetLongPathNameW(name.c_str(), out.data(), n);
    if (got == 0 || got >= n)
        return {};
    out.resize(got);
    return out;
}

}  // namespace

std::wstring systemName(const std::string& utf8)
{
    std::wstring name = widen(utf8);
    // MAX_PATH (260) with room for the writer's temporary name beside the file.
    if (name.size() < 240)
        return name;
    // Behind "\\?\" the system no longer resolves "/", "." or "..", so the name has to be made
    // absolute before the prefix goes on.
    std::wstring full = fullPath(name);
    // Names already in the "\\?\" or "\\.\" form also begin with two backslashes, so they must be
    // caught before the network test below.
    if (full.starts_with(L"\\\\?\\") || full.starts_with(L"\\\\.\\"))
        return full;
    // A network path takes its own prefix in place of its two backslashes: "\\server\share\x"
    // becomes "\\?\UNC\server\share\x".
    if (full.starts_with(L"\\\\"))
        return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

std::string sameNameKey(const std::string& utf8)
{
    std::wstring full = fullPath(widen(utf8));
    // The long form can be looked up only for something that exists. For a file not yet written,
    // the folder alone is looked up and the last part stays as typed, so "C:\PROGRA~1\new.txt" can
    // still become "C:\Program Files\new.txt".
    if (std::wstring whole = longPath(full); !whole.empty()) {
        full = whole;
    } else if (const auto slash = full.find_last_of(L"\\/"); slash != std::wstring::npos) {
        // The separator is kept in the lookup: "C:\" is the root, while "C:" would mean the
        // current folder of that drive.
        if (std::wstring folder = longPath(full.substr(0, slash + 1)); !folder.empty()) {
            if (!folder.ends_with(L'\\'))
                folder += L'\\';
            full = folder + full.substr(slash + 1);
        }
    }
    std::replace(full.begin(), full.end(), L'/', L'\\');
    std::wstring upper(full.size(), L'\0');
    // The invariant locale keeps the key independent of the user's language settings. If the
    // mapping fails, the key keeps the letters' own case.
    const int n = ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, full.data(),
                                  static_cast<int>(full.size()), upper.data(),
                                  static_cast<int>(upper.size()), nullptr, nullptr, 0);
    return narrow(n > 0 ? upper.substr(0, static_cast<std::size_t>(n)) : full);
}

std::optional<std::uint64_t> availableMemory()
{
    MEMORYSTATUSEX status{};
    // The system checks this size to know the structure's version, and the call fails if it is not
    // set first.
    status.dwLength = sizeof status;
    if (!::GlobalMemoryStatusEx(&status) || status.ullAvailPhys == 0)
        return std::nullopt;
    return status.ullAvailPhys;
}

// Call this straight after the failed call, since another Win32 call may replace the last error.
// Codes not listed become EIO.
int errnoFromLastError()
{
    switch (::GetLastError()) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
        case ERROR_INVALID_DRIVE:
        case ERROR_BAD_NETPATH:
        case ERROR_BAD_PATHNAME:
        case ERROR_BAD_NET_NAME:
            return ENOENT;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
        case ERROR_WRITE_PROTECT:
        case ERROR_CANNOT_MAKE:
            return EACCES;
        case ERROR_FILENAME_EXCED_RANGE:
            return ENAMETOOLONG;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return ENOSPC;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
            return EEXIST;
        case ERROR_DIRECTORY:
            return ENOTDIR;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
            return ENOMEM;
        case ERROR_BROKEN_PIPE:
        case ERROR_NO_DATA:
            return EPIPE;
        case ERROR_INVALID_HANDLE:
            return EBADF;
        default:
            return EIO;
    }
}

}  // namespace orvane::windows

namespace {

using orvane::windows::errnoFromLastError;
using orvane::windows::systemName;

int failWithLastError()
{
    errno = errnoFromLastError();
    return -1;
}

// What `handle` is: a disk file or folder by its volume and index, a device, or a pipe.
int describe(HANDLE handle, struct orvane_stat* st, bool asLink)
{
    *st = {};
    switch (::GetFileType(handle)) {
        case FILE_TYPE_CHAR:
            st->st_mode = S_IFCHR | S_IREAD | S_IWRITE;
            st->st_nlink = 1;
            return 0;
        case FILE_TYPE_PIPE:
            st->st_mode = S_IFIFO | S_IREAD | S_IWRITE;
            st->st_nlink = 1;
            return 0;
        case FILE_TYPE_DISK:
            break;
        default:
            // FILE_TYPE_UNKNOWN is returned both for a failure and for a type the system cannot
            // name; only the last error tells them apart.
            if (::GetLastError() != NO_ERROR)
                return failWithLastError();
            errno = EBADF;
            return -1;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(handle, &info))
        return failWithLastError();
    const bool folder = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    std::uint32_t type = folder ? S_IFDIR : S_IFREG;
    // Only symbolic links and mount points (junctions) count as links; other reparse points stay
    // plain files or folders. The handle must have been opened with FILE_FLAG_OPEN_REPARSE_POINT,
    // as statPath does for asLink, or it refers to the link's target.
    if (asLink && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        FILE_ATTRIBUTE_TAG_INFO tag{};
        if (::GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag) &&
            (tag.ReparseTag == IO_REPARSE_TAG_SYMLINK ||
             tag.ReparseTag == IO_REPARSE_TAG_MOUNT_POINT))
            type = S_IFLNK;
    }
    st->st_mode =
        type | S_IREAD | ((info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0 ? 0u : S_IWRITE);
    // The high half is widened before the shift, because shifting a 32-bit value by 32 is
    // undefined. High 1 and low 5 give 4294967301.
    st->st_size =
        folder ? 0
               : static_cast<std::int64_t>((static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) |
                                           info.nFileSizeLow);
    st->st_nlink = info.nNumberOfLinks;
    st->st_dev = info.dwVolumeSerialNumber;
    // Together with st_dev this identifies the file, so two hard links to one file give the same
    // pair.
    st->st_ino = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    return 0;
}

int statPath(const char* path, struct orvane_stat* st, bool asLink)
{
    const std::wstring name = systemName(path);
    // CreateFileW opens a folder only with this flag.
    DWORD flags = FILE_FLAG_BACKUP_SEMANTICS;
    if (asLink)
        flags |= FILE_FLAG_OPEN_REPARSE_POINT;
    // Asking for attributes alone does not conflict with another program's sharing mode, so a file
    // held open exclusively can still be described.
    HANDLE handle = ::CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, flags, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return failWithLastError();
    const int result = describe(handle, st, asLink);
    // Kept across CloseHandle so that the caller sees the error from describe.
    const int err = errno;
    ::CloseHandle(handle);
    errno = err;
    return result;
}

}  // namespace

int orvane_stat(const char* path, struct orvane_stat* st)
{
    return statPath(path, st, false);
}

int orvane_lstat(const char* path, struct orvane_stat* st)
{
    return statPath(path, st, true);
}

int orvane_fstat(int fd, struct orvane_stat* st)
{
    const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
    if (handle == INVALID_HANDLE_VALUE) {
        errno = EBADF;
        return -1;
    }
    return describe(handle, st, false);
}

// Opens for reading only, which is all the program opens names for with open(): in binary mode,
// sharing the file with writers and with a rename or deletion, and a folder too (which the
// callers then refuse as Linux's do, "Is a directory").
int orvane_open(const char* path, int, ...)
{
    const std::wstring name = systemName(path);
    HANDLE handle = ::CreateFileW(name.c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return failWithLastError();
    // On success the descriptor owns the handle, and closing the descriptor closes both. On
    // failure the handle is still ours and is closed below.
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDONLY | _O_BINARY);
    if (fd < 0) {
        ::CloseHandle(handle);
        errno = EMFILE;
    }
    return fd;
}

std::ptrdiff_t orvane_pread(int fd, void* buffer, std::size_t n, std::int64_t offset)
{
    const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
    if (handle == INVALID_HANDLE_VALUE) {
        errno = EBADF;
        return -1;
    }
    // Pipes and consoles have no offsets, and get the error that pread gives for them on Linux.
    if (::GetFileType(handle) != FILE_TYPE_DISK) {
        errno = ESPIPE;
        return -1;
    }
    OVERLAPPED at{};
    // The offset travels as two 32-bit halves: 4294967301 becomes Offset 5 and OffsetHigh 1.
    at.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(offset));
    at.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
    DWORD got = 0;
    // ReadFile takes a 32-bit count, so one call reads at most 1 GiB (1073741824 bytes). Callers
    // wanting more must loop on the short count.
    const auto ask = static_cast<DWORD>(std::min<std::size_t>(n, DWORD{1} << 30));
    if (!::ReadFile(handle, buffer, ask, &got, &at)) {
        // With an explicit offset, reading at or past the end is reported as this error; it
        // becomes 0, the usual sign of end of file.
        if (::GetLastError() == ERROR_HANDLE_EOF)
            return 0;
        return failWithLastError();
    }
    return static_cast<std::ptrdiff_t>(got);
}

// A console: the C library's isatty also says yes for NUL and other character devices.
int orvane_isatty(int fd)
{
    const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
    DWORD mode = 0;
    // GetConsoleMode succeeds only on console handles, which is the whole test; the mode itself is
    // not used.
    return handle != INVALID_HANDLE_VALUE && ::GetConsoleMode(handle, &mode) ? 1 : 0;
}

// The program never changes its C locale on Windows, and mingw-w64's strtold (gdtoa) is correctly
// rounded, as glibc's is: the C locale's reading of a number, like Linux's.
orvane_locale_t orvane_newlocale(int, const char*, orvane_locale_t)
{
    // The address serves only as a non-null token: the conversions below ignore it, and there is
    // nothing to free.
    static const char c = 'C';
    return &c;
}

long double orvane_strtold_l(const char* text, char** end, orvane_locale_t)
{
    return ::__mingw_strtold(text, end);
}

double orvane_strtod_l(const char* text, char** end, orvane_locale_t)
{
    return ::__mingw_strtod(text, end);
}

// Reads straight to float, since going through double and then narrowing could round twice.
float orvane_strtof_l(const char* text, char** end, orvane_locale_t)
{
    return ::__mingw_strtof(text, end);
}
