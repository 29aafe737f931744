// The PNG decoder. Inflating is most of the time of a large PNG; libdeflate inflates two to three
// times faster than zlib, but only from one contiguous input into one output buffer of known
// size. So we walk the chunks of the file in memory ourselves (each CRC checked), inflate the
// IDAT data (in place when it is one chunk, else gathered once, in the file's own buffer when it
// is ours) straight into the filtered rows, whose size the header fixes, and then undo each
// row's filter and convert it to samples while it is still in cache. An interlaced image's
// seven passes are unfiltered pass by pass and their pixels put in their places.
#include "bitmap.h"
#include "file_bytes.h"
#include "format_table.h"
#include "huge_pages.h"
#include "image.h"
#include "png_reader_paths.h"
#include "png_rows.h"

#include <fcntl.h>
#include <libdeflate.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "posix_files.h"

namespace orvane {

PngError::PngError(PngErrorCode code, const std::string& file, const std::string& what)
    : EInvalidGraphic(ErrorKind::DamagedImage, file, what), code_(code)
{
}

namespace {

constexpr std::array<std::uint8_t, 8> kSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// Deflate cannot shrink data by more than 1032:1 (a 258-byte match in two bits), so a file
// claiming more decoded bytes than that allows is truncated or lying, whatever its header says.
constexpr std::uint64_t kMaxDeflateRatio = 1032;

// How often decoding tells a watcher of its progress, in rows.
constexpr std::size_t kRowsPerCall = 16;

// The PNG limit for lengths and dimensions.
constexpr std::uint32_t kPngMax = 0x7FFFFFFF;

// Signature (8), IHDR's length and type (8) and data (13).
constexpr std::size_t kHeaderEnd = 29;

// The seven passes of an Adam7 interlaced image: each takes the pixels (x0 + i dx, y0 + j dy).
struct Pass {
    std::uint32_t x0, y0, dx, dy;
};
constexpr std::array<Pass, 7> kAdam7 = {{{0, 0, 8, 8},
                                         {4, 0, 8, 8},
                                         {0, 4, 4, 8},
                                         {2, 0, 4, 4},
                                         {0, 2, 2, 4},
                                         {1, 0, 2, 2},
                                         {0, 1, 1, 2}}};

// How many of `size` pixels a pass takes along one axis (none for a small image's early passes).
constexpr std::uint32_t passExtent(std::uint32_t size, std::uint32_t start, std::uint32_t step)
{
    return size > start ? (size - start + step - 1) / step : 0;
}

std::uint32_t be32(const std::uint8_t* p)
{
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

bool isType(const std::uint8_t* type, const char* name)
{
    return std::memcmp(type, name, 4) == 0;
}

std::string typeName(const std::uint8_t* type)
{
    std::string s;
    for (int i = 0; i < 4; ++i) {
        const char c = static_cast<char>(type[i]);
        s += (c >= 0x20 && c < 0x7F) ? c : '?';
    }
    return s;
}

struct DecompressorDeleter {
    void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// Paeth's predictor: whichever of a (left), b (up) and c (up-left) is nearest a + b - c,
// preferring a, then b. Written without branches, because which one wins changes from byte to
// byte on real images and mispredicted branches were most of the time. a and b play the same
// part (when they tie at the same distance from a + b - c and differ, c lies halfway between
// them and is nearer still), so only lo = min(a, b) and hi = max(a, b) matter:
// - lo is nearest when hi - c <= (c - lo) / 2, i.e. 2 hi + lo <= 3 c (also when c >= hi);
// - hi is nearest when c - lo <= (hi - c) / 2, i.e. 3 c <= 2 lo + hi (also when c <= lo);
// - c otherwise. Where both hold, a = b = c.
// With r = 3 c - a - b the two tests are r >= hi and r <= lo; 3 c - b is known before a is,
// which keeps the chain from one byte to the next short.
[[maybe_unused]] inline unsigned paeth(unsigned a, unsigned b, unsigned c)
{
    const int lo = static_cast<int>(a < b ? a : b), hi = static_cast<int>(a < b ? b : a);
    const int r = 3 * static_cast<int>(c) - static_cast<int>(b) - static_cast<int>(a);
    const int other = r <= lo ? hi : static_cast<int>(c);
    return static_cast<unsigned>(r >= hi ? lo : other);
}

// The filters whose prediction depends on the byte just decoded (Sub, Average, Paeth) form a
// chain per byte of the pixel; the left and up-left bytes are kept in registers rather than
// read back from the row just written, which would put a store-to-load delay in every link.
// Row lengths are whole pixels: with depths under 8 a pixel is one byte.
template <std::size_t Bpp, class Predict>
void unfilterChained(std::uint8_t* row, const std::uint8_t* prev, std::size_t n, Predict predict)
{
    std::array<unsigned, Bpp> a{}, c{};
    for (std::size_t x = 0; x < n; x += Bpp)
        for (std::size_t k = 0; k < Bpp; ++k) {
            const unsigned b = prev[x + k];
            a[k] = (row[x + k] + predict(a[k], b, c[k])) & 0xFF;
            row[x + k] = static_cast<std::uint8_t>(a[k]);
            c[k] = b;
        }
}

#if defined(__SSE2__)
// A pixel of Bpp bytes as 16-bit lanes, and back.
template <std::size_t Bpp>
__m128i loadPixel(const std::uint8_t* p)
{
    std::uint64_t v = 0;
    std::memcpy(&v, p, Bpp);
    return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(&v)),
                             _mm_setzero_si128());
}

template <std::size_t Bpp>
void storePixel(std::uint8_t* p, __m128i v)
{
    std::uint64_t out = 0;
    _mm_storel_epi64(reinterpret_cast<__m128i*>(&out), _mm_packus_epi16(v, v));
    std::memcpy(p, &out, Bpp);
}

inline __m128i threeCMinusB(__m128i c, __m128i b)
{
    return _mm_sub_epi16(_mm_add_epi16(_mm_add_epi16(c, c), c), b);
}

// Paeth's prediction from the left (a), up (b) and up-left (c) bytes in 16-bit lanes, with the
// tests above, k being 3c - b. What counts in a row is the chain from a to the next a: one
// subtraction, one comparison, two logical steps to merge the three candidates and the add
// that follows.
inline __m128i paethPrediction(__m128i a, __m128i b, __m128i c, __m128i k)
{
    const __m128i r = _mm_sub_epi16(k, a);
    const __m128i lo = _mm_min_epi16(a, b), hi = _mm_max_epi16(a, b);
    const __m128i notLo = _mm_cmpgt_epi16(hi, r), notHi = _mm_cmpgt_epi16(r, lo);
    // Where both tests hold lo = hi, so their terms may both be kept.
    return _mm_or_si128(_mm_or_si128(_mm_andnot_si128(notLo, lo), _mm_andnot_si128(notHi, hi)),
                        _mm_and_si128(_mm_and_si128(notLo, notHi), c));
}

// Paeth on one pixel at a time. Every lane's high byte is zero in the prediction and in the
// filtered byte: a byte add wraps the low byte and keeps the high one zero.
template <std::size_t Bpp>
void unfilterPaethSse2(std::uint8_t* row, const std::uint8_t* prev, std::size_t n)
{
    if (n == 0)
        return;
    // 3c - b is worked out one pixel ahead, so that the compiler cannot fold a into its sum
    // and lengthen the chain.
    const __m128i zero = _mm_setzero_si128();
    __m128i a = zero, c = zero, b = loadPixel<Bpp>(prev), k = _mm_sub_epi16(zero, b);
    for (std::size_t x = 0; x < n; x += Bpp) {
        a = _mm_add_epi8(loadPixel<Bpp>(row + x), paethPrediction(a, b, c, k));
        storePixel<Bpp>(row + x, a);
        c = b;
        b = loadPixel<Bpp>(prev + (x + Bpp < n ? x + Bpp : x));
        k = threeCMinusB(c, b);
    }
}

// Two rows filtered with Paeth, the second predicted from the first, unfiltered together. The
// second row runs one pixel behind the first and takes its up and up-left pixels from the
// first's chain as they are made, so the two chains run side by side and each waits only on
// itself: about twice the pixels in the same time. The arithmetic is the single row's.
template <std::size_t Bpp>
void unfilterPaethPairSse2(std::uint8_t* rowA, std::uint8_t* rowB, const std::uint8_t* prevA,
                           std::size_t n)
{
    if (n == 0)
        return;
    // The first row's left, up-left, up and 3c - b; the second row's left and up-left.
    const __m128i zero = _mm_setzero_si128();
    __m128i aA = zero, cA = zero, bA = loadPixel<Bpp>(prevA), kA = _mm_sub_epi16(zero, bA);
    __m128i aB = zero, cB = zero;
    for (std::size_t x = 0; x < n; x += Bpp) {
        const __m128i newA =
            _mm_add_epi8(loadPixel<Bpp>(rowA + x), paethPrediction(aA, bA, cA, kA));
        if (x > 0) {
            // The second row's pixel x - Bpp: up is the first row's pixel x - Bpp (aA).
            aB = _mm_add_epi8(loadPixel<Bpp>(rowB + x - Bpp),
                              paethPrediction(aB, aA, cB, threeCMinusB(cB, aA)));
            storePixel<Bpp>(rowB + x - Bpp, aB);
            cB = aA;
        }
        storePixel<Bpp>(rowA + x, newA);
        aA = newA;
        cA = bA;
        bA = loadPixel<Bpp>(prevA + (x + Bpp < n ? x + Bpp : x));
        kA = threeCMinusB(cA, bA);
    }
    // The second row's last pixel, under the first row's last.
    aB = _mm_add_epi8(loadPixel<Bpp>(rowB + n - Bpp),
                      paethPrediction(aB, aA, cB, threeCMinusB(cB, aA)));
    storePixel<Bpp>(rowB + n - Bpp, aB);
}
#endif

// Rows a and b, b predicted from a, both Paeth, unfiltered (preconditions as unfilterRowFor's).
template <std::size_t Bpp>
void unfilterPaethPairFor(std::uint8_t* rowA, std::uint8_t* rowB, const std::uint8_t* prevA,
                          std::size_t n)
{
#if defined(__SSE2__)
    unfilterPaethPairSse2<Bpp>(rowA, rowB, prevA, n);
#else
    unfilterChained<Bpp>(rowA, prevA, n, paeth);
    unfilterChained<Bpp>(rowB, rowA, n, paeth);
#endif
}

// Up has no chain: whole vectors at a time.
void unfilterUp(std::uint8_t* row, const std::uint8_t* prev, std::size_t n)
{
    std::size_t i = 0;
#if defined(__SSE2__)
    for (; i + 16 <= n; i += 16) {
        const __m128i r = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i));
        const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(prev + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(row + i), _mm_add_epi8(r, p));
    }
#endif
    for (; i < n; ++i)
        row[i] = static_cast<std::uint8_t>(row[i] + prev[i]);
}

