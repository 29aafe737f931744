/*
 * Turns headerless sample files into a SampleImage, whole or a band of rows at a time. decodeRaw
 * and readRaw first settle the size with rawImageSize, then allocate through emptyImage, put the
 * file's bytes straight into the sample storage and let finish convert them in place. RawRowReader
 * checks the size once in its constructor and repeats the byte swap and row flip on each band it
 * reads. A length or size that does not fit throws through refuse, while failures of open and read
 * throw EFOpenError with the system's reason.
 */
#include "raw.h"

#include "bitmap.h"
#include "errors.h"
#include "file_bytes.h"
#include "huge_pages.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "posix_files.h"

namespace orvane {

namespace {

// Being noreturn lets rawImageSize end in a call to it without a value to return.
[[noreturn]] void refuse(const std::string& name, const std::string& what)
{
    throw EInvalidGraphic(ErrorKind::DamagedImage, name, what);
}

std::string sizeText(std::uint64_t n, int sampleBytes)
{
    return std::to_string(n)
        .append(" x ")
        .append(std::to_string(n))
        .append(" (")
        .append(std::to_string(n * n * static_cast<std::uint64_t>(sampleBytes)))
        .append(" bytes)");
}

// The largest n with n * n <= v.
std::uint64_t squareRootDown(std::uint64_t v)
{
    // The floating-point root is an estimate that rounding may put on either side, so the two
    // loops settle it: for v = 10 the result is 3, as 9 <= 10 < 16. The caller divides a length by
    // 2 or 4 first, which keeps v below 2^63 and (n + 1)^2 from wrapping.
    auto n = static_cast<std::uint64_t>(std::sqrt(static_cast<long double>(v)));
    while (n > 0 && n * n > v)
        --n;
    while ((n + 1) * (n + 1) <= v)
        ++n;
    return n;
}

// Swaps the bytes of each of `count` samples of `size` bytes in place when the file's order is
// not this machine's (little-endian) one.
void toNative(std::uint8_t* bytes, std::size_t count, int size, bool bigEndian)
{
    if (!bigEndian)
        return;
    for (std::size_t i = 0; i < count; ++i) {
        // A big-endian file holds 0x1234 as 12 34; reversed to 34 12 it reads as 0x1234 here. A
        // 4-byte float is reversed whole in the same way.
        std::uint8_t* s = bytes + i * static_cast<std::size_t>(size);
        std::reverse(s, s + size);
    }
}

void flipRows(std::uint8_t* bytes, std::size_t rowBytes, int height)
{
    std::vector<std::uint8_t> row(rowBytes);
    // Swaps the outermost pair and moves inward: of 5 rows, 0 and 4 then 1 and 3 change places and
    // row 2 stays. A height of 0 or 1 changes nothing.
    for (int top = 0, bottom = height - 1; top < bottom; ++top, --bottom) {
        std::uint8_t* a = bytes + static_cast<std::size_t>(top) * rowBytes;
        std::uint8_t* b = bytes + static_cast<std::size_t>(bottom) * rowBytes;
        std::memcpy(row.data(), a, rowBytes);
        std::memcpy(a, b, rowBytes);
        std::memcpy(b, row.data(), rowBytes);
    }
}

// An image of the size, its sample storage allocated; `data` the storage's bytes.
SampleImage emptyImage(int w, int h, int sampleBytes, std::uint8_t*& data)
{
    SampleImage image;
    image.width = w;
    image.height = h;
    image.channels = 1;
    const std::size_t n = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
    if (sampleBytes == 2) {
        image.depth = 16;
        resizeAdvised(image.samples, n);
        data = reinterpret_cast<std::uint8_t*>(image.samples.data());
    } else {
        image.depth = 32;
        image.floating = true;
        resizeAdvised(image.reals, n);
        data = reinterpret_cast<std::uint8_t*>(image.reals.data());
    }
    return image;
}

// Swapping works inside a sample and flipping moves whole rows, so neither depends on the other's
// order. Both work in place, without a second copy of the image.
void finish(SampleImage& image, std::uint8_t* data, int sampleBytes, const RawOptions& options)
{
    const std::size_t n =
        static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height);
    toNative(data, n, sampleBytes, options.bigEndian);
    if (options.flipRows)
        flipRows(data,
                 static_cast<std::size_t>(image.width) * static_cast<std::size_t>(sampleBytes),
                 image.height);
}

}  // namespace

