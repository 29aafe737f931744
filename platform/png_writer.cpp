// The PNG encoder. The image is cut into bands of rows by its size alone; each thread takes the
// next band left, filters its rows and deflates them into its own raw deflate stream, ended with an
// empty stored block (so the next stream starts on a byte, as after a zlib sync flush) or, for the
// last band, with the final block. Rows are Paeth-filtered. The fast compression is our
// run-length deflater: on smooth normal maps long matches are rare, and on our terrain benchmark
// that is 7 % smaller than ImageMagick's zlib level 7 with adaptive filters and about five times
// as fast as zlib's fastest strategies (bench/codec_bench.cpp, PngEncodeSettings). The small one
// is libdeflate's near-optimal parsing over the whole band (bench/png-size.sh measures both
// beside ImageMagick); libdeflate ends each stream with a final block, which continuableDeflate
// makes an ordinary one. Choosing each row's filter by the sum of its absolute values, as zlib's
// users often do, picked Paeth for nearly every row of our maps and saved under 0.01 %, so both
// compressions use Paeth alone. Written one after the other behind one zlib header, the streams
// are one valid zlib stream; its Adler-32 is combined from the bands' own. Each band becomes one
// IDAT chunk, its CRC computed by its thread, so the main thread only joins. Filtering needs the
// row above, which a band reads from the source, so the bands are independent. The checksums are
// libdeflate's: the same values as zlib's, several times faster.
#include "bitmap.h"
#include "deflate_rle.h"
#include "image.h"
#include "png_writer_tuning.h"
#include "workers.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>
#include <thread>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace orvane {