template <std::size_t Bpp>
void unfilterRowFor(unsigned filter, std::uint8_t* row, const std::uint8_t* prev, std::size_t n)
{
    switch (filter) {
        case 1:
            unfilterChained<Bpp>(row, prev, n, [](unsigned a, unsigned, unsigned) { return a; });
            break;
        case 2:
            unfilterUp(row, prev, n);
            break;
        case 3:
            unfilterChained<Bpp>(row, prev, n,
                                 [](unsigned a, unsigned b, unsigned) { return (a + b) >> 1; });
            break;
        case 4:
#if defined(__SSE2__)
            unfilterPaethSse2<Bpp>(row, prev, n);
#else
            unfilterChained<Bpp>(row, prev, n, paeth);
#endif
            break;
        default:  // 0: none
            break;
    }
}

// pick(std::integral_constant<std::size_t, Bpp>) for a filter's byte distance `bpp`: 1, 2, 3,
// 4, 6 or 8.
template <class Pick>
auto forPixelSize(std::size_t bpp, Pick pick)
{
    switch (bpp) {
        case 1:
            return pick(std::integral_constant<std::size_t, 1>{});
        case 2:
            return pick(std::integral_constant<std::size_t, 2>{});
        case 3:
            return pick(std::integral_constant<std::size_t, 3>{});
        case 4:
            return pick(std::integral_constant<std::size_t, 4>{});
        case 6:
            return pick(std::integral_constant<std::size_t, 6>{});
        default:
            return pick(std::integral_constant<std::size_t, 8>{});
    }
}

using UnfilterFn = void (*)(unsigned, std::uint8_t*, const std::uint8_t*, std::size_t);
using PaethPairFn = void (*)(std::uint8_t*, std::uint8_t*, const std::uint8_t*, std::size_t);

UnfilterFn unfilterFor(std::size_t bpp)
{
    return forPixelSize(bpp,
                        [](auto b) -> UnfilterFn { return unfilterRowFor<decltype(b)::value>; });
}

PaethPairFn paethPairFor(std::size_t bpp)
{
    return forPixelSize(
        bpp, [](auto b) -> PaethPairFn { return unfilterPaethPairFor<decltype(b)::value>; });
}

// Where the chunk walk reads the file's bytes: all of them in memory, or the file itself, a
// piece at a time.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    virtual std::uint64_t size() const = 0;
    // The `n` bytes at `pos` (within the file), valid until the next call.
    virtual const std::uint8_t* at(std::uint64_t pos, std::size_t n) = 0;
    // The CRC-32 of the `n` bytes at `pos`.
    virtual std::uint32_t crc(std::uint64_t pos, std::uint64_t n) = 0;
};

class MemorySource final : public ByteSource {
public:
    explicit MemorySource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    std::uint64_t size() const override { return bytes_.size(); }
    const std::uint8_t* at(std::uint64_t pos, std::size_t) override { return bytes_.data() + pos; }
    std::uint32_t crc(std::uint64_t pos, std::uint64_t n) override
    {
        return libdeflate_crc32(0, bytes_.data() + pos, static_cast<std::size_t>(n));
    }

private:
    std::span<const std::uint8_t> bytes_;
};

// A regular file read with pread, in pieces of at most kPiece bytes.
class FileSource final : public ByteSource {
public:
    static constexpr std::size_t kPiece = std::size_t{64} << 10;

    explicit FileSource(const std::string& path) : path_(path)
    {
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
        if (fd_ < 0)
            throw EFOpenError(ErrorKind::CannotOpen, path, std::strerror(errno));
        struct stat st {};
        if (::fstat(fd_, &st) != 0) {
            const int e = errno;
            ::close(fd_);
            throw EFOpenError(ErrorKind::CannotRead, path, std::strerror(e));
        }
        regular_ = S_ISREG(st.st_mode);
        size_ = static_cast<std::uint64_t>(st.st_size);
    }
    ~FileSource() override { ::close(fd_); }
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;