int rawSampleBytes(const std::string& path)
{
    // Only the text after the last dot counts, in either case, so "a.R32" gives 4. A dot in a
    // folder name, as in "a.r32/b", yields the extension "r32/b" and so 2.
    const auto dot = path.rfind('.');
    if (dot == std::string::npos)
        return 2;
    std::string ext = path.substr(dot + 1);
    // The parameter is unsigned char because tolower is undefined for negative values other than
    // EOF.
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return ext == "r32" ? 4 : 2;
}

namespace {

bool sizeWithin(std::int64_t w, std::int64_t h, bool streamed)
{
    // A streamed image is bounded by its sides alone, since a band and not the whole image is held
    // in memory.
    if (streamed)
        return w > 0 && h > 0 && w <= kMaxStreamedSide && h <= kMaxStreamedSide;
    return TBitmap::sizeAllowed(w, h);
}

}  // namespace

std::pair<int, int> rawImageSize(std::uint64_t length, int sampleBytes, const RawOptions& options,
                                 const std::string& name, bool streamed)
{
    const auto b = static_cast<std::uint64_t>(sampleBytes);
    const std::string kind = sampleBytes == 2 ? "16-bit" : "32-bit float";
    if (options.size) {
        const auto [w, h] = *options.size;
        // The limits come first because the casts and the product below rely on sides in range.
        if (!sizeWithin(w, h, streamed))
            refuse(name, "the size given, " + std::to_string(w) + " x " + std::to_string(h) +
                             ", is beyond the limits");
        const std::uint64_t want =
            static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h) * b;
        if (want != length)
            refuse(name, "its length, " + std::to_string(length) + " bytes, is not that of " +
                             std::to_string(w) + " x " + std::to_string(h) + " " + kind +
                             " samples (" + std::to_string(want) + " bytes)");
        return {static_cast<int>(w), static_cast<int>(h)};
    }
    // Without this, 0 would pass the test below as a square of side 0.
    if (length == 0)
        refuse(name, "the file is empty");
    const std::uint64_t n = squareRootDown(length / b);
    // The remainder has to be tested too, as the division drops it: 131072 bytes of 16-bit samples
    // are 256 x 256, while 131073 also divide to 65536 but are no whole number of samples.
    if (length % b == 0 && n * n == length / b) {
        if (!sizeWithin(static_cast<std::int64_t>(n), static_cast<std::int64_t>(n), streamed))
            refuse(name, "its size, " + sizeText(n, sampleBytes) + ", is beyond the limits");
        return {static_cast<int>(n), static_cast<int>(n)};
    }
    std::string what = "its length, " + std::to_string(length) + " bytes, is no square image of " +
                       kind + " samples: the nearest are ";
    // n is 0 when the file is shorter than one sample, so only 1 x 1 is offered. Otherwise the
    // squares on both sides are: 20 bytes of 16-bit samples give 3 x 3 (18 bytes) and 4 x 4 (32
    // bytes).
    if (n == 0)
        what.append(sizeText(1, sampleBytes));
    else
        what.append(sizeText(n, sampleBytes)).append(" and ").append(sizeText(n + 1, sampleBytes));
    what.append("; give the size with --size WxH");
    refuse(name, what);
}

SampleImage decodeRaw(std::span<const std::uint8_t> bytes, const std::string& name, int sampleBytes,
                      const RawOptions& options)
{
    const auto [w, h] = rawImageSize(bytes.size(), sampleBytes, options, name);
    std::uint8_t* data = nullptr;
    SampleImage image = emptyImage(w, h, sampleBytes, data);
    // This fits exactly, because rawImageSize returns only sizes whose product with sampleBytes is
    // the length it was given.
    std::memcpy(data, bytes.data(), bytes.size());
    finish(image, data, sampleBytes, options);
    return image;
}