namespace png_detail {

namespace {

int paeth(int a, int b, int c)
{
    const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
    return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

#if defined(__SSE2__)
// Paeth's predictor for a vector of bytes at once, in bytes: |b - c| and |a - c| fit; |a + b -
// 2c| is their sum when b - c and a - c have one sign and the difference of the two otherwise,
// and where the sum passes 255 it is larger than both others, as its saturated value 255 is not
// smaller than either, so every comparison comes out as on the exact values. Written once for
// 16 and 32 bytes: V the vector type, P and S its intrinsics' prefix and suffix.
#define ORVANE_LOAD(V, P, S, p) P##_loadu_##S(reinterpret_cast<const V*>(p))
#define ORVANE_SELECT(P, S, mask, yes, no) \
    P##_or_##S(P##_and_##S(mask, yes), P##_andnot_##S(mask, no))
// x <= y exactly when x - y saturates to 0
#define ORVANE_NOT_ABOVE(P, S, x, y) P##_cmpeq_epi8(P##_subs_epu8(x, y), P##_setzero_##S())
#define ORVANE_PAETH_ROW(suffix, attribute, V, P, S)                                              \
    attribute std::size_t paethVectors##suffix(const std::uint8_t* cur, const std::uint8_t* prev, \
                                               std::size_t i, std::size_t n, std::size_t bpp,     \
                                               std::uint8_t* out)                                 \
    {                                                                                             \
        for (; i + sizeof(V) <= n; i += sizeof(V)) {                                              \
            const V a = ORVANE_LOAD(V, P, S, cur + i - bpp);                                      \
            const V b = ORVANE_LOAD(V, P, S, prev + i);                                           \
            const V c = ORVANE_LOAD(V, P, S, prev + i - bpp);                                     \
            const V cOverB = P##_subs_epu8(c, b), cOverA = P##_subs_epu8(c, a);                   \
            const V pa = P##_or_##S(P##_subs_epu8(b, c), cOverB);                                 \
            const V pb = P##_or_##S(P##_subs_epu8(a, c), cOverA);                                 \
            const V zero = P##_setzero_##S();                                                     \
            const V oneSign =                                                                     \
                P##_cmpeq_epi8(P##_cmpeq_epi8(cOverB, zero), P##_cmpeq_epi8(cOverA, zero));       \
            const V pc = ORVANE_SELECT(P, S, oneSign, P##_adds_epu8(pa, pb),                      \
                                       P##_or_##S(P##_subs_epu8(pa, pb), P##_subs_epu8(pb, pa))); \
            const V useA =                                                                        \
                P##_and_##S(ORVANE_NOT_ABOVE(P, S, pa, pb), ORVANE_NOT_ABOVE(P, S, pa, pc));      \
            const V pred = ORVANE_SELECT(                                                         \
                P, S, useA, a, ORVANE_SELECT(P, S, ORVANE_NOT_ABOVE(P, S, pb, pc), b, c));        \
            P##_storeu_##S(reinterpret_cast<V*>(out + i),                                         \
                           P##_sub_epi8(ORVANE_LOAD(V, P, S, cur + i), pred));                    \
        }                                                                                         \
        return i;                                                                                 \
    }

ORVANE_PAETH_ROW(Sse2, , __m128i, _mm, si128)
#if ORVANE_ENCODER_AVX2
ORVANE_PAETH_ROW(Avx2, [[gnu::target("avx2")]], __m256i, _mm256, si256)
#endif
#undef ORVANE_PAETH_ROW
#undef ORVANE_NOT_ABOVE
#undef ORVANE_SELECT
#undef ORVANE_LOAD
#endif

EncoderLoops bestOfThisProcessor()
{
#if ORVANE_ENCODER_AVX2
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
        __builtin_cpu_supports("bmi2"))
        return EncoderLoops::Avx2;
#endif
    return EncoderLoops::Baseline;
}

// The highest loops the tests allow.
std::atomic<EncoderLoops> ceiling{EncoderLoops::Avx2};

}  // namespace

EncoderLoops bestEncoderLoops()
{
    static const EncoderLoops best = bestOfThisProcessor();
    return best;
}

EncoderLoops encoderLoops()
{
    return std::min(ceiling.load(std::memory_order_relaxed), bestEncoderLoops());
}

void useEncoderLoops(EncoderLoops highest)
{
    ceiling = highest;
}

void paethRow(const std::uint8_t* cur, const std::uint8_t* prev, std::size_t n, std::size_t bpp,
              std::uint8_t* out)
{
    const std::size_t head = std::min(bpp, n);
    for (std::size_t i = 0; i < head; ++i)
        out[i] = static_cast<std::uint8_t>(cur[i] - prev[i]);  // Paeth(0, b, 0) = b
    std::size_t i = head;
    // Every byte's predictor reads the unfiltered rows only, so the bytes are independent.
#if ORVANE_ENCODER_AVX2
    if (encoderLoops() == EncoderLoops::Avx2)
        i = paethVectorsAvx2(cur, prev, i, n, bpp, out);
#endif
#if defined(__SSE2__)
    i = paethVectorsSse2(cur, prev, i, n, bpp, out);
#endif
    for (; i < n; ++i)
        out[i] = static_cast<std::uint8_t>(cur[i] - paeth(cur[i - bpp], prev[i], prev[i - bpp]));
}

}  // namespace png_detail

