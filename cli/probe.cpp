#include "probe.h"

#include "image.h"
#include "pixel.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <array>
#include <cerrno>
#include <cstring>
#include <span>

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
    std::array<std::uint8_t, 26> bytes{};
    std::size_t got = 0;
    std::uint64_t fileSize = 0;
};

std::optional<Head> readHead(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return std::nullopt;
    struct stat st {};
    Head head;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        head.got = readStart(fd, head.bytes.data(), head.bytes.size());
        head.fileSize = static_cast<std::uint64_t>(st.st_size);
    }
    ::close(fd);
    return head;
}

std::optional<PictureSize> bmpSize(const Head& h)
{
    const auto& head = h.bytes;
    if (h.got < 18 || head[0] != 'B' || head[1] != 'M')
        return std::nullopt;
    const std::uint32_t headerSize = le32(&head[14]);
    PictureSize size;
    if (headerSize == 12) {
        if (h.got < 14 + 8)
            return std::nullopt;
        size.width = le16(&head[18]);
        size.height = le16(&head[20]);
    } else if (headerSize >= 16 && headerSize <= 124) {
        if (h.got < 26)
            return std::nullopt;
        size.width = static_cast<std::int32_t>(le32(&head[18]));
        size.height = static_cast<std::int32_t>(le32(&head[22]));
        if (size.height < 0)
            size.height = -size.height;
    } else {
        return std::nullopt;
    }
    if (size.width <= 0 || size.height <= 0)
        return std::nullopt;
    return size;
}

}  // namespace

std::optional<PictureSize> probeBmpSize(const std::string& path)
{
    const auto head = readHead(path);
    return head ? bmpSize(*head) : std::nullopt;
}

std::optional<PictureSize> probePictureSize(const std::string& path)
{
    const auto h = readHead(path);
    if (!h)
        return std::nullopt;
    const auto& head = h->bytes;
    const auto be32 = [](const std::uint8_t* p) {
        return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
               (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
    };
    PictureSize size;
    switch (sniffFormat(std::span(head.data(), h->got), h->fileSize)) {
        case ImageFormat::Bmp:
            return bmpSize(*h);
        case ImageFormat::Png:
            // The signature, then IHDR's length and type, then its width and height.
            if (h->got < 24 || std::memcmp(&head[12], "IHDR", 4) != 0)
                return std::nullopt;
            size.width = be32(&head[16]);
            size.height = be32(&head[20]);
            break;
        case ImageFormat::Tga:
            size.width = le16(&head[12]);
            size.height = le16(&head[14]);
            break;
        case ImageFormat::Unknown:
            return std::nullopt;
    }
    if (size.width <= 0 || size.height <= 0)
        return std::nullopt;
    return size;
}

}  // namespace orvane::cli
