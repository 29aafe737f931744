// PNG and TGA decoding and encoding at 4096 x 4096 on a terrain-like image: a tiling fractal
// heightmap (16-bit grey) and the normal map of it (8- or 16-bit RGB), the pair a conversion
// reads and writes. Bytes per second are of the decoded image; the `bytes` counter is the size
// of the file.
#include "deflate_rle.h"
#include "image.h"
#include "pipeline.h"
#include "png_writer_tuning.h"
#include "png_zlib_encoder.h"
#include "scratch_files.h"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>
#include <vector>

namespace {

constexpr int kSide = 4096;

// Smoothed value noise over octaves 4 .. 1024 cells per side, each half the amplitude of the
// last but one: hills, ridges and fine grain, tiling at the edges, scaled to 0 .. 65535.
std::vector<std::uint16_t> terrain(int side)
{
    std::vector<double> h(static_cast<std::size_t>(side) * side, 0.0);
    std::mt19937 rng(7);
    double amp = 1.0, total = 0;
    for (int cells = 4; cells <= side / 2 && cells <= 1024; cells *= 2, amp *= 0.4) {
        std::vector<double> g(static_cast<std::size_t>(cells) * cells);
        for (auto& v : g)
            v = std::uniform_real_distribution<double>(0, 1)(rng);
        auto at = [&](int x, int y) {
            return g[static_cast<std::size_t>(y % cells) * cells +
                     static_cast<std::size_t>(x % cells)];
        };
        const double step = static_cast<double>(cells) / side;
        for (int y = 0; y < side; ++y) {
            const double fy = y * step;
            const int y0 = static_cast<int>(fy);
            double ty = fy - y0;
            ty = ty * ty * (3 - 2 * ty);
            for (int x = 0; x < side; ++x) {
                const double fx = x * step;
                const int x0 = static_cast<int>(fx);
                double tx = fx - x0;
                tx = tx * tx * (3 - 2 * tx);
                const double top = at(x0, y0) * (1 - tx) + at(x0 + 1, y0) * tx;
                const double bottom = at(x0, y0 + 1) * (1 - tx) + at(x0 + 1, y0 + 1) * tx;
                h[static_cast<std::size_t>(y) * side + x] += amp * (top * (1 - ty) + bottom * ty);
            }
        }
        total += amp;
    }
    std::vector<std::uint16_t> out(h.size());
    for (std::size_t i = 0; i < h.size(); ++i)
        out[i] = static_cast<std::uint16_t>(std::lround(h[i] / total * 65535));
    return out;
}

// Sobel normals of the heights, slopes scaled so that the relief shows (as a strength option
// would), each component c stored as trunc(c * (2^bits - 1) / 2 + 2^(bits - 1)).
template <class F>
void normals(const std::vector<std::uint16_t>& h, int side, F&& store)
{
    auto at = [&](int x, int y) {
        return h[static_cast<std::size_t>((y + side) % side) * side +
                 static_cast<std::size_t>((x + side) % side)] /
               65535.0;
    };
    const double scale = 2.0 * side / 64;
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x) {
            const double gh = scale * ((at(x + 1, y - 1) + 2 * at(x + 1, y) + at(x + 1, y + 1)) -
                                       (at(x - 1, y - 1) + 2 * at(x - 1, y) + at(x - 1, y + 1)));
            const double gv = scale * ((at(x - 1, y - 1) + 2 * at(x, y - 1) + at(x + 1, y - 1)) -
                                       (at(x - 1, y + 1) + 2 * at(x, y + 1) + at(x + 1, y + 1)));
            const double n = std::sqrt(gh * gh + gv * gv + 1);
            store(static_cast<std::size_t>(y) * side + x, -gh / n, -gv / n, 1 / n);
        }
}

const std::vector<std::uint16_t>& heights()
{
    static const auto h = terrain(kSide);
    return h;
}

const std::vector<std::uint32_t>& normalWords()
{
    static const auto w = [] {
        std::vector<std::uint32_t> out(heights().size());
        normals(heights(), kSide, [&](std::size_t i, double x, double y, double z) {
            auto e = [](double c) { return static_cast<std::uint32_t>(c * 127 + 128); };
            out[i] = (e(x) << 16) | (e(y) << 8) | e(z);
        });
        return out;
    }();
    return w;
}

