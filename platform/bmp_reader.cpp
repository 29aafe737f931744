// The BMP decoder. One parser and one set of row decoders serve both entry points: readBmp pulls
// the bytes from the file in blocks, decodeBmp from memory. Every size is checked, in 64-bit
// arithmetic, against the limits and against the length of the input before the bitmap is
// allocated, so a hostile header costs nothing.
#include "bmp.h"
#include "format_table.h"
#include "pixel.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "posix_files.h"

namespace orvane {

BmpError::BmpError(BmpErrorCode code, const std::string& file, const std::string& what)
    : EInvalidGraphic(ErrorKind::DamagedBitmap, file, what), code_(code)
{
}

namespace {

// The row decoders write the words straight from the file's byte order.
static_assert(std::endian::native == std::endian::little);

constexpr std::uint64_t kFileHeaderSize = 14;
// Rows are read and decoded in blocks of about this many bytes: large enough for few system
// calls, small enough to stay in cache and never to double the memory a large image takes.
constexpr std::size_t kBlockBytes = std::size_t{1} << 20;

enum Compression : std::uint32_t {
    kRgb = 0,
    kRle8 = 1,
    kRle4 = 2,
    kBitfields = 3,
    kAlphaBitfields = 6,  // bit fields with an alpha mask (Windows CE)
};

std::string str(std::uint64_t v)
{
    return std::to_string(v);
}

std::string hex(std::uint32_t v)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string s = "0x00000000";
    for (int i = 9; i >= 2; --i, v >>= 4)
        s[static_cast<std::size_t>(i)] = digits[v & 0xFu];
    return s;
}

// Where the bytes come from. The decoder never asks for bytes beyond size().
class ByteSource {
public:
    explicit ByteSource(std::string name) : name_(std::move(name)) {}
    virtual ~ByteSource() = default;
    ByteSource(const ByteSource&) = delete;
    ByteSource& operator=(const ByteSource&) = delete;

    const std::string& name() const { return name_; }
    virtual std::uint64_t size() const = 0;
    // The n bytes at `offset`: either a pointer into the source's own memory or `scratch`
    // (at least n bytes) filled with them. Precondition: offset + n <= size().
    virtual const std::uint8_t* fetch(std::uint64_t offset, std::size_t n,
                                      std::uint8_t* scratch) = 0;

    [[noreturn]] void fail(BmpErrorCode code, const std::string& what) const
    {
        throw BmpError(code, name_, what);
    }

private:
    std::string name_;
};

class MemorySource final : public ByteSource {
public:
    MemorySource(std::span<const std::uint8_t> bytes, const std::string& name)
        : ByteSource(name), bytes_(bytes)
    {
    }
    std::uint64_t size() const override { return bytes_.size(); }
    const std::uint8_t* fetch(std::uint64_t offset, std::size_t, std::uint8_t*) override
    {
        return bytes_.data() + offset;
    }

private:
    std::span<const std::uint8_t> bytes_;
};

class FileSource final : public ByteSource {
public:
    explicit FileSource(const std::string& path) : ByteSource(path)
    {
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0)
            failOpen(errno);
        struct stat st {};
        if (::fstat(fd_, &st) != 0)
            failOpen(errno);
        // A folder opens fine on Linux; say so now rather than fail on the first read.
        if (S_ISDIR(st.st_mode))
            failOpen(EISDIR);
        size_ = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    }
    ~FileSource() override
    {
        if (fd_ >= 0)
            ::close(fd_);
    }

    std::uint64_t size() const override { return size_; }

