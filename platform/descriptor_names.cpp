// The names that stand for a descriptor by themselves, the same on every system: the writers of
// Linux and of Windows both write into the descriptor such a name gives.
#include "file_writer.h"

#include <charconv>
#include <string_view>
#include <system_error>

namespace orvane {

std::optional<int> descriptorNamed(const std::string& path)
{
    if (path == "/dev/stdin")
        return 0;
    if (path == "/dev/stdout")
        return 1;
    if (path == "/dev/stderr")
        return 2;
    for (const std::string_view folder : {"/dev/fd/", "/proc/self/fd/", "/proc/thread-self/fd/"}) {
        if (!path.starts_with(folder))
            continue;
        const char* begin = path.data() + folder.size();
        const char* end = path.data() + path.size();
        int fd = -1;
        const auto [at, ec] = std::from_chars(begin, end, fd);
        // Digits only: from_chars takes no sign or blank, and "1/" or "01x" are other names.
        if (begin != end && ec == std::errc() && at == end && fd >= 0)
            return fd;
        return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace orvane