    bool regular() const { return regular_; }
    std::uint64_t size() const override { return size_; }
    const std::uint8_t* at(std::uint64_t pos, std::size_t n) override
    {
        buffer_.resize(std::max(buffer_.size(), n));
        readInto(pos, n, buffer_.data());
        return buffer_.data();
    }
    std::uint32_t crc(std::uint64_t pos, std::uint64_t n) override
    {
        std::uint32_t c = 0;
        piece_.resize(kPiece);
        while (n > 0) {
            const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(n, kPiece));
            readInto(pos, step, piece_.data());
            c = libdeflate_crc32(c, piece_.data(), step);
            pos += step;
            n -= step;
        }
        return c;
    }
    // Exactly `n` bytes at `pos` into `out`.
    void readInto(std::uint64_t pos, std::size_t n, std::uint8_t* out) const
    {
        for (std::size_t done = 0; done < n;) {
            const ssize_t got = ::pread(fd_, out + done, n - done, static_cast<off_t>(pos + done));
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
                throw EFOpenError(ErrorKind::CannotRead, path_, std::strerror(errno));
            if (got == 0)
                throw PngError(PngErrorCode::Truncated, path_,
                               "file is truncated: it ended while it was read");
            done += static_cast<std::size_t>(got);
        }
    }

private:
    std::string path_;
    int fd_ = -1;
    bool regular_ = false;
    std::uint64_t size_ = 0;
    std::vector<std::uint8_t> buffer_;
    std::vector<std::uint8_t> piece_;
};

class Decoder {
public:
    // `writable`, when given, is bytes' own storage, which the decoder may then rearrange.
    Decoder(std::span<const std::uint8_t> bytes, std::uint8_t* writable, const std::string& name,
            const RowsDone& rowsDone, const PngChannelChoice& keep)
        : bytes_(bytes), writable_(writable), name_(name), rowsDone_(rowsDone), keepChoice_(keep)
    {
    }

    SampleImage run();
    // Checks the header and every chunk of the file `source`, whose first bytes are those the
    // decoder was given, and chooses the samples kept, as run() does; then stops: an interlaced
    // image or one whose pixels keep several samples is not read a row at a time.
    void open(FileSource& source, PngRowReader::Facts& facts);
    // Back to the first row of the image data.
    void restart();
    // The next row's samples into `dst` (width times the samples kept), or only unfiltered
    // when `dst` is null. Refuses the data as run() would: the zlib stream's damage, found by
    // the time the last row is inflated, before a row's.
    void nextRow(std::uint16_t* dst);
    std::size_t rowsRead() const { return rowsRead_; }
    // The header's facts from the first bytes of a file of `fileSize` bytes, by readHeader's
    // checks; nothing when they fail.
    std::optional<HeaderFacts> facts(std::uint64_t fileSize);

private:
    [[noreturn]] void fail(PngErrorCode code, const std::string& what) const
    {
        throw PngError(code, name_, what);
    }

    // Checks the signature and IHDR, and that a file of `fileSize` bytes could hold the image.
    void readHeader(std::uint64_t fileSize);
    // Walks every chunk after IHDR up to IEND: CRCs, order, PLTE, tRNS, where the IDATs are.
    void readChunks(ByteSource& source);
    // The samples kept, by keepChoice_, once the chunks are read; the pixel's samples.
    int chooseSamples();
    // A row's inflated bytes, with its filter byte, from the zlib stream read a piece at a time;
    // the zlib stream's end is checked once the last row's bytes are out.
    void inflateRow(std::uint8_t* dst);
    void inflateInto(std::uint8_t* dst, std::size_t n);
    std::size_t compressedIn(std::uint8_t* dst, std::size_t n);
    void finishStream();
    // Inflates the image data into `filtered`, which holds exactly filteredSize_ bytes.
    void inflate(std::uint8_t* filtered);
    void decodeRows(SampleImage& out);
    void decodePasses(SampleImage& out);
    void checkFilter(unsigned filter, std::size_t y, int pass) const;
    // The samples of `w` pixels of row y, pixel i being at x0 + i dx in the image (for messages).
    void convertRow(const std::uint8_t* row, std::uint16_t* dst, std::size_t w, std::size_t y,
                    std::size_t x0, std::size_t dx) const;
    // 16-bit samples of `w` pixels from big-endian bytes; `dst` may overlap `src` if it does not
    // start after it.
    void convertRow16(const std::uint8_t* src, std::uint16_t* dst, std::size_t w) const;
    // The same keeping sample keep_ of each pixel only.
    void keepRow16(const std::uint8_t* src, std::uint16_t* dst, std::size_t w) const;
    // One row's bytes without its filter byte, for `w` pixels.
    std::size_t rowBytesFor(std::size_t w) const { return (w * depth_ * fileChannels_ + 7) / 8; }

    std::span<const std::uint8_t> bytes_;
    std::uint8_t* writable_;
    const std::string& name_;
    const RowsDone& rowsDone_;
    const PngChannelChoice& keepChoice_;
    bool told_ = false;         // rowsDone_ has been called
    std::size_t channels_ = 0;  // the samples of a whole pixel: 3 or 4 for a palette image
    int keep_ = -1;             // the one sample of each pixel kept, or -1 for all

    std::uint32_t width_ = 0, height_ = 0;
    unsigned depth_ = 0, colorType_ = 0, fileChannels_ = 0;
    bool interlaced_ = false;
    std::size_t rowBytes_ = 0;      // one row's bytes without its filter byte
    std::size_t bpp_ = 0;           // the filters' byte distance
    std::size_t filteredSize_ = 0;  // the inflated image data: every row with its filter byte

    unsigned paletteSize_ = 0;  // 0: no PLTE
    std::array<std::array<std::uint8_t, 3>, 256> palette_{};
    unsigned trnsSize_ = 0;
    bool hasTrns_ = false;
    std::array<std::uint8_t, 256> alpha_{};

    std::vector<std::span<const std::uint8_t>> idats_;
    bool streamed_ = false;        // read a row at a time (open())
    bool collectIdats_ = true;     // idats_ kept (the whole file is in memory)
    std::uint64_t firstIdat_ = 0;  // where the first IDAT chunk starts
    std::uint64_t idatBytes_ = 0;  // the zlib stream's bytes, every IDAT chunk's data together

    // Reading a row at a time: the file, the zlib stream's state, the last two rows.
    struct Inflow {
        z_stream z{};
        bool live = false;
        std::uint64_t next = 0;         // the file position of the next compressed byte
        std::uint64_t chunkEnd = 0;     // where the current IDAT chunk's data ends
        bool ended = false;             // the IDAT chunks are all read
        bool done = false;              // the zlib stream is read to its end and checked
        std::uint64_t deflateLeft = 0;  // deflate bytes the stream may still take
        bool zeros = false;             // the deflate data is out: zeros are given past it
        std::uint32_t adler = 1;
        std::uint64_t out = 0;  // bytes inflated
        std::vector<std::uint8_t> in;
        std::vector<std::uint8_t> rows[2];
        std::vector<std::uint16_t> whole;
        ~Inflow()
        {
            if (live)
                inflateEnd(&z);
        }
    };
    FileSource* file_ = nullptr;
    std::unique_ptr<Inflow> inflow_;
    std::size_t rowsRead_ = 0;
};