    const std::uint8_t* fetch(std::uint64_t offset, std::size_t n, std::uint8_t* scratch) override
    {
        std::size_t done = 0;
        while (done < n) {
            const ssize_t got =
                ::pread(fd_, scratch + done, n - done, static_cast<off_t>(offset + done));
            if (got < 0) {
                if (errno == EINTR)
                    continue;
                throw EFOpenError(ErrorKind::CannotRead, name(), std::strerror(errno));
            }
            // The file shrank after its length was taken.
            if (got == 0)
                fail(BmpErrorCode::Truncated, "file is truncated: it shrank while being read");
            done += static_cast<std::size_t>(got);
        }
        return scratch;
    }

private:
    [[noreturn]] void failOpen(int err)
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
        throw EFOpenError(ErrorKind::CannotOpen, name(), std::strerror(err));
    }

    int fd_ = -1;
    std::uint64_t size_ = 0;
};

// Copies n bytes at `offset` into dst.
void copyFrom(ByteSource& src, std::uint64_t offset, std::uint64_t n, std::uint8_t* dst)
{
    const std::uint8_t* p = src.fetch(offset, static_cast<std::size_t>(n), dst);
    if (p != dst)
        std::memcpy(dst, p, static_cast<std::size_t>(n));
}

// One colour field of a 16- or 32-bit pixel, expanded to 8 bits as round(v * 255 / max).
class Channel {
public:
    Channel() = default;
    // Precondition: mask is zero or one run of set bits.
    explicit Channel(std::uint32_t mask)
    {
        if (mask == 0)
            return;  // a missing field reads as 0
        shift_ = static_cast<unsigned>(std::countr_zero(mask));
        max_ = mask >> shift_;
        // Fields up to 16 bits (every 16-bit image, most 32-bit ones) go through a table.
        if (max_ <= 0xFFFFu) {
            table_.resize(std::size_t{max_} + 1);
            for (std::uint32_t v = 0; v <= max_; ++v)
                table_[v] = expand(v);
        }
    }

    std::uint32_t level(std::uint32_t pixel) const
    {
        const std::uint32_t v = (pixel >> shift_) & max_;
        return table_.empty() ? expand(v) : table_[v];
    }

private:
    std::uint8_t expand(std::uint32_t v) const
    {
        if (max_ == 0)
            return 0;
        // round half up of v * 255 / max, exact in 64 bits for any 32-bit field
        const std::uint64_t m = max_;
        return static_cast<std::uint8_t>((std::uint64_t{v} * 510u + m) / (2u * m));
    }

    unsigned shift_ = 0;
    std::uint32_t max_ = 0;
    std::vector<std::uint8_t> table_;
};

// The headers' fields as the file stores them, before any of them is checked.
enum class HeaderKind { Os2v1, Windows, Os2v2 };

struct BmpHeader {
    std::uint64_t fileSize = 0;
    std::uint32_t headerSize = 0;  // of the information header
    HeaderKind kind = HeaderKind::Windows;
    std::uint64_t pixelOffset = 0;
    std::int64_t width = 0;
    std::int64_t height = 0;  // negative: rows stored top-down
    std::uint32_t planes = 0;
    std::uint32_t bpp = 0;
    std::uint32_t compression = kRgb;
    std::uint32_t colorsUsed = 0;
    // Red, green, blue and alpha masks where the information header holds them (52 bytes and
    // more; alpha from 56); zero otherwise.
    std::array<std::uint32_t, 4> masks{};

    std::uint64_t headersEnd() const { return kFileHeaderSize + headerSize; }
};

// What the headers say, once checked.
struct Layout {
    int width = 0;
    int height = 0;  // rows, always > 0
    bool topDown = false;
    unsigned bpp = 0;
    std::uint32_t compression = kRgb;
    std::array<std::uint32_t, 3> masks{};  // red, green, blue for 16 and 32 bits
    std::uint64_t pixelOffset = 0;
    std::uint64_t stride = 0;                  // bytes per stored row, padded to 4
    std::array<std::uint32_t, 256> palette{};  // words; indices past the file's palette read black
};

bool isBitfields(std::uint32_t compression)
{
    return compression == kBitfields || compression == kAlphaBitfields;
}

bool isRle(std::uint32_t compression)
{
    return compression == kRle8 || compression == kRle4;
}