namespace {

// The filtered bytes of one band. Bands follow the image's size alone, so the file's bytes never
// depend on the number of threads; at this size a 4096 x 4096 map has 48 bands, enough to keep
// many cores busy and to let a band wait for rows still being decoded, while each band is still
// large enough that its own deflate stream costs little in size.
constexpr std::size_t kBandBytes = std::size_t{1} << 20;

void put32(std::uint8_t* p, std::uint32_t v)
{
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

// Row y of 8-bit words 0x00RRGGBB as PNG stores it: R, G, B.
void rgbFromWords(const std::uint32_t* s, std::size_t width, std::uint8_t* dst)
{
    for (std::size_t x = 0; x < width; ++x, dst += 3) {
        dst[0] = static_cast<std::uint8_t>(s[x] >> 16);
        dst[1] = static_cast<std::uint8_t>(s[x] >> 8);
        dst[2] = static_cast<std::uint8_t>(s[x]);
    }
}

// R, G, B 16-bit values as PNG stores them: big-endian.
void rgbFrom16(const std::uint16_t* s, std::size_t width, std::uint8_t* dst)
{
    for (std::size_t i = 0; i < width * 3; ++i, dst += 2) {
        dst[0] = static_cast<std::uint8_t>(s[i] >> 8);
        dst[1] = static_cast<std::uint8_t>(s[i]);
    }
}

// The rows of an image held in memory.
class MemoryRows final : public PngRows {
public:
    MemoryRows(const std::uint32_t* words, const std::uint16_t* rgb16, std::size_t width,
               std::size_t first)
        : words_(words), rgb16_(rgb16), width_(width), y_(first)
    {
    }
    void next(std::uint8_t* row) override
    {
        if (words_)
            rgbFromWords(words_ + y_ * width_, width_, row);
        else
            rgbFrom16(rgb16_ + y_ * width_ * 3, width_, row);
        ++y_;
    }

private:
    const std::uint32_t* words_;
    const std::uint16_t* rgb16_;
    std::size_t width_;
    std::size_t y_;
};

struct Image {
    const PngBandSource& rows;
    std::size_t width;
    std::size_t bpp;       // bytes per pixel: 3 or 6
    std::size_t rowBytes;  // width * bpp
};

// One band's share of the file: the data of one IDAT chunk, in segments that are filled, never
// zeroed or moved, so memory follows the compressed size as it grows.
struct Band {
    ByteBlocks data;
    std::size_t size = 0;      // bytes in `data`
    std::uint32_t adler = 1;   // of the band's filtered rows
    std::uint32_t crc = 0;     // of "IDAT" and the data
    std::size_t rawBytes = 0;  // filtered bytes fed to deflate
    std::string error;
    std::exception_ptr failure;  // thrown by the rows' source

    static constexpr std::size_t kSegment = std::size_t{1} << 22;

    void append(const std::uint8_t* p, std::size_t n)
    {
        crc = libdeflate_crc32(crc, p, n);
        size += n;
        while (n > 0) {
            if (data.empty() || data.back().size() == kSegment) {
                data.emplace_back();
                data.back().reserve(kSegment);
            }
            const std::size_t k = std::min(n, kSegment - data.back().size());
            data.back().insert(data.back().end(), p, p + k);
            p += k;
            n -= k;
        }
    }
};

// libdeflate's compressors, freed when done.
struct CompressorDeleter {
    void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};
using Compressor = std::unique_ptr<libdeflate_compressor, CompressorDeleter>;

// The small compression of one band's filtered bytes `raw`: libdeflate at level 10, its
// near-optimal parsing; where a band compresses more than 16 to 1 (long runs and repeats, as in
// the flat parts of tiled textures) level 9's lazy matching is tried too, as it sometimes wins
// there and costs little on such data, and the shorter stream kept. Returns false when
// libdeflate fails.
bool deflateSmall(const std::vector<std::uint8_t>& raw, bool last, Band& band)
{
    std::vector<std::uint8_t> best;
    for (const int level : {10, 9}) {
        const Compressor c(libdeflate_alloc_compressor(level));
        if (!c)
            return false;
        std::vector<std::uint8_t> out(libdeflate_deflate_compress_bound(c.get(), raw.size()));
        out.resize(
            libdeflate_deflate_compress(c.get(), raw.data(), raw.size(), out.data(), out.size()));
        if (out.empty())
            return false;
        if (best.empty() || out.size() < best.size())
            best = std::move(out);
        if (best.size() * 16 > raw.size())
            break;
    }
    if (!last && !png_detail::continuableDeflate(best))
        return false;
    band.append(best.data(), best.size());
    return true;
}

// Filters and deflates the rows of one band, a row at a time, into `band`.
class BandEncoder {
public:
    BandEncoder(std::size_t rowBytes, std::size_t bpp, std::size_t rows, bool first, bool last,
                PngCompression compression, Band& band)
        : band_(band),
          rle_([&band](const std::uint8_t* p, std::size_t n) { band.append(p, n); }),
          small_(compression == PngCompression::Small),
          last_(last),
          bpp_(bpp),
          filtered_(rowBytes + 1)
    {
        band.crc = libdeflate_crc32(0, "IDAT", 4);
        if (first) {
            // deflate, 32 KiB window; FLEVEL 0 (fastest) or 3 (maximum compression), FCHECK
            // making the pair a multiple of 31
            const unsigned flg = (small_ ? 3u : 0u) << 6;
            const std::uint8_t header[2] = {
                0x78, static_cast<std::uint8_t>(flg + (31 - (0x7800u + flg) % 31) % 31)};
            band.append(header, 2);
        }
        band.rawBytes = rows * (rowBytes + 1);
        if (small_)
            raw_.reserve(band.rawBytes);
        filtered_[0] = 4;  // Paeth
    }
    BandEncoder(const BandEncoder&) = delete;
    BandEncoder& operator=(const BandEncoder&) = delete;

    // The next row, `prev` the row above it (zeros above the image's first).
    void add(const std::uint8_t* cur, const std::uint8_t* prev)
    {
        const std::size_t n = filtered_.size() - 1;
        png_detail::paethRow(cur, prev, n, bpp_, filtered_.data() + 1);
        band_.adler = libdeflate_adler32(band_.adler, filtered_.data(), n + 1);
        if (small_)
            raw_.insert(raw_.end(), filtered_.begin(), filtered_.end());
        else
            rle_.write(filtered_.data(), n + 1);
    }

    void finish()
    {
        if (!small_)
            rle_.finish(last_);
        else if (!deflateSmall(raw_, last_, band_))
            band_.error = "compression failed";
    }

private:
    Band& band_;
    png_detail::RleDeflater rle_;
    bool small_;
    bool last_;
    std::size_t bpp_;
    std::vector<std::uint8_t> filtered_;
    std::vector<std::uint8_t> raw_;  // the small compression takes the band whole
};

void deflateBand(const Image& img, std::size_t y0, std::size_t y1, bool first, bool last,
                 PngCompression compression, Band& band)
{
    BandEncoder encoder(img.rowBytes, img.bpp, y1 - y0, first, last, compression, band);
    const std::size_t n = img.rowBytes;
    std::vector<std::uint8_t> prev(n, 0), cur(n);
    // The row above the band too, for the filter.
    const std::unique_ptr<PngRows> rows =
        img.rows(static_cast<int>(y0 > 0 ? y0 - 1 : y0), static_cast<int>(y1));
    if (!rows)
        throw std::logic_error("encodePngRows: the row source gave no rows");
    if (y0 > 0)
        rows->next(prev.data());
    for (std::size_t y = y0; y < y1; ++y) {
        rows->next(cur.data());
        encoder.add(cur.data(), prev.data());
        std::swap(prev, cur);
    }
    encoder.finish();
}

std::vector<std::uint8_t> chunk(const char* type, const std::uint8_t* data, std::uint32_t n)
{
    std::vector<std::uint8_t> c(12 + n);
    put32(c.data(), n);
    std::memcpy(c.data() + 4, type, 4);
    if (n)
        std::memcpy(c.data() + 8, data, n);
    put32(c.data() + 8 + n, libdeflate_crc32(0, c.data() + 4, 4 + std::size_t{n}));
    return c;
}

std::vector<std::uint8_t> join(ByteBlocks blocks)
{
    std::size_t total = 0;
    for (const auto& b : blocks)
        total += b.size();
    std::vector<std::uint8_t> out;
    out.reserve(total);
    for (auto& b : blocks) {
        out.insert(out.end(), b.begin(), b.end());
        std::vector<std::uint8_t>().swap(b);  // give each block back as soon as it is copied
    }
    return out;
}

// The signature and the IHDR chunk of an RGB image.
std::vector<std::uint8_t> signatureAndHeader(int width, int height, int depth)
{
    std::vector<std::uint8_t> head = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::array<std::uint8_t, 13> ihdr{};
    put32(ihdr.data(), static_cast<std::uint32_t>(width));
    put32(ihdr.data() + 4, static_cast<std::uint32_t>(height));
    ihdr[8] = static_cast<std::uint8_t>(depth);
    ihdr[9] = 2;  // RGB; compression, filter method and interlace 0
    const auto ihdrChunk = chunk("IHDR", ihdr.data(), 13);
    head.insert(head.end(), ihdrChunk.begin(), ihdrChunk.end());
    return head;
}

// Band b's IDAT chunk to `blocks`, after the bytes `head` that come before it; `head` then
// holds the chunk's CRC, which the next chunk follows.
void appendBand(Band& b, std::vector<std::uint8_t>& head, ByteBlocks& blocks)
{
    // pixels <= 2^28, 6 bytes each: a band's data stays far below the 2^31 - 1 chunk limit
    std::array<std::uint8_t, 8> start{};
    put32(start.data(), static_cast<std::uint32_t>(b.size));
    std::memcpy(start.data() + 4, "IDAT", 4);
    head.insert(head.end(), start.begin(), start.end());
    blocks.push_back(std::move(head));
    for (auto& segment : b.data)
        blocks.push_back(std::move(segment));
    head.assign(4, 0);
    put32(head.data(), b.crc);
}

// `head` and the IEND chunk, which end the file.
void appendEnd(std::vector<std::uint8_t>& head, ByteBlocks& blocks)
{
    const auto iend = chunk("IEND", nullptr, 0);
    head.insert(head.end(), iend.begin(), iend.end());
    blocks.push_back(std::move(head));
}

// How many bands an image of `height` rows of `rowBytes` bytes is cut into.
std::size_t bandCount(std::size_t height, std::size_t rowBytes)
{
    const std::size_t raw = height * (rowBytes + 1);
    return std::max<std::size_t>(1, std::min(height, raw / kBandBytes));
}

// The bands of an image held in memory: 8-bit words, or 16-bit R, G, B values.
PngBandSource memoryRows(const std::uint32_t* words, const std::uint16_t* rgb16, int width)
{
    return [=](int first, int) -> std::unique_ptr<PngRows> {
        return std::make_unique<MemoryRows>(words, rgb16, static_cast<std::size_t>(width),
                                            static_cast<std::size_t>(first));
    };
}

// The rows of a normal map, made as they are asked for.
class NormalRows final : public PngRows {
public:
    NormalRows(const HeightField& field, const NormalMapOptions& options, int depth, int first,
               int end)
        : rows_(field, options, depth, first, end), width_(static_cast<std::size_t>(field.width))
    {
        if (depth == 8)
            words_.resize(width_);
        else
            triples_.resize(3 * width_);
    }
    void next(std::uint8_t* row) override
    {
        if (!words_.empty()) {
            rows_.next(words_.data());
            rgbFromWords(words_.data(), width_, row);
        } else {
            rows_.next(triples_.data());
            rgbFrom16(triples_.data(), width_, row);
        }
    }

private:
    NormalMapRows rows_;
    std::size_t width_;
    std::vector<std::uint32_t> words_;
    std::vector<std::uint16_t> triples_;
};

}  // namespace

namespace png_detail {

bool continuableDeflate(std::vector<std::uint8_t>& stream)
{
    // zlib's inflater, stopping at each block's end, tells where the blocks start: the last
    // boundary before the final block's header is where that header starts, and the boundary
    // after it where the stream ends. Positions are in bits, as deflate counts them: bit b is
    // bit b % 8 of byte b / 8.
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK)
        return false;
    std::vector<std::uint8_t> scratch(std::size_t{1} << 16);
    z.next_in = stream.data();
    z.avail_in = static_cast<uInt>(stream.size());
    std::size_t finalStart = 0, end = 0;
    bool ended = false, whole = false;
    for (;;) {
        z.next_out = scratch.data();
        z.avail_out = static_cast<uInt>(scratch.size());
        const uLong before = z.total_in + z.total_out;
        const int r = inflate(&z, Z_BLOCK);
        if (r == Z_STREAM_END) {
            whole = ended && z.avail_in == 0;
            break;
        }
        if (r != Z_OK || z.total_in + z.total_out == before)
            break;
        // bit 7: between blocks; bit 6: the final block's header has been read; bits 0-2: the
        // bits of the last byte read that are not used yet
        const int flags = z.data_type;
        if (flags & 128) {
            const std::size_t at = std::size_t{z.total_in} * 8 - static_cast<unsigned>(flags & 7);
            if (flags & 64) {
                end = at;
                ended = true;
            } else {
                finalStart = at;
            }
        }
    }
    inflateEnd(&z);
    if (!whole || (end + 7) / 8 != stream.size() || !(stream[finalStart / 8] >> finalStart % 8 & 1))
        return false;
    stream[finalStart / 8] =
        static_cast<std::uint8_t>(stream[finalStart / 8] & ~(1u << finalStart % 8));
    // After the last block, an empty stored block: three zero bits (not final, type 0), zeros to
    // the byte's end, then its length 0 and that length's complement.
    if (end % 8)
        stream.back() = static_cast<std::uint8_t>(stream.back() & ((1u << end % 8) - 1));
    stream.resize((end + 3 + 7) / 8, 0);
    for (const std::uint8_t b : {0x00, 0x00, 0xFF, 0xFF})
        stream.push_back(b);
    return true;
}

}  // namespace png_detail