std::optional<HeaderFacts> Decoder::facts(std::uint64_t fileSize)
{
    try {
        readHeader(fileSize);
    } catch (const PngError&) {
        return std::nullopt;
    }
    // A palette image's channels are 3 or 4 by its tRNS chunk, which comes later: 4 is the most.
    return HeaderFacts{width_, height_, colorType_ == 3 ? 4 : static_cast<int>(fileChannels_),
                       depth_ == 16 ? 16 : 8};
}

void Decoder::readHeader(std::uint64_t fileSize)
{
    if (bytes_.empty())
        fail(PngErrorCode::EmptyFile, "empty file");
    if (bytes_.size() < kSignature.size() ||
        std::memcmp(bytes_.data(), kSignature.data(), kSignature.size()) != 0)
        fail(PngErrorCode::BadSignature, "not a PNG file: the PNG signature is missing");
    if (bytes_.size() < kHeaderEnd)
        fail(PngErrorCode::Truncated, "file is truncated: it ends within its image header");
    const std::uint8_t* h = bytes_.data() + 8;
    if (!isType(h + 4, "IHDR"))
        fail(PngErrorCode::BadHeader,
             "bad image header: the first chunk is " + typeName(h + 4) + ", not IHDR");
    if (be32(h) != 13)
        fail(PngErrorCode::BadHeader,
             "bad image header: IHDR has " + std::to_string(be32(h)) + " bytes, not 13");
    const std::uint8_t* d = h + 8;
    width_ = be32(d);
    height_ = be32(d + 4);
    depth_ = d[8];
    colorType_ = d[9];
    if (width_ == 0 || width_ > kPngMax || height_ == 0 || height_ > kPngMax)
        fail(PngErrorCode::BadHeader, "bad image header: " + std::to_string(width_) + " x " +
                                          std::to_string(height_) + " pixels");
    bool depthOk = false;
    switch (colorType_) {
        case 0:
            fileChannels_ = 1;
            depthOk = depth_ == 1 || depth_ == 2 || depth_ == 4 || depth_ == 8 || depth_ == 16;
            break;
        case 3:
            fileChannels_ = 1;
            depthOk = depth_ == 1 || depth_ == 2 || depth_ == 4 || depth_ == 8;
            break;
        case 2:
            fileChannels_ = 3;
            depthOk = depth_ == 8 || depth_ == 16;
            break;
        case 4:
            fileChannels_ = 2;
            depthOk = depth_ == 8 || depth_ == 16;
            break;
        case 6:
            fileChannels_ = 4;
            depthOk = depth_ == 8 || depth_ == 16;
            break;
        default:
            fail(PngErrorCode::BadHeader,
                 "bad image header: unknown colour type " + std::to_string(colorType_));
    }
    if (!depthOk)
        fail(PngErrorCode::BadHeader, "bad image header: bit depth " + std::to_string(depth_) +
                                          " is not allowed for colour type " +
                                          std::to_string(colorType_));
    if (d[10] != 0 || d[11] != 0 || d[12] > 1)
        fail(PngErrorCode::BadHeader,
             "bad image header: unknown compression, filter or interlace method (" +
                 std::to_string(d[10]) + ", " + std::to_string(d[11]) + ", " +
                 std::to_string(d[12]) + ")");
    // Read a row at a time, the image takes memory for its width only: each side may then be as
    // long as a streamed conversion allows.
    const auto streamedSide = static_cast<std::uint32_t>(kMaxStreamedSide);
    if (streamed_ ? width_ > streamedSide || height_ > streamedSide
                  : width_ > static_cast<std::uint32_t>(TBitmap::kMaxDimension) ||
                        height_ > static_cast<std::uint32_t>(TBitmap::kMaxDimension) ||
                        !TBitmap::sizeAllowed(width_, height_))
        fail(PngErrorCode::TooLarge, "image too large: " + std::to_string(width_) + " x " +
                                         std::to_string(height_) + " pixels");
    if (bytes_.size() < kHeaderEnd + 4)
        fail(PngErrorCode::Truncated, "file is truncated: it ends within its image header");
    if (libdeflate_crc32(0, h + 4, 17) != be32(bytes_.data() + kHeaderEnd))
        fail(PngErrorCode::BadCrc, "bad CRC: chunk IHDR");
    interlaced_ = d[12] == 1;

    // Dimensions are at most 2^20 and a pixel at most 64 bits: no overflow below.
    const std::size_t bitsPerPixel = std::size_t{depth_} * fileChannels_;
    rowBytes_ = rowBytesFor(width_);
    bpp_ = bitsPerPixel < 8 ? 1 : bitsPerPixel / 8;
    filteredSize_ = 0;
    if (!interlaced_) {
        filteredSize_ = (rowBytes_ + 1) * height_;
    } else {
        for (const Pass& p : kAdam7) {
            const std::size_t w = passExtent(width_, p.x0, p.dx),
                              h = passExtent(height_, p.y0, p.dy);
            if (w > 0)
                filteredSize_ += (rowBytesFor(w) + 1) * h;
        }
    }
    // Before allocating anything of the image's size: could the file hold it at all?
    if (filteredSize_ / kMaxDeflateRatio > fileSize)
        fail(PngErrorCode::Truncated, "file is truncated: " + std::to_string(fileSize) +
                                          " bytes cannot hold " + std::to_string(width_) + " x " +
                                          std::to_string(height_) + " pixels");
}

