// The DDS measurements beside other encoders (bench/compare-nvcompress.sh runs them):
//
//   orvane_dds_compare encode HEIGHTMAP.png OUT.dds [THREADS]
//       the normal map of the heightmap as a BC5 DDS with mipmaps, default options: the whole
//       job a user's conversion does, timed from outside.
//   orvane_dds_compare png8 HEIGHTMAP.png OUT.png
//       the normal map as an 8-bit PNG whose bytes are round((c + 1) / 2 * 255), the nearest
//       bytes to the exact map for a decoder that takes c = 2 t - 1: the best 8-bit input for an
//       encoder that reads PNG.
//   orvane_dds_compare error HEIGHTMAP.png FILE.dds...
//       for each file, the error of level 0's decoded x and y (c = 2 t - 1, red and green, or
//       alpha and green for BC3) against the exact map: RMS, the worst 4 x 4 block's RMS, and
//       the largest.
//   orvane_dds_compare stages HEIGHTMAP.png [THREADS]
//       the wall time of each step: reading the heightmap, the normal map alone, the DDS with
//       level 0 alone and with mipmaps, writing it.
//   orvane_dds_compare blocks HEIGHTMAP.png
//       level 0 as BC5 by our BC4 blocks and by libsquish's (kBc5, from the nearest bytes),
//       each timed on one thread in this process (ours several blocks at a time, as the encoder
//       makes them), with the RMS error of both, their worst BC4 block's RMS, and how many
//       blocks of ours have a larger squared error than libsquish's.
//
// The exact map is the 16-bit normal map with each component at the middle of its interval
// (dds.h), within 1.6e-5 of the exact value.
#include "dds.h"
#include "dds_reader.h"
#include "image.h"

#include <squish.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using namespace orvane;

struct Heights {
    SampleImage image;
    std::vector<std::uint16_t> samples;
    HeightField field() const
    {
        return HeightField{samples.data(), image.width, image.height, image.depth};
    }
};

Heights load(const std::string& path)
{
    Heights h;
    h.image = readPng(path);
    const std::size_t n = static_cast<std::size_t>(h.image.width) * h.image.height;
    h.samples.resize(n);
    for (std::size_t i = 0; i < n; ++i)
        h.samples[i] = h.image.samples[i * static_cast<std::size_t>(h.image.channels)];
    return h;
}

std::vector<float> exactMap(const Heights& h)
{
    const std::size_t n = static_cast<std::size_t>(h.image.width) * h.image.height;
    std::vector<std::uint16_t> map16(3 * n);
    normalMap16(h.field(), NormalMapOptions{}, map16.data());
    std::vector<float> xyz(3 * n);
    for (std::size_t i = 0; i < 3 * n; ++i)
        xyz[i] = static_cast<float>((map16[i] - 32767.5) / 32767.0);
    return xyz;
}