[[noreturn]] void failTruncated(const ByteSource& src, const std::string& what, std::uint64_t need,
                                std::uint64_t have)
{
    src.fail(BmpErrorCode::Truncated, "file is truncated: " + what + " " + str(need) + " bytes, " +
                                          str(have) + " available");
}

bool isContiguous(std::uint32_t mask)
{
    const std::uint32_t low = mask >> std::countr_zero(mask);
    return (low & (low + 1)) == 0;
}

// The colour masks; an alpha mask is read where the file has one but plays no part.
void checkMasks(const ByteSource& src, const std::array<std::uint32_t, 3>& masks, unsigned bpp)
{
    if (masks[0] == 0 && masks[1] == 0 && masks[2] == 0)
        src.fail(BmpErrorCode::BadBitfields, "bit-field masks are all zero");
    std::uint32_t seen = 0;
    for (std::uint32_t m : masks) {
        if (m == 0)
            continue;
        if (bpp == 16 && m > 0xFFFFu)
            src.fail(BmpErrorCode::BadBitfields,
                     "bit-field mask " + hex(m) + " does not fit in 16 bits per pixel");
        if (!isContiguous(m))
            src.fail(BmpErrorCode::BadBitfields, "bit-field mask " + hex(m) + " is not contiguous");
        if ((seen & m) != 0)
            src.fail(BmpErrorCode::BadBitfields, "bit-field masks overlap");
        seen |= m;
    }
}

std::string compressionName(std::uint32_t c)
{
    switch (c) {
        case kRle8:
            return "RLE8";
        case kRle4:
            return "RLE4";
        case kBitfields:
            return "bit fields";
        case kAlphaBitfields:
            return "bit fields with alpha";
        default:
            return "none";
    }
}

// Reads the file header and the information header into their fields. Fails only where the
// bytes are not there, the file is not a BMP file or the header's size names no known layout.
BmpHeader readHeader(ByteSource& src)
{
    BmpHeader h;
    h.fileSize = src.size();
    if (h.fileSize == 0)
        src.fail(BmpErrorCode::EmptyFile, "empty file");

    // File header (14 bytes) and the information header's size field.
    std::array<std::uint8_t, kFileHeaderSize + 124> head{};
    const std::uint64_t firstPart = std::min<std::uint64_t>(h.fileSize, kFileHeaderSize + 4);
    copyFrom(src, 0, firstPart, head.data());
    if (firstPart >= 2 && (head[0] != 'B' || head[1] != 'M'))
        src.fail(BmpErrorCode::BadSignature, "not a BMP file (it does not start with \"BM\")");
    if (firstPart < kFileHeaderSize + 4)
        failTruncated(src, "header needs", kFileHeaderSize + 4, h.fileSize);

    h.headerSize = le32(&head[14]);
    const bool windows = h.headerSize == 40 || h.headerSize == 52 || h.headerSize == 56 ||
                         h.headerSize == 108 || h.headerSize == 124;
    // OS/2 2.x headers are any prefix of 16 to 64 bytes of a 64-byte header whose first 40
    // bytes match the Windows one; absent fields are 0.
    if (h.headerSize == 12)
        h.kind = HeaderKind::Os2v1;
    else if (windows)
        h.kind = HeaderKind::Windows;
    else if (h.headerSize >= 16 && h.headerSize <= 64)
        h.kind = HeaderKind::Os2v2;
    else
        src.fail(BmpErrorCode::BadHeaderSize, "header size " + str(h.headerSize) + " is invalid");
    if (h.fileSize < h.headersEnd())
        failTruncated(src, "header needs", h.headersEnd(), h.fileSize);
    copyFrom(src, 0, h.headersEnd(), head.data());

    h.pixelOffset = le32(&head[10]);
    const std::uint8_t* info = &head[kFileHeaderSize];
    if (h.kind == HeaderKind::Os2v1) {
        h.width = le16(info + 4);
        h.height = le16(info + 6);
        h.planes = le16(info + 8);
        h.bpp = le16(info + 10);
        return h;
    }
    h.width = static_cast<std::int32_t>(le32(info + 4));
    h.height = static_cast<std::int32_t>(le32(info + 8));
    h.planes = le16(info + 12);
    h.bpp = le16(info + 14);
    h.compression = le32(info + 16);
    h.colorsUsed = le32(info + 32);
    if (h.kind == HeaderKind::Windows && h.headerSize >= 52)
        h.masks = {le32(info + 40), le32(info + 44), le32(info + 48),
                   h.headerSize >= 56 ? le32(info + 52) : 0};
    return h;
}

