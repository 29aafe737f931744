// The writer of file_writer.h on Windows. A file is written as a new file in the target's folder,
// hidden under a temporary name and marked for deletion while it is written, so that however the
// process ends before it is complete (Ctrl+C, Ctrl+Break, a closed console, a crash, a kill) the
// system deletes it as the last handle closes. Complete, it is unmarked and takes the target's
// name with ReplaceFileW, which keeps the replaced file's attributes, security and other streams,
// or MoveFileExW(MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) where the file system cannot.
// A console interrupt that comes during those few calls waits for them to end.
//
// Names: UTF-8 inside the program, UTF-16 to the system, long paths through "\\?\". NUL and CON
// are written into, as /dev/null and a device are on Linux; the other device names Windows
// reserves in every folder (AUX, PRN, COM1 to COM9, LPT1 to LPT9, and these or NUL and CON with an
// extension) are refused, since a file of that name cannot be made or opened.
#include "file_writer.h"

#include "errors.h"
#include "windows_system.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <io.h>
#include <windows.h>
#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <random>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane {

namespace {

using Pieces = std::span<const std::span<const std::uint8_t>>;
using windows::errnoFromLastError;
using windows::narrow;
using windows::systemName;
using windows::widen;

[[noreturn]] void fail(const std::string& shown, int err)
{
    throw EFOpenError(ErrorKind::CannotCreate, shown, std::strerror(err));
}

[[noreturn]] void failWithLastError(const std::string& shown)
{
    fail(shown, errnoFromLastError());
}

class Handle {
public:
    explicit Handle(HANDLE h) : h_(h) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    void reset(HANDLE h)
    {
        close();
        h_ = h;
    }
    ~Handle() { close(); }
    HANDLE get() const { return h_; }
    explicit operator bool() const { return h_ != INVALID_HANDLE_VALUE; }
    bool close()
    {
        if (h_ == INVALID_HANDLE_VALUE)
            return true;
        return ::CloseHandle(std::exchange(h_, INVALID_HANDLE_VALUE)) != 0;
    }

private:
    HANDLE h_;
};

// ---- interrupts ---------------------------------------------------------------------------------

// Held while a temporary file is created and marked for deletion, and while it is unmarked, closed
// and renamed: the console's handler takes it before it ends the process, so that it never ends
// the process between those calls.
std::mutex& committing()
{
    static std::mutex m;
    return m;
}

// Temporary files that could not be marked for deletion (a file system without it), under the
// mutex: the handler deletes them by name (they are open with FILE_SHARE_DELETE, so the deletion
// takes effect as the process ends).
std::set<std::wstring>& unmarkedTemporaries()
{
    static std::set<std::wstring> names;
    return names;
}

// Ends the process as the shell on Linux would show the matching signal: 130 for Ctrl+C (SIGINT),
// 131 for Ctrl+Break (SIGQUIT, which Ctrl+\ sends), 129 for a closed console, a logoff or a
// shutdown (SIGHUP). The temporary files still marked for deletion go as the process ends.
BOOL WINAPI onConsoleEvent(DWORD event)
{
    committing().lock();
    for (const std::wstring& name : unmarkedTemporaries())
        ::DeleteFileW(name.c_str());
    UINT status = 129;
    if (event == CTRL_C_EVENT)
        status = 130;
    else if (event == CTRL_BREAK_EVENT)
        status = 131;
    ::ExitProcess(status);
}

void installConsoleHandler()
{
    static std::once_flag once;
    std::call_once(once, [] { ::SetConsoleCtrlHandler(onConsoleEvent, TRUE); });
}

// ---- names --------------------------------------------------------------------------------------

std::string upper(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// The last part of a path; "/" and "\" both separate, and "C:" ends a drive.
std::string_view leafOf(std::string_view path)
{
    const auto at = path.find_last_of("/\\:");
    return at == std::string_view::npos ? path : path.substr(at + 1);
}

enum class DeviceName { None, Written, Reserved };

// Windows takes a last part whose stem (before the first dot, trailing blanks and dots dropped)
// is a device's name for that device, in any folder.
DeviceName deviceName(std::string_view path)
{
    std::string_view leaf = leafOf(path);
    const std::string_view stem = leaf.substr(0, leaf.find('.'));
    std::string name = upper(stem);
    while (!name.empty() && (name.back() == ' ' || name.back() == '.'))
        name.pop_back();
    const bool plain = stem.size() == leaf.size();
    if (name == "NUL" || name == "CON")
        return plain ? DeviceName::Written : DeviceName::Reserved;
    if (name == "AUX" || name == "PRN" || name == "CONIN$" || name == "CONOUT$")
        return DeviceName::Reserved;
    if (name.size() == 4 && (name.starts_with("COM") || name.starts_with("LPT")) &&
        name[3] >= '1' && name[3] <= '9')
        return DeviceName::Reserved;
    // COM¹, COM², COM³ (superscript digits, UTF-8 C2 B9, C2 B2, C2 B3), and LPT's likewise.
    if (name.size() == 5 && (name.starts_with("COM") || name.starts_with("LPT")) &&
        static_cast<unsigned char>(name[3]) == 0xC2 &&
        (static_cast<unsigned char>(name[4]) == 0xB9 ||
         static_cast<unsigned char>(name[4]) == 0xB2 ||
         static_cast<unsigned char>(name[4]) == 0xB3))
        return DeviceName::Reserved;
    return DeviceName::None;
}

// The folder part of a path, with its separator ("" for a name in the current folder).
std::string folderOf(const std::string& path)
{
    const auto at = path.find_last_of("/\\:");
    return at == std::string::npos ? std::string() : path.substr(0, at + 1);
}

std::string temporaryName()
{
    static constexpr char kLetters[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    static std::mutex m;
    static std::mt19937_64 random{std::random_device{}() ^ ::GetCurrentProcessId() ^
                                  static_cast<std::uint64_t>(::GetTickCount64())};
    std::string name = ".orvane-";
    const std::lock_guard lock(m);
    for (int i = 0; i < 6; ++i)
        name += kLetters[random() % 62];
    return name;
}

// ---- writing ------------------------------------------------------------------------------------

// 0, or the errno of a failed write.
int writeAll(HANDLE h, Pieces pieces)
{
    for (const auto& piece : pieces) {
        std::size_t done = 0;
        while (done < piece.size()) {
            const auto n = static_cast<DWORD>(std::min<std::size_t>(piece.size() - done, 1u << 30));
            DWORD wrote = 0;
            if (!::WriteFile(h, piece.data() + done, n, &wrote, nullptr))
                return errnoFromLastError();
            if (wrote == 0)
                return EIO;
            done += wrote;
        }
    }
    return 0;
}

bool markForDeletion(HANDLE h, bool remove)
{
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = remove ? TRUE : FALSE;
    return ::SetFileInformationByHandle(h, FileDispositionInfo, &disposition, sizeof disposition) !=
           0;
}

void writeIntoDevice(const std::string& path, Pieces pieces)
{
    Handle h(::CreateFileW(widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, 0, nullptr));
    if (!h)
        failWithLastError(path);
    if (const int err = writeAll(h.get(), pieces))
        fail(path, err);
}

void replace(const std::string& path, const std::wstring& target, bool exists, Pieces pieces)
{
    const std::string folder = folderOf(path);
    std::wstring temporary;
    Handle h(INVALID_HANDLE_VALUE);
    bool marked = false;
    {
        // From the moment it exists until it has the target's name, the file goes when its
        // handle closes, whether this function returns, throws or the process ends.
        const std::lock_guard lock(committing());
        for (int attempt = 0; attempt < 100 && !h; ++attempt) {
            temporary = systemName(folder + temporaryName());
            h.reset(::CreateFileW(temporary.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_DELETE,
                                  nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
            if (!h && ::GetLastError() != ERROR_FILE_EXISTS)
                failWithLastError(path);
        }
        if (!h)
            failWithLastError(path);
        marked = markForDeletion(h.get(), true);
        if (!marked)
            unmarkedTemporaries().insert(temporary);
    }
    int err = writeAll(h.get(), pieces);
    const std::lock_guard lock(committing());
    unmarkedTemporaries().erase(temporary);
    if (err == 0 && marked && !markForDeletion(h.get(), false))
        err = errnoFromLastError();
    if (err != 0) {
        if (!marked)
            ::DeleteFileW(temporary.c_str());
        fail(path, err);
    }
    if (!h.close()) {
        err = errnoFromLastError();
        ::DeleteFileW(temporary.c_str());
        fail(path, err);
    }
    bool done = false;
    if (exists)
        done = ::ReplaceFileW(target.c_str(), temporary.c_str(), nullptr,
                              REPLACEFILE_IGNORE_MERGE_ERRORS | REPLACEFILE_IGNORE_ACL_ERRORS,
                              nullptr, nullptr) != 0;
    if (!done)
        done = ::MoveFileExW(temporary.c_str(), target.c_str(),
                             MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
    if (!done) {
        err = errnoFromLastError();
        ::DeleteFileW(temporary.c_str());
        fail(path, err);
    }
}

}  // namespace

void writeFileReplacing(const std::string& path, Pieces pieces)
{
    installConsoleHandler();
    if (const auto fd = descriptorNamed(path)) {
        writeIntoDescriptor(*fd, path, pieces);
        return;
    }
    switch (deviceName(path)) {
        case DeviceName::Written:
            writeIntoDevice(path, pieces);
            return;
        case DeviceName::Reserved:
            throw EFOpenError(ErrorKind::CannotCreate, path,
                              "Windows reserves this name for a device (CON, PRN, AUX, NUL, "
                              "COM1 to COM9, LPT1 to LPT9, with or without an extension)");
        case DeviceName::None:
            break;
    }
    if (path.empty())
        fail(path, ENOENT);
    const std::wstring target = systemName(path);
    const DWORD attributes = ::GetFileAttributesW(target.c_str());
    const bool exists = attributes != INVALID_FILE_ATTRIBUTES;
    if (exists && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        fail(path, EISDIR);
    if (exists && (attributes & FILE_ATTRIBUTE_READONLY) != 0)
        throw EFOpenError(ErrorKind::CannotCreate, path,
                          "Permission denied (the file is write-protected)");
    replace(path, target, exists, pieces);
}

void writeFileReplacing(const std::string& path, std::span<const std::uint8_t> bytes)
{
    const std::span<const std::uint8_t> one[] = {bytes};
    writeFileReplacing(path, one);
}

void writeIntoDescriptor(int fd, const std::string& shown, Pieces pieces)
{
    installConsoleHandler();
    const auto h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
    if (h == INVALID_HANDLE_VALUE)
        fail(shown, EBADF);
    DWORD mode = 0;
    if (::GetConsoleMode(h, &mode))
        throw EFOpenError(ErrorKind::CannotCreate, shown, "Is a terminal");
    if (::GetFileType(h) != FILE_TYPE_DISK) {
        if (const int err = writeAll(h, pieces))
            fail(shown, err);
        return;
    }
    // A file: a failed write past its old end is cut back to it.
    LARGE_INTEGER length{};
    LARGE_INTEGER start{};
    const LARGE_INTEGER zero{};
    if (!::GetFileSizeEx(h, &length) || !::SetFilePointerEx(h, zero, &start, FILE_CURRENT))
        failWithLastError(shown);
    if (const int err = writeAll(h, pieces)) {
        if (start.QuadPart >= length.QuadPart && ::SetFilePointerEx(h, length, nullptr, FILE_BEGIN))
            ::SetEndOfFile(h);
        fail(shown, err);
    }
}

namespace {

// A stream's pieces gathered whole: on Windows a stream is written once it has been made, with
// the same results as the pieces given at once (what it throws comes before anything is
// written), but not in bounded memory.
struct Gathered {
    std::vector<std::vector<std::uint8_t>> blocks;
    std::vector<std::span<const std::uint8_t>> pieces;

    explicit Gathered(PieceStream& stream)
    {
        for (;;) {
            const auto next = stream.next();
            if (next.empty())
                break;
            for (const auto& piece : next)
                blocks.emplace_back(piece.begin(), piece.end());
        }
        pieces.assign(blocks.begin(), blocks.end());
    }
};

}  // namespace

void writeFileReplacing(const std::string& path, PieceStream& stream)
{
    const Gathered all(stream);
    writeFileReplacing(path, all.pieces);
}

void writeIntoDescriptor(int fd, const std::string& shown, PieceStream& stream)
{
    const Gathered all(stream);
    writeIntoDescriptor(fd, shown, all.pieces);
}

}  // namespace orvane
