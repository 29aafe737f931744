#include "bmp.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string_view>

namespace orvane {

namespace {

constexpr std::size_t kFileHeader = 14;
constexpr std::size_t kInfoHeader = 40;
constexpr std::size_t kPixelOffset = kFileHeader + kInfoHeader;

void put16(std::uint8_t* p, std::uint32_t v)
{
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}

void put32(std::uint8_t* p, std::uint32_t v)
{
    put16(p, v & 0xFFFFu);
    put16(p + 2, v >> 16);
}

// The 54 header bytes for a 32-bit bitmap. 32-bit rows need no padding.
std::array<std::uint8_t, kPixelOffset> header(const TBitmap& bitmap)
{
    const auto w = static_cast<std::uint32_t>(bitmap.Width());
    const auto h = static_cast<std::uint32_t>(bitmap.Height());
    // TBitmap's pixel limit keeps this far below 4 GiB.
    const std::uint32_t imageBytes = w * h * 4u;
    std::array<std::uint8_t, kPixelOffset> b{};
    b[0] = 'B';
    b[1] = 'M';
    put32(&b[2], static_cast<std::uint32_t>(kPixelOffset) + imageBytes);  // file size
    put32(&b[10], static_cast<std::uint32_t>(kPixelOffset));              // pixel data offset
    put32(&b[14], static_cast<std::uint32_t>(kInfoHeader));
    put32(&b[18], w);
    put32(&b[22], h);   // positive: rows bottom-up
    put16(&b[26], 1);   // planes
    put16(&b[28], 32);  // bits per pixel
    put32(&b[30], 0);   // no compression
    put32(&b[34], imageBytes);
    // resolution, colours used and important colours stay 0
    return b;
}

std::string systemReason(int err)
{
    return std::strerror(err);
}

[[noreturn]] void failWrite(const std::string& path, int err)
{
    throw EFOpenError(ErrorKind::CannotCreate, path, systemReason(err));
}

// The header, then the rows bottom-up straight from the bitmap's memory, many rows per call.
void writeRows(int fd, const TBitmap& bitmap, const std::string& path)
{
    const auto head = header(bitmap);
    const std::size_t rowBytes = static_cast<std::size_t>(bitmap.Width()) * 4;
    std::vector<iovec> pieces;
    pieces.reserve(static_cast<std::size_t>(bitmap.Height()) + 1);
    pieces.push_back({const_cast<std::uint8_t*>(head.data()), head.size()});
    for (int y = bitmap.Height() - 1; y >= 0; --y)
        pieces.push_back({const_cast<std::uint32_t*>(bitmap.row(y)), rowBytes});

    std::size_t next = 0;
    while (next < pieces.size()) {
        const int count = static_cast<int>(std::min<std::size_t>(pieces.size() - next, IOV_MAX));
        ssize_t n = ::writev(fd, &pieces[next], count);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            failWrite(path, errno);
        }
        // Skip what was written; a short write leaves the rest of a piece for the next call.
        while (n > 0) {
            iovec& piece = pieces[next];
            const auto taken = std::min(static_cast<std::size_t>(n), piece.iov_len);
            piece.iov_base = static_cast<std::uint8_t*>(piece.iov_base) + taken;
            piece.iov_len -= taken;
            n -= static_cast<ssize_t>(taken);
            if (piece.iov_len == 0)
                ++next;
        }
    }
}

std::string folderOf(const std::string& path)
{
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

}  // namespace

std::vector<std::uint8_t> encodeBmp(const TBitmap& bitmap)
{
    const auto head = header(bitmap);
    std::vector<std::uint8_t> out(head.begin(), head.end());
    const std::size_t rowBytes = static_cast<std::size_t>(bitmap.Width()) * 4;
    out.resize(kPixelOffset + rowBytes * static_cast<std::size_t>(bitmap.Height()));
    std::uint8_t* dst = out.data() + kPixelOffset;
    // The words are 0x00RRGGBB, so on a little-endian machine a row is already B, G, R, X.
    static_assert(std::endian::native == std::endian::little);
    for (int y = bitmap.Height() - 1; y >= 0; --y, dst += rowBytes)
        std::memcpy(dst, bitmap.row(y), rowBytes);
    return out;
}

void writeBmp(const TBitmap& bitmap, const std::string& path)
{
    // A temporary in the same folder, so that the final rename stays on one file system and
    // replaces the target in one step.
    std::string temp = folderOf(path) + "/.orvane-XXXXXX";
    int fd = ::mkstemp(temp.data());
    if (fd < 0)
        failWrite(path, errno);
    try {
        // mkstemp creates the file 0600; give it the mode a new file would get.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        ::fchmod(fd, 0666 & ~mask);

        writeRows(fd, bitmap, path);
        const int closed = ::close(fd);
        fd = -1;
        if (closed != 0)
            failWrite(path, errno);
    } catch (...) {
        if (fd >= 0)
            ::close(fd);
        ::unlink(temp.c_str());
        throw;
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        failWrite(path, err);
    }
}

}  // namespace orvane