// Checks the header's fields against each other and the limits; the result holds everything
// but the masks, the pixel offset and the palette.
Layout checkHeader(const ByteSource& src, const BmpHeader& h)
{
    if (h.planes != 1)
        src.fail(BmpErrorCode::BadPlanes, "planes " + str(h.planes) + " is invalid (must be 1)");
    const std::uint32_t bpp = h.bpp;
    if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32)
        src.fail(BmpErrorCode::BadBitCount, "bits per pixel " + str(bpp) + " is invalid");
    // Bit fields with an alpha mask (6, written by Windows CE tools) read as bit fields; the
    // alpha mask plays no part. OS/2 2.x numbers 3 and 4 are Huffman and RLE24, not bit fields;
    // neither is supported.
    const std::uint32_t compression = h.compression;
    if (!(compression <= kRle4 || (isBitfields(compression) && h.kind == HeaderKind::Windows)))
        src.fail(BmpErrorCode::UnsupportedCompression,
                 "unsupported compression " + str(compression));
    const unsigned wantBpp = compression == kRle8 ? 8 : compression == kRle4 ? 4 : 0;
    if ((wantBpp != 0 && bpp != wantBpp) || (isBitfields(compression) && bpp != 16 && bpp != 32))
        src.fail(BmpErrorCode::BadBitCount, "bits per pixel " + str(bpp) +
                                                " is invalid with compression " +
                                                compressionName(compression));

    if (h.width <= 0)
        src.fail(BmpErrorCode::BadDimensions, "width " + std::to_string(h.width) + " is invalid");
    if (h.height == 0)
        src.fail(BmpErrorCode::BadDimensions, "height 0 is invalid");
    const bool topDown = h.height < 0;
    // A run-length stream is laid out bottom-up by its escapes; a top-down one has no meaning.
    if (topDown && isRle(compression))
        src.fail(BmpErrorCode::BadDimensions,
                 "top-down rows are not allowed with run-length compression");
    const std::int64_t height = topDown ? -h.height : h.height;  // 64-bit: -INT32_MIN is fine
    if (!TBitmap::sizeAllowed(h.width, height))
        src.fail(BmpErrorCode::TooLarge, "dimensions " + std::to_string(h.width) + " x " +
                                             std::to_string(height) + " exceed the limit");

    Layout lay;
    lay.width = static_cast<int>(h.width);
    lay.height = static_cast<int>(height);
    lay.topDown = topDown;
    lay.bpp = bpp;
    lay.compression = compression;
    lay.stride = (static_cast<std::uint64_t>(h.width) * bpp + 31) / 32 * 4;
    return lay;
}

// The colour masks: with bit-field compression inside the larger Windows headers, else in 12
// bytes after a 40-byte one (16 with the alpha mask). Without it the masks are ignored and the
// defaults apply. Returns where the tables after the headers end.
std::uint64_t readMasks(ByteSource& src, const BmpHeader& h, Layout& lay)
{
    std::uint64_t tablesEnd = h.headersEnd();
    if (isBitfields(lay.compression)) {
        if (h.headerSize == 40) {
            const std::size_t count = lay.compression == kAlphaBitfields ? 4 : 3;
            tablesEnd += 4 * count;
            if (h.fileSize < tablesEnd)
                failTruncated(src, "bit-field masks need", tablesEnd, h.fileSize);
            std::array<std::uint8_t, 16> m{};
            const std::uint8_t* p = src.fetch(h.headersEnd(), 4 * count, m.data());
            lay.masks = {le32(p), le32(p + 4), le32(p + 8)};
        } else {
            lay.masks = {h.masks[0], h.masks[1], h.masks[2]};
        }
        checkMasks(src, lay.masks, lay.bpp);
    } else if (lay.bpp == 16) {
        lay.masks = {0x7C00u, 0x03E0u, 0x001Fu};
    } else if (lay.bpp == 32) {
        lay.masks = {0xFF0000u, 0xFF00u, 0xFFu};
    }
    return tablesEnd;
}

