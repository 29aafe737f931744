/*
 * Builds a complete PNG in memory. Each row of words is unpacked to RGB bytes, filtered against
 * the row above it and appended behind its filter-type byte. Only when the last row is in place is
 * the whole buffer deflated, in one call, and the result wrapped in chunks. No state outlives a
 * call.
 */
#include "png_zlib_encoder.h"

#include "png_writer_tuning.h"

#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace orvane::bench {

namespace {

// Most significant byte first, the order PNG uses for its integers.
void put32(std::vector<std::uint8_t>& out, std::uint32_t v)
{
    for (int s = 24; s >= 0; s -= 8)
        out.push_back(static_cast<std::uint8_t>(v >> s));
}

void putChunk(std::vector<std::uint8_t>& out, const char* type,
              const std::vector<std::uint8_t>& data)
{
    put32(out, static_cast<std::uint32_t>(data.size()));
    // Taken after the length is written, because a chunk's CRC covers its type and data but not
    // its length.
    const std::size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    put32(out, static_cast<std::uint32_t>(
                   crc32(0, out.data() + start, static_cast<uInt>(out.size() - start))));
}

// Filters `cur` (above it `prev`) with filter type t into out.
void filterRow(int t, const std::uint8_t* cur, const std::uint8_t* prev, std::size_t n,
               std::size_t bpp, std::uint8_t* out)
{
    switch (t) {
        case 0:
            std::memcpy(out, cur, n);
            break;
        case 1:
            for (std::size_t i = 0; i < n; ++i)
                out[i] = static_cast<std::uint8_t>(cur[i] - (i >= bpp ? cur[i - bpp] : 0));
            break;
        case 2:
            for (std::size_t i = 0; i < n; ++i)
                out[i] = static_cast<std::uint8_t>(cur[i] - prev[i]);
            break;
        case 3:
            // The sum is formed in int, so it keeps its ninth bit: left 200 and above 100 predict
            // 150, where a byte sum would wrap to 44 and give 22.
            for (std::size_t i = 0; i < n; ++i)
                out[i] = static_cast<std::uint8_t>(
                    cur[i] - (((i >= bpp ? cur[i - bpp] : 0) + prev[i]) >> 1));
            break;
        default:
            png_detail::paethRow(cur, prev, n, bpp, out);
            break;
    }
}

std::uint64_t absSum(const std::uint8_t* out, std::size_t n)
{
    std::uint64_t sum = 0;
    // Bytes count by their distance from zero modulo 256: 0xFF adds 1 and 0x80 adds 128.
    for (std::size_t i = 0; i < n; ++i)
        sum += static_cast<unsigned>(std::abs(static_cast<int>(static_cast<std::int8_t>(out[i]))));
    return sum;
}

}  // namespace

std::vector<std::uint8_t> encodePngWithZlib(const std::uint32_t* words, int width, int height,
                                            RowFilter filter, int level, int strategy)
{
    const auto w = static_cast<std::size_t>(width);
    const std::size_t n = 3 * w;
    std::vector<std::uint8_t> filtered;
    filtered.reserve(static_cast<std::size_t>(height) * (n + 1));
    // The first row is filtered against zeros, as PNG prescribes.
    std::vector<std::uint8_t> prev(n, 0), cur(n), best(n + 1), trial(n + 1);
    for (int y = 0; y < height; ++y) {
        const std::uint32_t* row = words + static_cast<std::size_t>(y) * w;
        for (std::size_t x = 0; x < w; ++x)
            for (std::size_t c = 0; c < 3; ++c)
                cur[3 * x + c] = static_cast<std::uint8_t>(row[x] >> (16 - 8 * c));
        if (filter == RowFilter::Adaptive) {
            std::uint64_t bestSum = ~std::uint64_t{0};
            for (int t = 0; t <= 4; ++t) {
                filterRow(t, cur.data(), prev.data(), n, 3, trial.data() + 1);
                const std::uint64_t sum = absSum(trial.data() + 1, n);
                // Type 0 always beats the starting maximum, so best is filled for every row; on a
                // tie the lower type stays.
                if (sum < bestSum) {
                    bestSum = sum;
                    trial[0] = static_cast<std::uint8_t>(t);
                    std::swap(best, trial);
                }
            }
        } else {
            // The enumerators None to Paeth have the values 0 to 4 of PNG's type bytes, so their
            // order must not change.
            best[0] = static_cast<std::uint8_t>(filter);
            filterRow(best[0], cur.data(), prev.data(), n, 3, best.data() + 1);
        }
        filtered.insert(filtered.end(), best.begin(), best.end());
        std::swap(prev, cur);
    }

    z_stream z{};
    if (deflateInit2(&z, level, Z_DEFLATED, 15, 9, strategy) != Z_OK)
        throw std::runtime_error("encodePngWithZlib: cannot start the compressor");
    // The bound depends on the stream's settings, so it is asked for after deflateInit2; a buffer
    // this large lets a single Z_FINISH call complete.
    std::vector<std::uint8_t> idat(deflateBound(&z, static_cast<uLong>(filtered.size())));
    z.next_in = filtered.data();
    z.avail_in = static_cast<uInt>(filtered.size());
    z.next_out = idat.data();
    z.avail_out = static_cast<uInt>(idat.size());
    const int r = deflate(&z, Z_FINISH);
    idat.resize(idat.size() - z.avail_out);
    // Released before the result is checked, so the throw below does not leak zlib's state.
    deflateEnd(&z);
    if (r != Z_STREAM_END)
        throw std::runtime_error("encodePngWithZlib: compression failed");

    std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<std::uint8_t> ihdr;
    put32(ihdr, static_cast<std::uint32_t>(width));
    put32(ihdr, static_cast<std::uint32_t>(height));
    // Bit depth 8, colour type 2 (RGB), then deflate, the standard filter method and no
    // interlacing.
    ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});
    putChunk(png, "IHDR", ihdr);
    putChunk(png, "IDAT", idat);
    putChunk(png, "IEND", {});
    return png;
}

}  // namespace orvane::bench