void Decoder::readChunks(ByteSource& source)
{
    // Critical chunks in order (PLTE not after a valid tRNS, bKGD or hIST, which describe the
    // palette; the IDATs one run; IEND empty), an unknown critical chunk refused, ancillary
    // chunks skipped, except that the first valid tRNS before IDAT gives a palette image its
    // alpha and an invalid one is dropped. Of several PLTE chunks before the image data the
    // last counts; one after it changes nothing, but must still be well-formed and in order.
    const bool indexed = colorType_ == 3;
    bool inIdat = false, afterIdat = false, paletteDescribed = false;
    bool seenIdat = false;
    std::uint64_t pos = kHeaderEnd + 4;
    for (;;) {
        const std::uint64_t left = source.size() - pos;
        if (left < 8)
            fail(PngErrorCode::Truncated, "file is truncated: it ends before its IEND chunk");
        std::array<std::uint8_t, 8> head{};
        std::memcpy(head.data(), source.at(pos, 8), 8);
        const std::uint32_t length = be32(head.data());
        const std::uint8_t* type = head.data() + 4;
        const std::uint64_t dataAt = pos + 8;
        // The chunk's first `n` bytes, read when they are needed (n <= length).
        auto data = [&](std::size_t n) { return source.at(dataAt, n); };
        if (length > kPngMax)
            fail(PngErrorCode::BadChunk, "damaged chunk: " + typeName(type) + " claims " +
                                             std::to_string(length) + " bytes");
        if (std::uint64_t{length} + 12 > left)
            fail(PngErrorCode::Truncated,
                 "file is truncated: it ends within chunk " + typeName(type));
        const std::uint32_t crc = source.crc(pos + 4, std::uint64_t{length} + 4);
        if (crc != be32(source.at(dataAt + length, 4)))
            fail(PngErrorCode::BadCrc, "bad CRC: chunk " + typeName(type));
        pos += std::uint64_t{length} + 12;

        if (isType(type, "IDAT")) {
            if (afterIdat)
                fail(PngErrorCode::BadChunk,
                     "damaged chunk: image data (IDAT) interrupted by other chunks");
            if (indexed && paletteSize_ == 0)
                fail(PngErrorCode::BadPalette, "a palette image without a palette (PLTE chunk)");
            inIdat = true;
            if (!seenIdat)
                firstIdat_ = dataAt - 8;
            seenIdat = true;
            idatBytes_ += length;
            if (length > 0 && collectIdats_)
                idats_.emplace_back(bytes_.data() + dataAt, length);
            continue;
        }
        if (inIdat) {
            inIdat = false;
            afterIdat = true;
        }
        if (isType(type, "IEND")) {
            if (!afterIdat)
                fail(PngErrorCode::BadChunk, "damaged chunk: IEND before any image data (IDAT)");
            if (length != 0)
                fail(PngErrorCode::BadChunk, "damaged chunk: IEND is not empty");
            return;  // anything after IEND is not part of the image
        }
        if (isType(type, "PLTE")) {
            if (paletteDescribed)
                fail(PngErrorCode::BadChunk, "damaged chunk: PLTE after tRNS, bKGD or hIST");
            const unsigned entries = length / 3;
            if (length % 3 != 0 || entries == 0 || entries > 256 ||
                (indexed && entries > (1u << depth_)))
                fail(PngErrorCode::BadChunk,
                     "damaged chunk: a PLTE of " + std::to_string(length) + " bytes for " +
                         (indexed ? std::to_string(depth_) + "-bit indices" : "this image"));
            if (afterIdat)
                continue;
            const std::uint8_t* entry = data(length);
            for (unsigned i = 0; i < entries; ++i)
                for (unsigned k = 0; k < 3; ++k)
                    palette_[i][k] = entry[3 * i + k];
            paletteSize_ = entries;
            continue;
        }
        if ((type[0] & 0x20) == 0)
            fail(PngErrorCode::BadChunk,
                 "damaged chunk: " + std::string(isType(type, "IHDR") ? "a second IHDR"
                                                                      : "unknown critical "
                                                                        "chunk " +
                                                                            typeName(type)));
        if (afterIdat)
            continue;
        // The only ancillary chunks that matter: a palette image's alpha, and whether a PLTE
        // would come after a valid tRNS, bKGD or hIST.
        if (isType(type, "tRNS") && !hasTrns_) {
            bool valid = false;
            if (colorType_ == 0)
                valid = length == 2;
            else if (colorType_ == 2)
                valid = length == 6;
            else if (indexed)
                valid = length > 0 && length <= paletteSize_;
            if (valid) {
                hasTrns_ = true;
                paletteDescribed = true;
                trnsSize_ = length;
                std::memcpy(alpha_.data(), data(length), length);
            }
        } else if (isType(type, "bKGD")) {
            if (colorType_ == 0 || colorType_ == 4)
                paletteDescribed = paletteDescribed || length == 2;
            else if (colorType_ == 2 || colorType_ == 6)
                paletteDescribed = paletteDescribed || length == 6;
            else  // a palette index
                paletteDescribed = paletteDescribed || (length == 1 && data(1)[0] < paletteSize_);
        } else if (isType(type, "hIST")) {
            paletteDescribed = paletteDescribed || (paletteSize_ > 0 && length == 2 * paletteSize_);
        }
    }
}

void Decoder::inflate(std::uint8_t* filtered)
{
    // IDAT chunks may all be empty: there is then no stream to gather, let alone to inflate.
    if (idats_.empty())
        fail(PngErrorCode::Truncated, "file is truncated: its image data is empty");
    // The zlib stream, gathered when it is split over several IDAT chunks: moved together in
    // the file's own bytes when we may (every chunk is checked by now, and what lies between
    // them is not read again), else copied out.
    std::vector<std::uint8_t> gathered;
    std::span<const std::uint8_t> stream;
    if (idats_.size() == 1) {
        stream = idats_.front();
    } else if (writable_ != nullptr) {
        std::uint8_t* const start = writable_ + (idats_.front().data() - bytes_.data());
        std::uint8_t* end = start;
        for (const auto& s : idats_) {
            std::memmove(end, writable_ + (s.data() - bytes_.data()), s.size());
            end += s.size();
        }
        stream = {start, end};
    } else {
        std::size_t total = 0;
        for (const auto& s : idats_)
            total += s.size();
        gathered.reserve(total);
        adviseLargePages(gathered.data(), gathered.capacity());
        for (const auto& s : idats_)
            gathered.insert(gathered.end(), s.begin(), s.end());
        stream = gathered;
    }

    std::unique_ptr<libdeflate_decompressor, DecompressorDeleter> inflater(
        libdeflate_alloc_decompressor());
    if (!inflater)
        throw std::bad_alloc();
    std::size_t got = 0;
    const libdeflate_result r = libdeflate_zlib_decompress(
        inflater.get(), stream.data(), stream.size(), filtered, filteredSize_, &got);
    if (r == LIBDEFLATE_INSUFFICIENT_SPACE)
        fail(PngErrorCode::BadCompression,
             "damaged compressed image data: it holds more than the image's " +
                 std::to_string(filteredSize_) + " bytes");
    if (r != LIBDEFLATE_SUCCESS)
        fail(PngErrorCode::BadCompression, "damaged compressed image data");
    if (got != filteredSize_)
        fail(PngErrorCode::Truncated, "file is truncated: its image data ends after " +
                                          std::to_string(got) + " of " +
                                          std::to_string(filteredSize_) + " bytes");
}

void Decoder::checkFilter(unsigned filter, std::size_t y, int pass) const
{
    if (filter > 4)
        fail(PngErrorCode::BadFilter,
             "damaged image data: row " + std::to_string(y) +
                 (pass > 0 ? " of interlaced pass " + std::to_string(pass) : std::string()) +
                 " has filter type " + std::to_string(filter));
}