const std::vector<std::uint16_t>& normalRgb16()
{
    static const auto w = [] {
        std::vector<std::uint16_t> out(heights().size() * 3);
        normals(heights(), kSide, [&](std::size_t i, double x, double y, double z) {
            auto e = [](double c) { return static_cast<std::uint16_t>(c * 32767 + 32768); };
            out[3 * i] = e(x);
            out[3 * i + 1] = e(y);
            out[3 * i + 2] = e(z);
        });
        return out;
    }();
    return w;
}

void put32(std::vector<std::uint8_t>& f, std::uint32_t v)
{
    for (int s = 24; s >= 0; s -= 8)
        f.push_back(static_cast<std::uint8_t>(v >> s));
}

void addChunk(std::vector<std::uint8_t>& f, const char* type, const std::vector<std::uint8_t>& d)
{
    put32(f, static_cast<std::uint32_t>(d.size()));
    const std::size_t start = f.size();
    for (int i = 0; i < 4; ++i)
        f.push_back(static_cast<std::uint8_t>(type[i]));
    f.insert(f.end(), d.begin(), d.end());
    put32(f,
          static_cast<std::uint32_t>(crc32(0, f.data() + start, static_cast<uInt>(d.size() + 4))));
}

// The heightmap as the usual tools store it: 16-bit grey, Paeth filter, zlib level 6; the image
// data in one IDAT chunk, or (`split`) in IDATs of 32 KiB as ImageMagick and libpng write it.
std::vector<std::uint8_t> makeGrey16Png(bool split)
{
    const auto& h = heights();
    const std::size_t rowBytes = kSide * 2;
    std::vector<std::uint8_t> raw, prev(rowBytes, 0), cur(rowBytes);
    raw.reserve(kSide * (rowBytes + 1));
    for (int y = 0; y < kSide; ++y) {
        for (int x = 0; x < kSide; ++x) {
            cur[2 * static_cast<std::size_t>(x)] =
                static_cast<std::uint8_t>(h[static_cast<std::size_t>(y) * kSide + x] >> 8);
            cur[2 * static_cast<std::size_t>(x) + 1] =
                static_cast<std::uint8_t>(h[static_cast<std::size_t>(y) * kSide + x]);
        }
        raw.push_back(4);
        for (std::size_t i = 0; i < rowBytes; ++i) {
            const int a = i >= 2 ? cur[i - 2] : 0, b = prev[i], c = i >= 2 ? prev[i - 2] : 0;
            const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b),
                      pc = std::abs(p - c);
            raw.push_back(static_cast<std::uint8_t>(cur[i] - (pa <= pb && pa <= pc ? a
                                                              : pb <= pc           ? b
                                                                                   : c)));
        }
        std::swap(prev, cur);
    }
    uLongf n = compressBound(static_cast<uLong>(raw.size()));
    std::vector<std::uint8_t> z(n);
    compress2(z.data(), &n, raw.data(), static_cast<uLong>(raw.size()), 6);
    z.resize(n);
    std::vector<std::uint8_t> f = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<std::uint8_t> ihdr;
    put32(ihdr, kSide);
    put32(ihdr, kSide);
    ihdr.insert(ihdr.end(), {16, 0, 0, 0, 0});
    addChunk(f, "IHDR", ihdr);
    const std::size_t piece = split ? 32768 : z.size();
    for (std::size_t at = 0; at < z.size(); at += piece)
        addChunk(f, "IDAT",
                 std::vector<std::uint8_t>(
                     z.begin() + static_cast<long>(at),
                     z.begin() + static_cast<long>(std::min(z.size(), at + piece))));
    addChunk(f, "IEND", {});
    return f;
}

const std::vector<std::uint8_t>& grey16Png(bool split = false)
{
    if (split) {
        static const auto pieces = makeGrey16Png(true);
        return pieces;
    }
    static const auto whole = makeGrey16Png(false);
    return whole;
}

// decodePng. {image data split over IDATs of 32 KiB}
void PngDecodeGrey16(benchmark::State& state)
{
    const auto& file = grey16Png(state.range(0) != 0);
    for (auto _ : state) {
        auto img = orvane::decodePng(file, "bench.png");
        benchmark::DoNotOptimize(img.samples.data());
    }
    state.SetBytesProcessed(state.iterations() * std::int64_t{kSide} * kSide * 2);
    state.counters["bytes"] = static_cast<double>(file.size());
}