ByteBlocks encodePngRows(const PngBandSource& rows, int width, int height, int depth,
                         unsigned threads, PngCompression compression)
{
    if (!TBitmap::sizeAllowed(width, height))
        throw std::invalid_argument("encodePng: dimensions outside the bitmap limits");
    if (depth != 8 && depth != 16)
        throw std::invalid_argument("encodePng: depth " + std::to_string(depth) + ", not 8 or 16");
    const bool deep = depth == 16;
    const Image img{rows, static_cast<std::size_t>(width), std::size_t{deep ? 6u : 3u},
                    static_cast<std::size_t>(width) * (deep ? 6u : 3u)};
    const auto h = static_cast<std::size_t>(height);

    if (threads == 0)
        threads = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t bands = bandCount(h, img.rowBytes);
    const std::size_t workers = std::min<std::size_t>(threads, bands);

    // The workers take the bands in order, each the next one left.
    std::vector<Band> band(bands);
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t b = next++; b < bands; b = next++) {
            const std::size_t y0 = h * b / bands, y1 = h * (b + 1) / bands;
            try {
                deflateBand(img, y0, y1, b == 0, b + 1 == bands, compression, band[b]);
            } catch (...) {
                band[b].failure = std::current_exception();
            }
        }
    };
    // The calling thread is a worker too, so every band is encoded even when the system
    // refuses the other threads.
    runOnThreads(static_cast<unsigned>(workers), work);

    std::uint32_t adler = 1;
    for (const Band& b : band)
        if (b.failure)
            std::rethrow_exception(b.failure);
    for (const Band& b : band) {
        if (!b.error.empty())
            throw std::runtime_error("encodePng: " + b.error);
        adler = static_cast<std::uint32_t>(
            adler32_combine(adler, b.adler, static_cast<z_off_t>(b.rawBytes)));
    }
    // The zlib stream's Adler-32 ends the last band's chunk.
    std::array<std::uint8_t, 4> trailer{};
    put32(trailer.data(), adler);
    band.back().append(trailer.data(), 4);

    ByteBlocks blocks;
    std::vector<std::uint8_t> head = signatureAndHeader(width, height, depth);
    for (Band& b : band)
        appendBand(b, head, blocks);
    appendEnd(head, blocks);
    return blocks;
}