void Decoder::decodeRows(SampleImage& out)
{
    const std::size_t stride = rowBytes_ + 1;
    const std::size_t rowSamples = std::size_t{width_} * static_cast<std::size_t>(out.channels);
    const std::size_t keep = static_cast<std::size_t>(keep_);
    const std::size_t sampleCount = rowSamples * height_;
    // A 16-bit row's samples take one byte less than its filtered bytes, so the filtered rows
    // can be inflated into the samples' own storage and each row converted where it lies: its
    // samples start before its bytes do (by y bytes for row y), and a forward conversion reads
    // every byte before anything is written over it. Row y - 1 is converted only once row y,
    // which it predicts, is unfiltered. This saves a second image-sized buffer, and on a large
    // image touching fresh memory costs as much as converting it.
    const bool inPlace = depth_ == 16;
    std::unique_ptr<std::uint8_t[]> separate;
    std::uint8_t* filtered = nullptr;
    if (inPlace) {
        out.samples.reserve((filteredSize_ + 1) / 2);
        adviseLargePages(out.samples.data(), 2 * out.samples.capacity());
        out.samples.resize((filteredSize_ + 1) / 2);
        filtered = reinterpret_cast<std::uint8_t*>(out.samples.data());
    } else {
        separate.reset(new std::uint8_t[filteredSize_]);
        adviseLargePages(separate.get(), filteredSize_);
        filtered = separate.get();
    }
    inflate(filtered);

    const UnfilterFn unfilter = unfilterFor(bpp_);
    const std::vector<std::uint8_t> zeros(rowBytes_, 0);
    if (!inPlace) {
        out.samples.reserve(sampleCount);
        adviseLargePages(out.samples.data(), 2 * out.samples.capacity());
        out.samples.resize(sampleCount);
    }
    // With one sample of each pixel kept, the whole pixels of a row are made beside the image.
    std::vector<std::uint16_t> whole(keep_ >= 0 && !inPlace ? std::size_t{width_} * channels_ : 0);
    auto convert16 = [&](const std::uint8_t* src, std::uint16_t* dst) {
        if (keep_ < 0)
            convertRow16(src, dst, width_);
        else
            keepRow16(src, dst, width_);
    };
    // Rows [0, rows) have their samples. The samples' storage does not move from here on, not
    // even when the in-place storage is cut to the image's size.
    auto finished = [&](std::size_t rows) {
        if (rowsDone_ && (rows % kRowsPerCall == 0 || rows == height_)) {
            told_ = true;
            rowsDone_(out, static_cast<int>(rows));
        }
    };
    const PaethPairFn paethPair = paethPairFor(bpp_);
    for (std::size_t y = 0; y < height_;) {
        std::uint8_t* row = filtered + y * stride;
        const unsigned filter = row[0];
        checkFilter(filter, y, 0);
        const std::uint8_t* prev = y == 0 ? zeros.data() : row - stride + 1;
        // Two Paeth rows in a row are unfiltered together.
        std::size_t done = 1;
        if (filter == 4 && y + 1 < height_ && row[stride] == 4) {
            paethPair(row + 1, row + stride + 1, prev, rowBytes_);
            done = 2;
        } else {
            unfilter(filter, row + 1, prev, rowBytes_);
        }
        for (const std::size_t end = y + done; y < end; ++y) {
            row = filtered + y * stride;
            if (!inPlace) {
                std::uint16_t* dst = out.samples.data() + y * rowSamples;
                if (keep_ < 0) {
                    convertRow(row + 1, dst, width_, y, 0, 1);
                } else {
                    convertRow(row + 1, whole.data(), width_, y, 0, 1);
                    for (std::size_t x = 0; x < width_; ++x)
                        dst[x] = whole[x * channels_ + keep];
                }
                finished(y + 1);
            } else if (y > 0) {
                convert16(row - stride + 1, out.samples.data() + (y - 1) * rowSamples);
                finished(y);
            }
        }
    }
    if (inPlace) {
        convert16(filtered + (height_ - 1) * stride + 1,
                  out.samples.data() + (height_ - 1) * rowSamples);
        out.samples.resize(sampleCount);  // smaller: no reallocation
        finished(height_);
    }
}

void Decoder::decodePasses(SampleImage& out)
{
    // Each pass is a small image of its own, its rows filtered against the pass's row above.
    // A pass row is converted to samples beside the image, then its pixels are put in place.
    std::unique_ptr<std::uint8_t[]> filtered(new std::uint8_t[filteredSize_]);
    adviseLargePages(filtered.get(), filteredSize_);
    inflate(filtered.get());
    const std::size_t channels = static_cast<std::size_t>(out.channels);
    const std::size_t sampleCount = std::size_t{width_} * height_ * channels;
    out.samples.reserve(sampleCount);
    adviseLargePages(out.samples.data(), 2 * out.samples.capacity());
    out.samples.resize(sampleCount);
    const UnfilterFn unfilter = unfilterFor(bpp_);
    const PaethPairFn paethPair = paethPairFor(bpp_);
    const std::vector<std::uint8_t> zeros(rowBytes_, 0);
    std::vector<std::uint16_t> passRow(std::size_t{width_} * channels_);
    // The first sample of a pixel put in place, and how far apart pixels lie in the pass row.
    const std::size_t first = keep_ < 0 ? 0 : static_cast<std::size_t>(keep_);
    const std::size_t step = keep_ < 0 ? channels : channels_;
    const std::uint8_t* prev = nullptr;
    std::uint8_t* row = filtered.get();
    for (int pass = 1; pass <= 7; ++pass) {
        const Pass& p = kAdam7[static_cast<std::size_t>(pass - 1)];
        const std::size_t w = passExtent(width_, p.x0, p.dx), h = passExtent(height_, p.y0, p.dy);
        if (w == 0 || h == 0)
            continue;
        const std::size_t n = rowBytesFor(w);
        // Rows unfiltered with the row after them (two Paeth rows in a row) until this one.
        std::size_t unfilteredTo = 0;
        for (std::size_t j = 0; j < h; ++j, row += n + 1) {
            const std::size_t y = p.y0 + j * p.dy;
            if (j >= unfilteredTo) {
                checkFilter(row[0], y, pass);
                const std::uint8_t* above = j == 0 ? zeros.data() : prev;
                if (row[0] == 4 && j + 1 < h && row[n + 1] == 4) {
                    paethPair(row + 1, row + n + 2, above, n);
                    unfilteredTo = j + 2;
                } else {
                    unfilter(row[0], row + 1, above, n);
                }
            }
            prev = row + 1;
            if (depth_ == 16)
                convertRow16(row + 1, passRow.data(), w);
            else
                convertRow(row + 1, passRow.data(), w, y, p.x0, p.dx);
            std::uint16_t* dst = out.samples.data() + (y * width_ + p.x0) * channels;
            const std::uint16_t* src = passRow.data() + first;
            for (std::size_t i = 0; i < w; ++i)
                std::memcpy(dst + i * p.dx * channels, src + i * step,
                            channels * sizeof(std::uint16_t));
        }
    }
    // Every row has its last pixels only once the last pass is done.
    if (rowsDone_) {
        told_ = true;
        rowsDone_(out, static_cast<int>(height_));
    }
}

void Decoder::convertRow16(const std::uint8_t* src, std::uint16_t* dst, std::size_t w) const
{
    // dst may lie before src in the same buffer (never after): each block is read whole before
    // it is written, and reads run ahead of writes.
    const std::size_t n = w * fileChannels_;
    std::size_t i = 0;
#if defined(__SSE2__)
    for (; i + 8 <= n; i += 8) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 2 * i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i),
                         _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8)));
    }
#endif
    for (; i < n; ++i)
        dst[i] = static_cast<std::uint16_t>((src[2 * i] << 8) | src[2 * i + 1]);
}

void Decoder::keepRow16(const std::uint8_t* src, std::uint16_t* dst, std::size_t w) const
{
    // As convertRow16, dst may lie before src: sample i is read from at least as far on as
    // where it is written, and every later read lies further on still.
    const std::uint8_t* s = src + 2 * static_cast<std::size_t>(keep_);
    const std::size_t step = 2 * std::size_t{fileChannels_};
    for (std::size_t i = 0; i < w; ++i, s += step)
        dst[i] = static_cast<std::uint16_t>((s[0] << 8) | s[1]);
}