void checkPixelOffset(const ByteSource& src, const BmpHeader& h, std::uint64_t tablesEnd)
{
    if (h.pixelOffset < tablesEnd)
        src.fail(BmpErrorCode::BadPixelOffset,
                 "pixel data offset " + str(h.pixelOffset) + " points inside the headers");
    if (h.pixelOffset > h.fileSize)
        src.fail(BmpErrorCode::BadPixelOffset, "pixel data offset " + str(h.pixelOffset) +
                                                   " is past the end of the file (" +
                                                   str(h.fileSize) + " bytes)");
}

// The palette of a 1- to 8-bit image, which starts where the masks end. Its declared size must
// lie within the file; of a palette larger than the pixels can index (some writers store 300
// colours for 8-bit pixels) only the entries they can index are read, as other readers do.
void readPalette(ByteSource& src, const BmpHeader& h, std::uint64_t tablesEnd, Layout& lay)
{
    if (lay.bpp > 8)
        return;
    const std::uint64_t maxColors = std::uint64_t{1} << lay.bpp;
    const std::uint64_t entrySize = h.kind == HeaderKind::Os2v1 ? 3 : 4;
    std::uint64_t count = h.colorsUsed;
    if (count == 0) {
        // A palette of implied size may stop short where the pixel data begins; older writers,
        // OS/2 1.x ones above all, relied on that.
        count = std::min(maxColors, (h.pixelOffset - tablesEnd) / entrySize);
    }
    const std::uint64_t paletteEnd = tablesEnd + count * entrySize;
    if (paletteEnd > h.fileSize)
        src.fail(BmpErrorCode::BadPaletteSize, "palette of " + str(count) + " colours needs " +
                                                   str(count * entrySize) + " bytes, " +
                                                   str(h.fileSize - tablesEnd) + " available");
    const std::uint64_t used = std::min(count, maxColors);
    std::array<std::uint8_t, 256 * 4> raw{};
    const std::uint8_t* p =
        src.fetch(tablesEnd, static_cast<std::size_t>(used * entrySize), raw.data());
    for (std::uint64_t i = 0; i < used; ++i, p += entrySize)
        lay.palette[i] = (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
}

void checkPixelData(const ByteSource& src, const BmpHeader& h, const Layout& lay)
{
    if (isRle(lay.compression))
        return;  // a stream's length is known only by decoding it
    const std::uint64_t need = lay.stride * static_cast<std::uint64_t>(lay.height);
    if (need > h.fileSize - lay.pixelOffset)
        failTruncated(src, "pixel data needs", need, h.fileSize - lay.pixelOffset);
}

// Reads and checks the headers, the masks and the palette, in the order the file holds them.
// Throws BmpError on anything damaged; on return every size in the layout is within the limits
// and, for uncompressed data, within the file.
Layout parseHeaders(ByteSource& src)
{
    const BmpHeader header = readHeader(src);
    Layout lay = checkHeader(src, header);
    const std::uint64_t tablesEnd = readMasks(src, header, lay);
    checkPixelOffset(src, header, tablesEnd);
    lay.pixelOffset = header.pixelOffset;
    readPalette(src, header, tablesEnd, lay);
    checkPixelData(src, header, lay);
    return lay;
}

// Turns one stored row into `width` words. Each decoder is a tight loop over the row.
class RowDecoder {
public:
    explicit RowDecoder(const Layout& lay) : lay_(lay)
    {
        if (lay.bpp == 16 || lay.bpp == 32) {
            plain32_ = lay.bpp == 32 &&
                       lay.masks == std::array<std::uint32_t, 3>{0xFF0000u, 0xFF00u, 0xFFu};
            if (!plain32_)
                channels_ = {Channel(lay.masks[0]), Channel(lay.masks[1]), Channel(lay.masks[2])};
        }
    }

    void operator()(const std::uint8_t* src, std::uint32_t* dst) const
    {
        const int w = lay_.width;
        const std::uint32_t* pal = lay_.palette.data();
        switch (lay_.bpp) {
            case 1:
                for (int x = 0; x < w; ++x)
                    dst[x] = pal[(src[x >> 3] >> (7 - (x & 7))) & 1u];
                break;
            case 4:
                for (int x = 0; x < w; ++x)
                    dst[x] = pal[(src[x >> 1] >> ((x & 1) ? 0 : 4)) & 0xFu];
                break;
            case 8:
                for (int x = 0; x < w; ++x)
                    dst[x] = pal[src[x]];
                break;
            case 24:
                for (int x = 0; x < w; ++x, src += 3)
                    dst[x] = (std::uint32_t{src[2]} << 16) | (std::uint32_t{src[1]} << 8) | src[0];
                break;
            case 16:
                for (int x = 0; x < w; ++x, src += 2) {
                    const std::uint32_t v = le16(src);
                    dst[x] = (channels_[0].level(v) << 16) | (channels_[1].level(v) << 8) |
                             channels_[2].level(v);
                }
                break;
            case 32:
                if (plain32_) {
                    // The stored bytes are already B, G, R, X: copy and clear the unused byte.
                    std::memcpy(dst, src, static_cast<std::size_t>(w) * 4);
                    for (int x = 0; x < w; ++x)
                        dst[x] &= 0x00FFFFFFu;
                } else {
                    for (int x = 0; x < w; ++x, src += 4) {
                        const std::uint32_t v = le32(src);
                        dst[x] = (channels_[0].level(v) << 16) | (channels_[1].level(v) << 8) |
                                 channels_[2].level(v);
                    }
                }
                break;
            default:
                break;  // parseHeaders admits no other depth
        }
    }

private:
    const Layout& lay_;
    bool plain32_ = false;
    std::array<Channel, 3> channels_;
};

void decodeUncompressed(ByteSource& src, const Layout& lay, TBitmap& bitmap)
{
    const RowDecoder decodeRow(lay);
    const std::size_t stride = static_cast<std::size_t>(lay.stride);
    const int rowsPerBlock = static_cast<int>(
        std::clamp<std::size_t>(kBlockBytes / stride, 1, static_cast<std::size_t>(lay.height)));
    std::vector<std::uint8_t> scratch(stride * static_cast<std::size_t>(rowsPerBlock));
    for (int first = 0; first < lay.height; first += rowsPerBlock) {
        const int n = std::min(rowsPerBlock, lay.height - first);
        const std::uint8_t* block =
            src.fetch(lay.pixelOffset + static_cast<std::uint64_t>(first) * stride,
                      stride * static_cast<std::size_t>(n), scratch.data());
        for (int i = 0; i < n; ++i) {
            const int stored = first + i;  // rows in file order
            const int y = lay.topDown ? stored : lay.height - 1 - stored;
            decodeRow(block + stride * static_cast<std::size_t>(i), bitmap.row(y));
        }
    }
}

// Reads a run-length stream byte by byte through a buffer, so that the stream, however long,
// is never held whole.
class StreamReader {
public:
    StreamReader(ByteSource& src, std::uint64_t begin) : src_(src), pos_(begin) {}

    std::uint64_t position() const { return pos_; }
    bool atEnd() const { return pos_ >= src_.size(); }

    // The next byte of the item (run or escape) that starts at `itemStart`, which the error
    // names when the file ends inside it.
    std::uint8_t next(std::uint64_t itemStart)
    {
        if (pos_ >= bufEnd_) {
            if (atEnd())
                src_.fail(BmpErrorCode::BadRle, "bad run-length data at byte " + str(itemStart) +
                                                    ": the file ends inside it");
            const std::size_t n =
                static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, src_.size() - pos_));
            data_ = src_.fetch(pos_, n, buf_.data());
            bufStart_ = pos_;
            bufEnd_ = pos_ + n;
        }
        return data_[pos_++ - bufStart_];
    }