ByteBlocks encodeNormalMapPng(const HeightField& field, const NormalMapOptions& options, int depth,
                              unsigned threads, PngCompression compression)
{
    if (depth != 8 && depth != 16)
        throw std::invalid_argument("encodeNormalMapPng: depth " + std::to_string(depth) +
                                    ", not 8 or 16");
    return encodePngRows(
        [&](int first, int end) { return normalMapPngRows(field, options, depth, first, end); },
        field.width, field.height, depth, threads, compression);
}

std::unique_ptr<PngRows> normalMapPngRows(const HeightField& field, const NormalMapOptions& options,
                                          int depth, int first, int end)
{
    return std::make_unique<NormalRows>(field, options, depth, first, end);
}

ByteBlocks encodePng8Blocks(const std::uint32_t* words, int width, int height, unsigned threads,
                            PngCompression compression)
{
    return encodePngRows(memoryRows(words, nullptr, width), width, height, 8, threads, compression);
}

ByteBlocks encodePng16Blocks(const std::uint16_t* rgb16, int width, int height, unsigned threads,
                             PngCompression compression)
{
    return encodePngRows(memoryRows(nullptr, rgb16, width), width, height, 16, threads,
                         compression);
}

std::vector<std::uint8_t> encodePng8(const std::uint32_t* words, int width, int height,
                                     unsigned threads, PngCompression compression)
{
    return join(encodePng8Blocks(words, width, height, threads, compression));
}

