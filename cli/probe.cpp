#include "probe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <array>
#include <cerrno>
#include <cstring>
#include <span>

#include "posix_files.h"

namespace orvane::cli {

namespace {

// Reads up to `n` bytes from the start of the file; the count read.
std::size_t readStart(int fd, std::uint8_t* buffer, std::size_t n)
{
    std::size_t done = 0;
    while (done < n) {
        const ssize_t got = ::pread(fd, buffer + done, n - done, static_cast<off_t>(done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        done += static_cast<std::size_t>(got);
    }
    return done;
}

// The first bytes of a regular file, read without blocking, so that a FIFO put in place of the
// file after it was looked at cannot hold the run (it is then refused as not a regular file).
struct Head {
    std::array<std::uint8_t, kHeadBytes> bytes{};
    std::size_t got = 0;
    std::uint64_t fileSize = 0;
};

std::optional<Head> readHead(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return std::nullopt;
    struct stat st {};
    std::optional<Head> head;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        head.emplace();
        head->got = readStart(fd, head->bytes.data(), head->bytes.size());
        head->fileSize = static_cast<std::uint64_t>(st.st_size);
    }
    ::close(fd);
    return head;
}

}  // namespace

std::optional<PictureFacts> probePicture(const std::string& path)
{
    const auto h = readHead(path);
    if (!h)
        return std::nullopt;
    const std::span head(h->bytes.data(), h->got);
    PictureFacts facts;
    facts.format = sniffFormat(head, h->fileSize);
    if (facts.format == ImageFormat::Unknown)
        return std::nullopt;
    const auto header = formatRow(facts.format).header(head, h->fileSize);
    if (!header)
        return std::nullopt;
    facts.header = *header;
    facts.fileSize = h->fileSize;
    return facts;
}

}  // namespace orvane::cli