void PngEncodeRgb8(benchmark::State& state)
{
    const auto& words = normalWords();
    const auto threads = static_cast<unsigned>(state.range(0));
    std::size_t size = 0;
    for (auto _ : state) {
        const auto blocks = orvane::encodePng8Blocks(words.data(), kSide, kSide, threads);
        size = 0;
        for (const auto& b : blocks)
            size += b.size();
    }
    state.SetBytesProcessed(state.iterations() * std::int64_t{kSide} * kSide * 3);
    state.counters["bytes"] = static_cast<double>(size);
}

void PngEncodeRgb16(benchmark::State& state)
{
    const auto& rgb = normalRgb16();
    const auto threads = static_cast<unsigned>(state.range(0));
    std::size_t size = 0;
    for (auto _ : state) {
        const auto blocks = orvane::encodePng16Blocks(rgb.data(), kSide, kSide, threads);
        size = 0;
        for (const auto& b : blocks)
            size += b.size();
    }
    state.SetBytesProcessed(state.iterations() * std::int64_t{kSide} * kSide * 6);
    state.counters["bytes"] = static_cast<double>(size);
}

// The whole conversion in this process, from the PNG heightmap's file (32 KiB IDATs, as
// ImageMagick writes them) to the normal map's PNG bytes: decoding, then the map made band by
// band as the encoder takes it; or {1} the two overlapped (the command line's way).
// {threads, overlapped}
void HeightmapPngToNormalMapPng(benchmark::State& state)
{
    static const orvane::test_support::TempDir dir;
    static const std::string file = [] {
        const std::string path = dir.file("terrain16.png");
        orvane::test_support::writeBytes(path, grey16Png(true));
        return path;
    }();
    const auto threads = static_cast<unsigned>(state.range(0));
    const bool overlapped = state.range(1) != 0;
    std::size_t size = 0;
    for (auto _ : state) {
        orvane::ByteBlocks png;
        if (overlapped) {
            png = *orvane::cli::readPngEncodingNormalMap(file, {}, 8, threads).png;
        } else {
            const orvane::SampleImage image = orvane::readPng(file);
            png = orvane::encodeNormalMapPng(
                {image.samples.data(), image.width, image.height, image.depth}, {}, 8, threads);
        }
        size = 0;
        for (const auto& b : png)
            size += b.size();
    }
    state.SetItemsProcessed(state.iterations() * std::int64_t{kSide} * kSide);
    state.counters["bytes"] = static_cast<double>(size);
}

// The choices the encoder was picked from, on one thread: filter, zlib strategy, level; or
// the library's own compressions (strategy kOwnFast or kOwnSmall, filter and level unused).
constexpr int kOwnFast = -1, kOwnSmall = -2;

void PngEncodeSettings(benchmark::State& state)
{
    const auto filter = static_cast<orvane::bench::RowFilter>(state.range(0));
    const auto strategy = static_cast<int>(state.range(1));
    const auto level = static_cast<int>(state.range(2));
    const auto& words = normalWords();
    std::size_t size = 0;
    for (auto _ : state) {
        if (strategy == kOwnFast || strategy == kOwnSmall) {
            size = orvane::encodePng8(words.data(), kSide, kSide, 1,
                                      strategy == kOwnFast ? orvane::PngCompression::Fast
                                                           : orvane::PngCompression::Small)
                       .size();
        } else {
            size = orvane::bench::encodePngWithZlib(words.data(), kSide, kSide, filter, level,
                                                    strategy)
                       .size();
        }
    }
    state.SetBytesProcessed(state.iterations() * std::int64_t{kSide} * kSide * 3);
    state.counters["bytes"] = static_cast<double>(size);
}

// The 8-bit normal map's rows as PNG stores them (R, G, B), one after the other.
const std::vector<std::uint8_t>& normalRows8()
{
    static const auto rows = [] {
        const auto& words = normalWords();
        std::vector<std::uint8_t> out(words.size() * 3);
        for (std::size_t i = 0; i < words.size(); ++i)
            for (int c = 0; c < 3; ++c)
                out[3 * i + static_cast<std::size_t>(c)] =
                    static_cast<std::uint8_t>(words[i] >> (16 - 8 * c));
        return out;
    }();
    return rows;
}