std::vector<std::uint8_t> encodePng16(const std::uint16_t* rgb16, int width, int height,
                                      unsigned threads, PngCompression compression)
{
    return join(encodePng16Blocks(rgb16, width, height, threads, compression));
}

struct PngRowWriter::State {
    std::size_t width;
    std::size_t height;
    int depth;
    std::size_t rowBytes;
    PngCompression compression;
    std::size_t bands;
    std::size_t band = 0;  // the band being filled
    std::size_t y = 0;     // the next row
    std::size_t bandEnd = 0;
    std::vector<std::uint8_t> prev;
    std::vector<std::uint8_t> bytes;  // a row of words or values in PNG's order
    std::vector<std::uint8_t> head;   // bytes before the next chunk
    std::uint32_t adler = 1;
    std::unique_ptr<Band> current;
    std::unique_ptr<BandEncoder> encoder;
    ByteBlocks done;

    void startBand()
    {
        const std::size_t y0 = height * band / bands;
        bandEnd = height * (band + 1) / bands;
        current = std::make_unique<Band>();
        encoder =
            std::make_unique<BandEncoder>(rowBytes, depth == 16 ? 6 : 3, bandEnd - y0, band == 0,
                                          band + 1 == bands, compression, *current);
    }
};

PngRowWriter::PngRowWriter(int width, int height, int depth, PngCompression compression)
{
    if (width <= 0 || height <= 0 || width > kMaxStreamedSide || height > kMaxStreamedSide)
        throw std::invalid_argument("encodePng: dimensions outside the bitmap limits");
    if (depth != 8 && depth != 16)
        throw std::invalid_argument("encodePng: depth " + std::to_string(depth) + ", not 8 or 16");
    s_ = std::make_unique<State>();
    s_->width = static_cast<std::size_t>(width);
    s_->height = static_cast<std::size_t>(height);
    s_->depth = depth;
    s_->rowBytes = s_->width * (depth == 16 ? 6u : 3u);
    s_->compression = compression;
    s_->bands = bandCount(s_->height, s_->rowBytes);
    s_->prev.assign(s_->rowBytes, 0);
    s_->head = signatureAndHeader(width, height, depth);
    s_->startBand();
}