void Decoder::convertRow(const std::uint8_t* src, std::uint16_t* dst, std::size_t w, std::size_t y,
                         std::size_t x0, std::size_t dx) const
{
    // 16-bit rows are converted by convertRow16.
    if (colorType_ != 3) {
        if (depth_ == 8) {
            const std::size_t n = w * fileChannels_;
            for (std::size_t i = 0; i < n; ++i)
                dst[i] = src[i];
            return;
        }
        // Grey of 1, 2 or 4 bits: round(v * 255 / (2^n - 1)) is exactly 255, 85 or 17 times v.
        const unsigned mask = (1u << depth_) - 1, scale = 255 / mask, perByte = 8 / depth_;
        for (std::size_t i = 0; i < w; ++i) {
            const unsigned shift = 8 - depth_ * (1 + static_cast<unsigned>(i % perByte));
            dst[i] = static_cast<std::uint16_t>(((src[i / perByte] >> shift) & mask) * scale);
        }
        return;
    }
    const unsigned mask = (1u << depth_) - 1, perByte = 8 / depth_;
    const std::size_t channels = channels_;
    for (std::size_t i = 0; i < w; ++i) {
        const unsigned shift = 8 - depth_ * (1 + static_cast<unsigned>(i % perByte));
        const unsigned v = (src[i / perByte] >> shift) & mask;
        if (v >= paletteSize_)
            fail(PngErrorCode::BadPalette, "pixel (" + std::to_string(x0 + i * dx) + ", " +
                                               std::to_string(y) + ") uses palette index " +
                                               std::to_string(v) + " but the palette has " +
                                               std::to_string(paletteSize_) + " entries");
        std::uint16_t* px = dst + i * channels;
        px[0] = palette_[v][0];
        px[1] = palette_[v][1];
        px[2] = palette_[v][2];
        if (hasTrns_)
            px[3] = v < trnsSize_ ? alpha_[v] : 255;
    }
}

int Decoder::chooseSamples()
{
    int channels = colorType_ == 3 ? (hasTrns_ ? 4 : 3) : static_cast<int>(fileChannels_);
    channels_ = static_cast<std::size_t>(channels);
    if (keepChoice_) {
        const int keep = keepChoice_(channels);
        if (keep < -1 || keep >= channels)
            throw std::invalid_argument("no sample " + std::to_string(keep) + " in pixels of " +
                                        std::to_string(channels));
        if (keep >= 0 && channels > 1) {
            keep_ = keep;
            channels = 1;
        }
    }
    return channels;
}

void Decoder::open(FileSource& source, PngRowReader::Facts& facts)
{
    streamed_ = true;
    readHeader(source.size());
    facts.width = static_cast<int>(width_);
    facts.height = static_cast<int>(height_);
    facts.depth = depth_ == 16 ? 16 : 8;
    if (interlaced_ || !source.regular())
        return;
    collectIdats_ = false;
    readChunks(source);
    facts.channels = chooseSamples();
    if (facts.channels != 1)
        return;
    facts.streams = true;
    file_ = &source;
    inflow_ = std::make_unique<Inflow>();
    inflow_->in.resize(FileSource::kPiece);
    inflow_->rows[0].assign(rowBytes_ + 1, 0);
    inflow_->rows[1].assign(rowBytes_ + 1, 0);
    if (keep_ >= 0 && depth_ != 16)
        inflow_->whole.resize(std::size_t{width_} * channels_);
}

std::size_t Decoder::compressedIn(std::uint8_t* dst, std::size_t n)
{
    // The IDAT chunks follow one another (the chunk walk made sure): each one's data, then its
    // CRC (checked by then), then the next chunk's length and type.
    Inflow& f = *inflow_;
    std::size_t got = 0;
    while (got < n && !f.ended) {
        if (f.next == f.chunkEnd) {
            std::array<std::uint8_t, 8> head{};
            file_->readInto(f.chunkEnd + 4, 8, head.data());
            if (!isType(head.data() + 4, "IDAT")) {
                f.ended = true;
                break;
            }
            f.next = f.chunkEnd + 12;
            f.chunkEnd = f.next + be32(head.data());
            continue;
        }
        const std::size_t step =
            static_cast<std::size_t>(std::min<std::uint64_t>(n - got, f.chunkEnd - f.next));
        file_->readInto(f.next, step, dst + got);
        f.next += step;
        got += step;
    }
    return got;
}

void Decoder::restart()
{
    // The zlib stream as libdeflate reads it (what run() uses): a two-byte header, deflate data
    // that ends at least four bytes before the stream does, then the Adler-32 of the inflated
    // bytes; whatever follows is not read. zlib inflates
    // the raw deflate data, so that the header is checked by the same rules (a smaller window is
    // not enforced, a preset dictionary is refused).
    if (idatBytes_ == 0)
        fail(PngErrorCode::Truncated, "file is truncated: its image data is empty");
    Inflow& f = *inflow_;
    if (f.live) {
        inflateEnd(&f.z);
        f.live = false;
    }
    f.z = z_stream{};
    f.chunkEnd = firstIdat_ - 4;  // the first chunk's header is 4 bytes on, as after a CRC
    f.next = f.chunkEnd;
    f.ended = false;
    f.adler = 1;
    f.out = 0;
    rowsRead_ = 0;
    f.done = false;
    f.zeros = false;
    // The first row's row above: zeros.
    std::fill(f.rows[1].begin(), f.rows[1].end(), 0);
    if (idatBytes_ < 6)
        fail(PngErrorCode::BadCompression, "damaged compressed image data");
    std::array<std::uint8_t, 2> header{};
    if (compressedIn(header.data(), 2) != 2)
        fail(PngErrorCode::BadCompression, "damaged compressed image data");
    const unsigned h = (unsigned{header[0]} << 8) | header[1];
    if (h % 31 != 0 || (h >> 8 & 0xF) != 8 || (h >> 12) > 7 || (h >> 5 & 1) != 0)
        fail(PngErrorCode::BadCompression, "damaged compressed image data");
    f.deflateLeft = idatBytes_ - 6;
    if (inflateInit2(&f.z, -15) != Z_OK)
        throw std::bad_alloc();
    f.live = true;
}

void Decoder::inflateInto(std::uint8_t* dst, std::size_t n)
{
    // libdeflate reads past the deflate data as if zeros followed, up to a bit buffer's 8 bytes,
    // and reports the image's bytes overflowing if that comes first: so do we, and refuse the
    // data if any of those zeros is used.
    static constexpr std::array<std::uint8_t, 8> kZeros{};
    Inflow& f = *inflow_;
    f.z.next_out = dst;
    f.z.avail_out = static_cast<uInt>(n);
    while (f.z.avail_out > 0) {
        std::uint8_t* const before = f.z.next_out;
        const int r = ::inflate(&f.z, Z_NO_FLUSH);
        const auto made = static_cast<std::size_t>(f.z.next_out - before);
        f.adler = static_cast<std::uint32_t>(::adler32(f.adler, before, static_cast<uInt>(made)));
        f.out += made;
        if (r == Z_MEM_ERROR)
            throw std::bad_alloc();
        if (f.out > filteredSize_)
            fail(PngErrorCode::BadCompression,
                 "damaged compressed image data: it holds more than the image's " +
                     std::to_string(filteredSize_) + " bytes");
        if (r == Z_STREAM_END) {
            if (f.zeros && f.z.avail_in < kZeros.size())  // its end is made of the zeros
                fail(PngErrorCode::BadCompression, "damaged compressed image data");
            // The Adler-32 right after the deflate data: what inflate has not taken, then the
            // file.
            std::array<std::uint8_t, 4> sum{};
            const std::size_t held = f.zeros ? 0 : std::min<std::size_t>(f.z.avail_in, 4);
            std::memcpy(sum.data(), f.z.next_in, held);
            if (held < 4 && compressedIn(sum.data() + held, 4 - held) != 4 - held)
                fail(PngErrorCode::BadCompression, "damaged compressed image data");
            if (be32(sum.data()) != f.adler)
                fail(PngErrorCode::BadCompression, "damaged compressed image data");
            if (f.out != filteredSize_)
                fail(PngErrorCode::Truncated, "file is truncated: its image data ends after " +
                                                  std::to_string(f.out) + " of " +
                                                  std::to_string(filteredSize_) + " bytes");
            f.done = true;
            return;
        }
        if (r != Z_OK && r != Z_BUF_ERROR)
            fail(PngErrorCode::BadCompression, "damaged compressed image data");
        if (r == Z_OK)
            continue;
        // No progress without more input: the next piece of the deflate data, or the zeros past
        // it.
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(f.in.size(), f.deflateLeft));
        const std::size_t got = want == 0 ? 0 : compressedIn(f.in.data(), want);
        f.deflateLeft -= got;
        if (got > 0) {
            f.z.next_in = f.in.data();
            f.z.avail_in = static_cast<uInt>(got);
        } else if (!f.zeros) {
            f.zeros = true;
            f.z.next_in = const_cast<std::uint8_t*>(kZeros.data());
            f.z.avail_in = static_cast<uInt>(kZeros.size());
        } else {
            fail(PngErrorCode::BadCompression, "damaged compressed image data");
        }
    }
}