private:
    static constexpr std::size_t kChunk = 64 * 1024;
    ByteSource& src_;
    std::uint64_t pos_;
    std::uint64_t bufStart_ = 0;
    std::uint64_t bufEnd_ = 0;
    const std::uint8_t* data_ = nullptr;
    std::array<std::uint8_t, kChunk> buf_{};
};

// RLE8 and RLE4. The bitmap starts as palette entry 0, which is what every pixel the stream
// skips (by delta, end of line or end of bitmap) keeps. Any run that would leave its row or the
// image is refused rather than clipped or wrapped: no two readers agree on those.
void decodeRle(ByteSource& src, const Layout& lay, TBitmap& bitmap)
{
    std::fill_n(bitmap.words(),
                static_cast<std::size_t>(lay.width) * static_cast<std::size_t>(lay.height),
                lay.palette[0]);
    const bool four = lay.compression == kRle4;
    const std::uint32_t* pal = lay.palette.data();
    const std::int64_t w = lay.width;
    const std::int64_t h = lay.height;
    std::int64_t x = 0;
    std::int64_t y = 0;  // stored row, counted from the bottom

    auto bad = [&](std::uint64_t at, const std::string& why) {
        src.fail(BmpErrorCode::BadRle, "bad run-length data at byte " + str(at) + ": " + why);
    };
    // The stream may run on to the end of the file; the reader's 64 KiB buffer is all the memory
    // it takes.
    auto stream = std::make_unique<StreamReader>(src, lay.pixelOffset);
    while (y < h) {
        const std::uint64_t at = stream->position();
        if (stream->atEnd())
            bad(at, "the data ends before the end of the bitmap");
        const unsigned count = stream->next(at);
        const unsigned code = stream->next(at);
        if (count > 0) {
            if (x + count > w)
                bad(at, "a run of " + str(count) + " goes past the end of row " + str(y));
            std::uint32_t* row = bitmap.row(static_cast<int>(h - 1 - y)) + x;
            if (four) {
                const std::uint32_t c[2] = {pal[code >> 4], pal[code & 0xFu]};
                for (unsigned i = 0; i < count; ++i)
                    row[i] = c[i & 1u];
            } else {
                std::fill_n(row, count, pal[code]);
            }
            x += count;
            continue;
        }
        switch (code) {
            case 0:  // end of line
                x = 0;
                ++y;
                break;
            case 1:  // end of bitmap
                return;
            case 2: {  // delta: move right and up
                const unsigned dx = stream->next(at);
                const unsigned dy = stream->next(at);
                if (x + dx > w || y + dy > h)
                    bad(at, "a move of " + str(dx) + ", " + str(dy) + " leaves the image");
                x += dx;
                y += dy;
                break;
            }
            default: {  // absolute run of `code` pixels, padded to a 16-bit boundary
                if (x + code > w)
                    bad(at, "a run of " + str(code) + " goes past the end of row " + str(y));
                std::uint32_t* row = bitmap.row(static_cast<int>(h - 1 - y)) + x;
                const unsigned bytes = four ? (code + 1) / 2 : code;
                for (unsigned i = 0; i < bytes; ++i) {
                    const unsigned b = stream->next(at);
                    if (four) {
                        row[2 * i] = pal[b >> 4];
                        if (2 * i + 1 < code)
                            row[2 * i + 1] = pal[b & 0xFu];
                    } else {
                        row[i] = pal[b];
                    }
                }
                if (bytes & 1u)
                    stream->next(at);
                x += code;
                break;
            }
        }
    }
    // Reaching past the top row (by end of line or delta) ends the image as well as an end of
    // bitmap would; whatever follows is ignored.
}