std::vector<std::uint8_t> readAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot open " + path);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void writeAll(const std::string& path, const ByteBlocks& blocks)
{
    std::ofstream out(path, std::ios::binary);
    for (const auto& b : blocks)
        out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

inline float toChannel(float c)
{
    return std::min(255.0f, std::max(0.0f, (c + 1.0f) * 127.5f));
}

int encode(int argc, char** argv)
{
    if (argc < 4)
        return 2;
    const Heights h = load(argv[2]);
    const unsigned threads = argc > 4 ? static_cast<unsigned>(std::atoi(argv[4])) : 0u;
    writeAll(argv[3], encodeNormalMapDds(h.field(), NormalMapOptions{}, DdsOptions{}, threads));
    return 0;
}

// Wall time of each stage of the encoding of a heightmap, on `threads` threads: what the
// optimisation of the DDS output is steered by.
int stages(int argc, char** argv)
{
    const unsigned threads = argc > 3 ? static_cast<unsigned>(std::atoi(argv[3])) : 0u;
    using Wall = std::chrono::steady_clock;
    auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
    const auto t0 = Wall::now();
    const Heights h = load(argv[2]);
    const auto t1 = Wall::now();
    std::vector<std::uint16_t> map16(3 * static_cast<std::size_t>(h.image.width) * h.image.height);
    normalMap16(h.field(), NormalMapOptions{}, map16.data(), threads);
    const auto t2 = Wall::now();
    DdsOptions flat;
    flat.mipmaps = false;
    const ByteBlocks top = encodeNormalMapDds(h.field(), NormalMapOptions{}, flat, threads);
    const auto t3 = Wall::now();
    const ByteBlocks all = encodeNormalMapDds(h.field(), NormalMapOptions{}, DdsOptions{}, threads);
    const auto t4 = Wall::now();
    writeAll("/dev/null", all);
    const auto t5 = Wall::now();
    std::printf("%d x %d on %u threads (0: one a core), wall time:\n", h.image.width,
                h.image.height, threads);
    std::printf("  reading the heightmap        %8.1f ms\n", ms(t1 - t0));
    std::printf("  the 16-bit normal map alone  %8.1f ms\n", ms(t2 - t1));
    std::printf("  BC5 DDS, level 0 alone       %8.1f ms\n", ms(t3 - t2));
    std::printf("  BC5 DDS with mipmaps         %8.1f ms\n", ms(t4 - t3));
    std::printf("  writing it                   %8.1f ms\n", ms(t5 - t4));
    return 0;
}

int png8(int argc, char** argv)
{
    if (argc < 4)
        return 2;
    const Heights h = load(argv[2]);
    const std::vector<float> xyz = exactMap(h);
    std::vector<std::uint32_t> words(xyz.size() / 3);
    for (std::size_t i = 0; i < words.size(); ++i) {
        std::uint32_t w = 0;
        for (int c = 0; c < 3; ++c)
            w = w << 8 | static_cast<std::uint32_t>(toChannel(xyz[3 * i + c]) + 0.5f);
        words[i] = w;
    }
    writeAll(argv[3], encodePng8Blocks(words.data(), h.image.width, h.image.height));
    return 0;
}

int error(int argc, char** argv)
{
    const Heights h = load(argv[2]);
    const std::vector<float> xyz = exactMap(h);
    for (int a = 3; a < argc; ++a) {
        const ddsread::File f = ddsread::read(readAll(argv[a]));
        const ddsread::Level& level = f.levels.at(0);
        if (level.width != h.image.width || level.height != h.image.height)
            throw std::runtime_error(std::string(argv[a]) + ": not the heightmap's size");
        const int xChannel = f.format == ddsread::Format::Bc3 ? 3 : 0;
        double sum = 0, worst = 0;
        const std::size_t n = static_cast<std::size_t>(level.width) * level.height;
        // Each 4 x 4 block's sum of squares and texel count, for the worst block's RMS.
        const int bw = (level.width + 3) / 4, bh = (level.height + 3) / 4;
        std::vector<double> blockSum(static_cast<std::size_t>(bw) * bh);
        std::vector<int> blockCount(blockSum.size());
        for (std::size_t i = 0; i < n; ++i) {
            const double* t = level.rgba.data() + 4 * i;
            const double dx = (2 * t[xChannel] - 1) - xyz[3 * i];
            const double dy = (2 * t[1] - 1) - xyz[3 * i + 1];
            sum += dx * dx + dy * dy;
            worst = std::max({worst, std::abs(dx), std::abs(dy)});
            const std::size_t x = i % static_cast<std::size_t>(level.width);
            const std::size_t y = i / static_cast<std::size_t>(level.width);
            const std::size_t b = y / 4 * static_cast<std::size_t>(bw) + x / 4;
            blockSum[b] += dx * dx + dy * dy;
            blockCount[b] += 2;
        }
        double worstBlock = 0;
        for (std::size_t b = 0; b < blockSum.size(); ++b)
            worstBlock = std::max(worstBlock, std::sqrt(blockSum[b] / blockCount[b]));
        std::printf(
            "%s: levels %d, RMS error of x and y %.6f, worst block's RMS %.6f, largest "
            "%.6f\n",
            argv[a], static_cast<int>(f.levels.size()), std::sqrt(sum / (2.0 * n)), worstBlock,
            worst);
    }
    return 0;
}

int blocks(int, char** argv)
{
    const Heights h = load(argv[2]);
    const std::vector<float> xyz = exactMap(h);
    const int w = h.image.width, ht = h.image.height, bw = (w + 3) / 4, bh = (ht + 3) / 4;
    const std::size_t count = static_cast<std::size_t>(bw) * bh;
    // Each block's 16 texels of x and y as channel values, and as bytes (RGBA for libsquish).
    std::vector<float> values(32 * count);
    std::vector<std::uint8_t> rgba(64 * count);
    std::vector<unsigned> masks(count);
    for (int by = 0; by < bh; ++by) {
        for (int bx = 0; bx < bw; ++bx) {
            const std::size_t b = static_cast<std::size_t>(by) * bw + bx;
            for (int k = 0; k < 16; ++k) {
                const int x = std::min(w - 1, 4 * bx + k % 4), y = std::min(ht - 1, 4 * by + k / 4);
                if (4 * bx + k % 4 < w && 4 * by + k / 4 < ht)
                    masks[b] |= 1u << k;
                const float* c = xyz.data() + 3 * (static_cast<std::size_t>(y) * w + x);
                for (int ch = 0; ch < 2; ++ch) {
                    values[32 * b + 16 * ch + k] = toChannel(c[ch]);
                    rgba[64 * b + 4 * k + ch] = static_cast<std::uint8_t>(toChannel(c[ch]) + 0.5f);
                }
                rgba[64 * b + 4 * k + 2] = 0;
                rgba[64 * b + 4 * k + 3] = 255;
            }
        }
    }
    std::vector<std::uint8_t> ours(16 * count), theirs(16 * count);
    // Processor time of this thread: the machine may be busy with other work.
    struct Clock {
        static std::chrono::nanoseconds now()
        {
            timespec t{};
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
            return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
        }
    };
    // Our blocks as the encoder makes them, several at a time: x's blocks, then y's.
    std::vector<float> xs(16 * count), ys(16 * count);
    for (std::size_t b = 0; b < count; ++b)
        for (int k = 0; k < 16; ++k) {
            xs[16 * b + static_cast<std::size_t>(k)] = values[32 * b + static_cast<std::size_t>(k)];
            ys[16 * b + static_cast<std::size_t>(k)] =
                values[32 * b + 16 + static_cast<std::size_t>(k)];
        }
    std::vector<std::uint8_t> xBlocks(8 * count), yBlocks(8 * count);
    const auto t0 = Clock::now();
    encodeBc4Blocks(xs.data(), masks.data(), count, xBlocks.data());
    encodeBc4Blocks(ys.data(), masks.data(), count, yBlocks.data());
    const auto t1 = Clock::now();
    for (std::size_t b = 0; b < count; ++b) {
        std::copy_n(&xBlocks[8 * b], 8, &ours[16 * b]);
        std::copy_n(&yBlocks[8 * b], 8, &ours[16 * b + 8]);
    }
    for (std::size_t b = 0; b < count; ++b)
        squish::CompressMasked(&rgba[64 * b], static_cast<int>(masks[b]), &theirs[16 * b],
                               squish::kBc5);
    const auto t2 = Clock::now();

    double sumOurs = 0, sumTheirs = 0, worstOurs = 0, worstTheirs = 0;
    std::size_t worse = 0;
    for (std::size_t b = 0; b < count; ++b) {
        for (int ch = 0; ch < 2; ++ch) {
            double eo = 0, et = 0;
            for (int k = 0; k < 16; ++k) {
                if (!(masks[b] >> k & 1u))
                    continue;
                const double v = values[32 * b + 16 * ch + k] / 255.0;
                const double o = ddsread::bc4Texel(&ours[16 * b + 8 * ch], k) - v;
                const double t = ddsread::bc4Texel(&theirs[16 * b + 8 * ch], k) - v;
                eo += o * o;
                et += t * t;
            }
            sumOurs += eo;
            sumTheirs += et;
            const int texels = __builtin_popcount(masks[b]);
            worstOurs = std::max(worstOurs, std::sqrt(eo / texels));
            worstTheirs = std::max(worstTheirs, std::sqrt(et / texels));
            worse += eo > et * (1 + 1e-6) + 1e-12;
        }
    }
    const double texels = 2.0 * w * ht;
    auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
    // The RMS is of c = 2 t - 1, twice that of t.
    std::printf("level 0, %d x %d, processor time on one thread:\n", w, ht);
    std::printf("  ours      %8.1f ms  RMS error of x and y %.6f, worst BC4 block's RMS %.6f\n",
                ms(t1 - t0), 2 * std::sqrt(sumOurs / texels), 2 * worstOurs);
    std::printf("  libsquish %8.1f ms  RMS error of x and y %.6f, worst BC4 block's RMS %.6f\n",
                ms(t2 - t1), 2 * std::sqrt(sumTheirs / texels), 2 * worstTheirs);
    std::printf("  BC4 blocks of ours worse than libsquish's: %zu of %zu\n", worse, 2 * count);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    try {
        const std::string mode = argc > 2 ? argv[1] : "";
        if (mode == "encode")
            return encode(argc, argv);
        if (mode == "stages")
            return stages(argc, argv);
        if (mode == "png8")
            return png8(argc, argv);
        if (mode == "error")
            return error(argc, argv);
        if (mode == "blocks")
            return blocks(argc, argv);
        std::fprintf(stderr,
                     "usage: orvane_dds_compare encode|png8|error|blocks HEIGHTMAP.png ...\n");
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "orvane_dds_compare: %s\n", e.what());
        return 1;
    }
}