void Decoder::finishStream()
{
    // The image's bytes are all out: the stream must end here, with its Adler-32. One byte
    // more is refused as too much data.
    std::uint8_t extra = 0;
    if (!inflow_->done)
        inflateInto(&extra, 1);
}

void Decoder::inflateRow(std::uint8_t* dst)
{
    inflateInto(dst, rowBytes_ + 1);
    if (rowsRead_ + 1 == height_)
        finishStream();
}

void Decoder::nextRow(std::uint16_t* dst)
{
    if (!inflow_ || rowsRead_ >= height_)
        throw std::logic_error("PngRowReader: no row left to read");
    Inflow& f = *inflow_;
    const std::size_t y = rowsRead_;
    std::uint8_t* row = f.rows[y % 2].data();
    const std::uint8_t* prev = f.rows[(y + 1) % 2].data() + 1;
    if (f.done)  // the stream ended exactly with the row before: none is left for this one
        fail(PngErrorCode::Truncated, "file is truncated: its image data ends after " +
                                          std::to_string(f.out) + " of " +
                                          std::to_string(filteredSize_) + " bytes");
    inflateRow(row);
    try {
        checkFilter(row[0], y, 0);
        unfilterFor(bpp_)(row[0], row + 1, prev, rowBytes_);
        if (dst != nullptr || colorType_ == 3) {
            // A palette row is converted even when stepped over: its indices are checked.
            std::uint16_t* whole = f.whole.empty() ? dst : f.whole.data();
            if (depth_ == 16) {
                if (dst != nullptr) {
                    if (keep_ < 0)
                        convertRow16(row + 1, dst, width_);
                    else
                        keepRow16(row + 1, dst, width_);
                }
            } else {
                if (whole == nullptr) {
                    f.whole.resize(std::size_t{width_} * channels_);
                    whole = f.whole.data();
                }
                convertRow(row + 1, whole, width_, y, 0, 1);
                if (dst != nullptr && whole != dst)
                    for (std::size_t x = 0; x < width_; ++x)
                        dst[x] = whole[x * channels_ + static_cast<std::size_t>(keep_)];
            }
        }
    } catch (const PngError&) {
        // The whole-image decoder inflates everything before it looks at a row: the stream's
        // own damage further on is the error it reports.
        while (rowsRead_ + 1 < height_) {
            ++rowsRead_;
            inflateRow(f.rows[rowsRead_ % 2].data());
        }
        throw;
    }
    ++rowsRead_;
}

SampleImage Decoder::run()
{
    readHeader(bytes_.size());
    MemorySource source(bytes_);
    readChunks(source);
    SampleImage out;
    out.width = static_cast<int>(width_);
    out.height = static_cast<int>(height_);
    out.depth = depth_ == 16 ? 16 : 8;
    out.channels = chooseSamples();
    try {
        if (interlaced_)
            decodePasses(out);
        else
            decodeRows(out);
    } catch (...) {
        // Whoever was told of rows may have let others read them: they hear of the failure
        // while the samples are still there.
        if (told_)
            rowsDone_(out, -1);
        throw;
    }
    return out;
}

}  // namespace

namespace png_detail {

SampleImage decodePngRearranging(std::span<std::uint8_t> bytes, const std::string& name,
                                 const RowsDone& rowsDone, const PngChannelChoice& keep)
{
    return Decoder(bytes, bytes.data(), name, rowsDone, keep).run();
}

void unfilterRow(unsigned filter, std::size_t bpp, std::uint8_t* row, const std::uint8_t* prev,
                 std::size_t n)
{
    unfilterFor(bpp)(filter, row, prev, n);
}

void unfilterPaethPair(std::size_t bpp, std::uint8_t* rowA, std::uint8_t* rowB,
                       const std::uint8_t* prevA, std::size_t n)
{
    paethPairFor(bpp)(rowA, rowB, prevA, n);
}

}  // namespace png_detail

SampleImage decodePng(std::span<const std::uint8_t> bytes, const std::string& name,
                      const RowsDone& rowsDone, const PngChannelChoice& keep)
{
    return Decoder(bytes, nullptr, name, rowsDone, keep).run();
}

SampleImage decodePng(std::span<const std::uint8_t> bytes, const std::string& name,
                      const RowsDone& rowsDone)
{
    return decodePng(bytes, name, rowsDone, PngChannelChoice{});
}

SampleImage decodePng(std::span<const std::uint8_t> bytes, const std::string& name)
{
    return decodePng(bytes, name, RowsDone{});
}

SampleImage readPng(const std::string& path, const RowsDone& rowsDone, const PngChannelChoice& keep)
{
    std::vector<std::uint8_t> bytes = readFileBytes(path);
    return png_detail::decodePngRearranging(bytes, path, rowsDone, keep);
}

SampleImage readPng(const std::string& path, const RowsDone& rowsDone)
{
    return readPng(path, rowsDone, PngChannelChoice{});
}

SampleImage readPng(const std::string& path)
{
    return readPng(path, RowsDone{});
}

std::optional<HeaderFacts> pngHeaderFacts(std::span<const std::uint8_t> head,
                                          std::uint64_t fileSize)
{
    const std::string name = "header";
    const RowsDone none;
    const PngChannelChoice all;
    return Decoder(head, nullptr, name, none, all).facts(fileSize);
}

struct PngRowReader::State {
    State(const std::string& path, const PngChannelChoice& keep)
        : name(path), choice(keep), file(path)
    {
        if (!file.regular())
            return;
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(file.size(), kHeaderEnd + 4));
        head.resize(n);
        file.readInto(0, n, head.data());
    }
    std::string name;
    PngChannelChoice choice;
    RowsDone none;
    FileSource file;
    std::vector<std::uint8_t> head;
    std::optional<Decoder> decoder;
};

PngRowReader::PngRowReader(const std::string& path, const PngChannelChoice& keep)
    : state_(std::make_unique<State>(path, keep))
{
    if (!state_->file.regular())
        return;  // a pipe or a device: read whole
    state_->decoder.emplace(state_->head, nullptr, state_->name, state_->none, state_->choice);
    state_->decoder->open(state_->file, facts_);
    if (facts_.streams)
        state_->decoder->restart();
}

PngRowReader::~PngRowReader() = default;

void PngRowReader::next(std::uint16_t* out)
{
    state_->decoder->nextRow(out);
}

int PngRowReader::row() const
{
    return static_cast<int>(state_->decoder->rowsRead());
}

void PngRowReader::restart()
{
    state_->decoder->restart();
}

}  // namespace orvane