TBitmap decode(ByteSource& src)
{
    const Layout lay = parseHeaders(src);
    TBitmap bitmap;
    bitmap.resizeUninitialized(lay.width, lay.height);
    if (isRle(lay.compression))
        decodeRle(src, lay, bitmap);
    else
        decodeUncompressed(src, lay, bitmap);
    return bitmap;
}

}  // namespace

TBitmap decodeBmp(std::span<const std::uint8_t> bytes, const std::string& name)
{
    MemorySource src(bytes, name);
    return decode(src);
}

TBitmap readBmp(const std::string& path)
{
    FileSource src(path);
    return decode(src);
}

struct BmpRowReader::State {
    explicit State(const std::string& path) : src(path), lay(parseHeaders(src)), decodeRow(lay) {}
    FileSource src;
    Layout lay;
    RowDecoder decodeRow;
    std::vector<std::uint8_t> scratch;
};

BmpRowReader::BmpRowReader(const std::string& path) : s_(std::make_unique<State>(path)) {}

BmpRowReader::~BmpRowReader() = default;

bool BmpRowReader::streams() const
{
    return !isRle(s_->lay.compression);
}

int BmpRowReader::width() const
{
    return s_->lay.width;
}

int BmpRowReader::height() const
{
    return s_->lay.height;
}