// The encoder's two stages alone, on one thread: the Paeth filter of every row, and the
// run-length deflater on the filtered rows (each after its filter-type byte), fed a row at a
// time as the encoder feeds it.
void PngPaethRows(benchmark::State& state)
{
    const auto& rows = normalRows8();
    const std::size_t n = std::size_t{kSide} * 3;
    std::vector<std::uint8_t> zero(n, 0), out(n);
    for (auto _ : state) {
        for (std::size_t y = 0; y < kSide; ++y)
            orvane::png_detail::paethRow(
                rows.data() + y * n, y ? rows.data() + (y - 1) * n : zero.data(), n, 3, out.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * std::int64_t{kSide} * kSide * 3);
}

void RleDeflate(benchmark::State& state)
{
    static const auto filtered = [] {
        const auto& rows = normalRows8();
        const std::size_t n = std::size_t{kSide} * 3;
        std::vector<std::uint8_t> zero(n, 0), out(std::size_t{kSide} * (n + 1));
        for (std::size_t y = 0; y < kSide; ++y) {
            out[y * (n + 1)] = 4;
            orvane::png_detail::paethRow(rows.data() + y * n,
                                         y ? rows.data() + (y - 1) * n : zero.data(), n, 3,
                                         out.data() + y * (n + 1) + 1);
        }
        return out;
    }();
    const std::size_t row = std::size_t{kSide} * 3 + 1;
    std::size_t size = 0;
    for (auto _ : state) {
        size = 0;
        orvane::png_detail::RleDeflater d(
            [&size](const std::uint8_t*, std::size_t k) { size += k; });
        for (std::size_t y = 0; y < kSide; ++y)
            d.write(filtered.data() + y * row, row);
        d.finish(true);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(filtered.size()));
    state.counters["bytes"] = static_cast<double>(size);
}

void TgaEncode24(benchmark::State& state)
{
    const auto& words = normalWords();
    for (auto _ : state) {
        auto bytes = orvane::encodeTga24(words.data(), kSide, kSide);
        benchmark::DoNotOptimize(bytes.data());
    }
    state.SetBytesProcessed(state.iterations() * std::int64_t{kSide} * kSide * 3);
}

// The same 4096 x 4096 normal map as TgaDecode24 decodes, in the PNG our encoder writes
// (8-bit RGB): the two readers side by side, per pixel.
void PngDecodeRgb8(benchmark::State& state)
{
    const auto file = [] {
        std::vector<std::uint8_t> f;
        for (const auto& b : orvane::encodePng8Blocks(normalWords().data(), kSide, kSide, 2))
            f.insert(f.end(), b.begin(), b.end());
        return f;
    }();
    for (auto _ : state) {
        auto img = orvane::decodePng(file, "bench.png");
        benchmark::DoNotOptimize(img.samples.data());
    }
    state.SetBytesProcessed(state.iterations() * std::int64_t{kSide} * kSide * 3);
    state.counters["bytes"] = static_cast<double>(file.size());
}

void TgaDecode24(benchmark::State& state)
{
    const auto file = orvane::encodeTga24(normalWords().data(), kSide, kSide);
    for (auto _ : state) {
        auto img = orvane::decodeTga(file, "bench.tga");
        benchmark::DoNotOptimize(img.samples.data());
    }
    state.SetBytesProcessed(state.iterations() * std::int64_t{kSide} * kSide * 3);
}

using orvane::bench::RowFilter;
constexpr int kPaeth = static_cast<int>(RowFilter::Paeth);
constexpr int kUp = static_cast<int>(RowFilter::Up);
constexpr int kAdaptive = static_cast<int>(RowFilter::Adaptive);

}  // namespace

BENCHMARK(PngDecodeGrey16)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(HeightmapPngToNormalMapPng)
    ->Args({2, 0})
    ->Args({2, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(PngEncodeRgb8)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(PngEncodeRgb16)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();
// {filter, strategy, level}: ours (fast and small), zlib's run-length and Huffman-only
// strategies, zlib's fast default, and ImageMagick's choice for such images (adaptive, filtered,
// level 7).
BENCHMARK(PngEncodeSettings)
    ->Args({kPaeth, kOwnFast, 1})
    ->Args({kPaeth, kOwnSmall, 10})
    ->Args({kPaeth, Z_RLE, 1})
    ->Args({kPaeth, Z_HUFFMAN_ONLY, 1})
    ->Args({kUp, Z_RLE, 1})
    ->Args({kPaeth, Z_DEFAULT_STRATEGY, 1})
    ->Args({kAdaptive, Z_FILTERED, 7})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(PngPaethRows)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(RleDeflate)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(TgaEncode24)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(PngDecodeRgb8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(TgaDecode24)->Unit(benchmark::kMillisecond)->UseRealTime();