SampleImage readRaw(const std::string& path, const RawOptions& options)
{
    const int sampleBytes = rawSampleBytes(path);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        throw EFOpenError(ErrorKind::CannotOpen, path, std::strerror(errno));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    // A pipe or device has no st_size to work from, so its bytes are read to the end first and the
    // size is found from their count.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return decodeRaw(readFileBytes(path), path, sampleBytes, options);
    const auto length = static_cast<std::uint64_t>(st.st_size);
    const auto [w, h] = rawImageSize(length, sampleBytes, options, path);
    std::uint8_t* data = nullptr;
    SampleImage image = emptyImage(w, h, sampleBytes, data);
    std::uint64_t done = 0;
    while (done < length) {
        // read may deliver fewer bytes than asked for, so each turn goes on from `done`. Bytes
        // added to the file after fstat are not read.
        const ssize_t got = ::read(fd, data + done, static_cast<std::size_t>(length - done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            throw EFOpenError(ErrorKind::CannotRead, path, std::strerror(errno));
        if (got == 0)
            refuse(path, "the file ended before its samples did (it shrank while read)");
        done += static_cast<std::uint64_t>(got);
    }
    finish(image, data, sampleBytes, options);
    return image;
}

RawRowReader::RawRowReader(const std::string& path, const RawOptions& options)
    : path_(path), options_(options)
{
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd_ < 0)
        throw EFOpenError(ErrorKind::CannotOpen, path, std::strerror(errno));
    struct stat st {};
    // Returning here leaves width_ at 0, which makes streams() false and read() throw; the caller
    // has to use readRaw for such a file.
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || rawSampleBytes(path) != 2)
        return;
    const auto [w, h] =
        rawImageSize(static_cast<std::uint64_t>(st.st_size), 2, options, path, /*streamed=*/true);
    width_ = w;
    height_ = h;
}

RawRowReader::~RawRowReader()
{
    ::close(fd_);
}

void RawRowReader::read(int y, int n, std::uint16_t* out)
{
    // Comparing n with height_ - y avoids the sum y + n, which could overflow. n = 0 passes and
    // reads nothing.
    if (!streams() || y < 0 || n < 0 || n > height_ - y)
        throw std::logic_error("RawRowReader: rows " + std::to_string(y) +
                               " and on cannot be read");
    const std::size_t rowBytes = static_cast<std::size_t>(width_) * 2;
    auto* bytes = reinterpret_cast<std::uint8_t*>(out);
    // With --flip-rows the image's rows [y, y + n) are the file's last ones, in reverse.
    const int first = options_.flipRows ? height_ - y - n : y;
    const std::size_t length = rowBytes * static_cast<std::size_t>(n);
    const auto offset = static_cast<std::uint64_t>(first) * rowBytes;
    for (std::size_t done = 0; done < length;) {
        // pread takes its own offset and leaves the descriptor's position alone, so bands can be
        // asked for in any order.
        const ssize_t got =
            ::pread(fd_, bytes + done, length - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            throw EFOpenError(ErrorKind::CannotRead, path_, std::strerror(errno));
        if (got == 0)
            refuse(path_, "the file ended before its samples did (it shrank while read)");
        done += static_cast<std::size_t>(got);
    }
    toNative(bytes, static_cast<std::size_t>(width_) * static_cast<std::size_t>(n), 2,
             options_.bigEndian);
    // The band arrives in file order. With 100 rows, y = 10 and n = 20, file rows 70 to 89 were
    // read, and image row 10 is file row 89, so the band must be turned over as well.
    if (options_.flipRows)
        flipRows(bytes, rowBytes, n);
}

SampleImage readRawDefault(const std::string& path)
{
    return readRaw(path, RawOptions{});
}

}  // namespace orvane