void BmpRowReader::read(int y, int n, std::uint32_t* words)
{
    const Layout& lay = s_->lay;
    if (!streams() || y < 0 || n < 0 || n > lay.height - y)
        throw std::logic_error("BmpRowReader: rows " + str(static_cast<std::uint64_t>(y)) +
                               " and on cannot be read");
    if (n == 0)
        return;
    const std::size_t stride = static_cast<std::size_t>(lay.stride);
    const std::size_t bytes = stride * static_cast<std::size_t>(n);
    if (s_->scratch.size() < bytes)
        s_->scratch.resize(bytes);
    // The rows are stored one after the other, top first or bottom first.
    const int firstStored = lay.topDown ? y : lay.height - y - n;
    const std::uint8_t* block =
        s_->src.fetch(lay.pixelOffset + static_cast<std::uint64_t>(firstStored) * stride, bytes,
                      s_->scratch.data());
    const auto w = static_cast<std::size_t>(lay.width);
    for (int i = 0; i < n; ++i) {
        const int stored = lay.topDown ? i : n - 1 - i;
        s_->decodeRow(block + stride * static_cast<std::size_t>(stored),
                      words + w * static_cast<std::size_t>(i));
    }
}

std::optional<HeaderFacts> bmpHeaderFacts(std::span<const std::uint8_t> head,
                                          std::uint64_t fileSize)
{
    // The headers from the first bytes, in a source as long as the whole file.
    class Head final : public ByteSource {
    public:
        Head(std::span<const std::uint8_t> bytes, std::uint64_t size)
            : ByteSource("header"), bytes_(bytes), size_(size)
        {
        }
        std::uint64_t size() const override { return size_; }
        const std::uint8_t* fetch(std::uint64_t offset, std::size_t n, std::uint8_t*) override
        {
            if (offset + n > bytes_.size())
                fail(BmpErrorCode::Truncated, "header beyond the bytes read");
            return bytes_.data() + offset;
        }

    private:
        std::span<const std::uint8_t> bytes_;
        std::uint64_t size_;
    } src(head, fileSize);
    try {
        const Layout lay = checkHeader(src, readHeader(src));
        return HeaderFacts{lay.width, lay.height, 3, 8};
    } catch (const BmpError&) {
        return std::nullopt;
    }
}

}  // namespace orvane