PngRowWriter::~PngRowWriter() = default;

ByteBlocks PngRowWriter::add(const std::uint32_t* words)
{
    if (s_->depth != 8)
        throw std::logic_error("PngRowWriter: 8-bit words for a 16-bit image");
    s_->bytes.resize(s_->rowBytes);
    rgbFromWords(words, s_->width, s_->bytes.data());
    return add(s_->bytes.data());
}

ByteBlocks PngRowWriter::add(const std::uint16_t* rgb16)
{
    if (s_->depth != 16)
        throw std::logic_error("PngRowWriter: 16-bit values for an 8-bit image");
    s_->bytes.resize(s_->rowBytes);
    rgbFrom16(rgb16, s_->width, s_->bytes.data());
    return add(s_->bytes.data());
}

std::size_t PngRowWriter::bandEnd() const
{
    return s_->bandEnd;
}

ByteBlocks PngRowWriter::add(const std::uint8_t* row)
{
    State& s = *s_;
    s.done.clear();
    if (s.y >= s.height)
        throw std::logic_error("PngRowWriter: more rows than the image has");
    s.encoder->add(row, s.prev.data());
    std::memcpy(s.prev.data(), row, s.rowBytes);
    ++s.y;
    if (s.y < s.bandEnd)
        return {};
    s.encoder->finish();
    Band& b = *s.current;
    if (!b.error.empty())
        throw std::runtime_error("encodePng: " + b.error);
    s.adler = static_cast<std::uint32_t>(
        adler32_combine(s.adler, b.adler, static_cast<z_off_t>(b.rawBytes)));
    const bool last = s.band + 1 == s.bands;
    if (last) {
        // The zlib stream's Adler-32 ends the last band's chunk.
        std::array<std::uint8_t, 4> trailer{};
        put32(trailer.data(), s.adler);
        b.append(trailer.data(), 4);
    }
    appendBand(b, s.head, s.done);
    s.encoder.reset();
    s.current.reset();
    if (last) {
        appendEnd(s.head, s.done);
    } else {
        ++s.band;
        s.startBand();
    }
    return std::move(s.done);
}

}  // namespace orvane
