// The Windows platform layer's helpers that the rest of the Windows build calls: names between
// the program's UTF-8 and the system's UTF-16, the key under which Windows takes two names for
// the same file, and the memory the system has free.
#pragma once

#ifdef _WIN32

#include <cstdint>
#include <optional>
#include <string>

namespace orvane::windows {

// UTF-8 to UTF-16 and back. An invalid sequence in either direction becomes U+FFFD, which no
// file name has, so that a damaged name is reported missing rather than taken for another.
std::wstring widen(const std::string& utf8);
std::string narrow(const std::wstring& utf16);

// The name as the system is given it: absolute with "\\?\" in front when it is longer than
// MAX_PATH allows without it, so that long paths work. Device names (NUL, CON) and relative
// names short enough are given as they are.
std::wstring systemName(const std::string& utf8);

// The same file's name, however it was written, as Windows compares names: absolute, "." and
// ".." steps gone, "/" as "\", short 8.3 names of the parts that exist made long, and in upper
// case by the system's own case table (NTFS names are case-insensitive).
std::string sameNameKey(const std::string& utf8);

// Physical memory the system has available now (GlobalMemoryStatusEx), or nothing.
std::optional<std::uint64_t> availableMemory();

// errno for the calling thread's last Windows error.
int errnoFromLastError();

}  // namespace orvane::windows

#endif
