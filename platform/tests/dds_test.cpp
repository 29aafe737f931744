// DDS output read back by the independent reader (dds_reader.h), by libsquish for comparison,
// and by nvtt's and ImageMagick's tools where they are installed.
#include "dds.h"
#include "dds_reader.h"
#include "image.h"
#include "scratch_files.h"

#include <gtest/gtest.h>
#include <squish.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace orvane {
namespace {

using test_support::TempDir;
using test_support::writeBytes;

// ---- Fixtures -------------------------------------------------------------------------------

struct Field {
    std::vector<std::uint16_t> samples;
    HeightField field;
};

// Random 8-bit heights: steep, every direction, the hardest case for two-channel blocks.
Field randomField(int width, int height, unsigned seed)
{
    Field f;
    f.samples.resize(static_cast<std::size_t>(width) * height);
    std::mt19937 rng(seed);
    for (auto& s : f.samples)
        s = static_cast<std::uint16_t>(rng() % 256);
    f.field = HeightField{f.samples.data(), width, height, 8};
    return f;
}

// Smooth 16-bit hills, as terrain gives.
Field hillsField(int width, int height)
{
    Field f;
    f.samples.resize(static_cast<std::size_t>(width) * height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            f.samples[static_cast<std::size_t>(y) * width + x] = static_cast<std::uint16_t>(
                32767.5 + 20000 * std::sin(x * 0.31) * std::cos(y * 0.23) +
                9000 * std::sin(x * y * 0.01));
    f.field = HeightField{f.samples.data(), width, height, 16};
    return f;
}

// The exact map's unit vectors, from the long double reference: each 16-bit component at the
// middle of the interval its code stands for.
std::vector<double> exactMap(const HeightField& field, const NormalMapOptions& options)
{
    std::vector<std::uint16_t> map16(3 * static_cast<std::size_t>(field.width) * field.height);
    normalMap16Reference(field, options, map16.data());
    std::vector<double> xyz(map16.size());
    for (std::size_t i = 0; i < map16.size(); ++i)
        xyz[i] = (map16[i] - 32767.5) / 32767.0;
    return xyz;
}

std::vector<std::uint8_t> joined(const ByteBlocks& blocks)
{
    std::vector<std::uint8_t> all;
    for (const auto& b : blocks)
        all.insert(all.end(), b.begin(), b.end());
    return all;
}

const char* name(DdsEncoding e)
{
    switch (e) {
        case DdsEncoding::Bc5:
            return "bc5";
        case DdsEncoding::Bc3n:
            return "bc3n";
        case DdsEncoding::Bc1:
            return "bc1";
        case DdsEncoding::Rgba8:
            return "rgba8";
    }
    return "?";
}

const DdsEncoding kEncodings[] = {DdsEncoding::Bc5, DdsEncoding::Bc3n, DdsEncoding::Bc1,
                                  DdsEncoding::Rgba8};

struct Size {
    int width, height;
};
const Size kSizes[] = {{1, 1}, {3, 5}, {4, 4}, {5, 4}, {7, 1}, {1, 9}, {16, 8}, {13, 11}};

// ---- Headers --------------------------------------------------------------------------------

TEST(DdsHeader, FieldsForEveryEncodingSizeAndHeaderKind)
{
    for (const DdsEncoding encoding : kEncodings) {
        for (const bool legacy : {false, true}) {
            for (const bool mipmaps : {true, false}) {
                for (const Size size : kSizes) {
                    SCOPED_TRACE(std::string(name(encoding)) + (legacy ? " legacy" : " dx10") +
                                 (mipmaps ? " mipmaps " : " one level ") +
                                 std::to_string(size.width) + "x" + std::to_string(size.height));
                    const Field f = randomField(size.width, size.height, 1);
                    const ByteBlocks blocks = encodeNormalMapDds(
                        f.field, NormalMapOptions{}, DdsOptions{encoding, legacy, mipmaps});
                    // The reader checks that the levels fill the file exactly.
                    const ddsread::File file = ddsread::read(joined(blocks));
                    const ddsread::Header& h = file.header;
                    const int levels = mipmaps ? mipLevelCount(size.width, size.height) : 1;
                    const bool rgba = encoding == DdsEncoding::Rgba8;
                    const std::uint32_t blockBytes = encoding == DdsEncoding::Bc1 ? 8 : 16;
                    EXPECT_EQ(h.size, 124u);
                    EXPECT_EQ(h.flags, 0x1007u | 0x20000u | (rgba ? 0x8u : 0x80000u));
                    EXPECT_EQ(h.width, static_cast<std::uint32_t>(size.width));
                    EXPECT_EQ(h.height, static_cast<std::uint32_t>(size.height));
                    EXPECT_EQ(h.pitchOrLinearSize,
                              rgba ? 4u * size.width
                                   : blockBytes * ((size.width + 3) / 4) * ((size.height + 3) / 4));
                    EXPECT_EQ(h.depth, 0u);
                    EXPECT_EQ(h.mipMapCount, static_cast<std::uint32_t>(levels));
                    EXPECT_EQ(h.pfSize, 32u);
                    EXPECT_EQ(h.caps, 0x1000u | (levels > 1 ? 0x400008u : 0u));
                    EXPECT_EQ(h.caps2, 0u);
                    EXPECT_EQ(h.dx10, !legacy);
                    if (!legacy) {
                        const std::uint32_t dxgi[] = {83, 77, 71, 28};
                        EXPECT_EQ(h.dxgiFormat, dxgi[static_cast<int>(encoding)]);
                        EXPECT_EQ(h.resourceDimension, 3u);
                        EXPECT_EQ(h.miscFlag, 0u);
                        EXPECT_EQ(h.arraySize, 1u);
                        EXPECT_EQ(h.miscFlags2, 0u);
                    } else if (rgba) {
                        EXPECT_EQ(h.pfFlags, 0x41u);
                        EXPECT_EQ(h.rgbBitCount, 32u);
                    } else {
                        const std::uint32_t codes[] = {ddsread::code("ATI2"), ddsread::code("DXT5"),
                                                       ddsread::code("DXT1")};
                        EXPECT_EQ(h.pfFlags, 0x4u);
                        EXPECT_EQ(h.fourCc, codes[static_cast<int>(encoding)]);
                    }
                    ASSERT_EQ(file.levels.size(), static_cast<std::size_t>(levels));
                    EXPECT_EQ(file.levels.back().width, mipmaps ? 1 : size.width);
                    EXPECT_EQ(file.levels.back().height, mipmaps ? 1 : size.height);
                    // One block a level after the headers.
                    EXPECT_EQ(blocks.size(), static_cast<std::size_t>(levels) + 1);
                    EXPECT_EQ(blocks[0].size(), legacy ? 128u : 148u);
                }
            }
        }
    }
}

TEST(DdsHeader, LevelCounts)
{
    const struct {
        int width, height, levels;
    } cases[] = {{1, 1, 1}, {2, 1, 2}, {3, 5, 3},        {4, 4, 3},    {5, 4, 3},
                 {7, 1, 3}, {8, 8, 4}, {4096, 4096, 13}, {4097, 3, 13}};
    for (const auto& c : cases)
        EXPECT_EQ(mipLevelCount(c.width, c.height), c.levels) << c.width << "x" << c.height;
}

TEST(DdsHeader, RefusesEmptyMaps)
{
    const Field f = randomField(2, 2, 1);
    HeightField empty = f.field;
    empty.width = 0;
    EXPECT_THROW(encodeNormalMapDds(empty, NormalMapOptions{}, DdsOptions{}),
                 std::invalid_argument);
}

// ---- Decoded values against the exact map ---------------------------------------------------

// Each channel's decoded value of a texel, as the component c = 2 t - 1.
struct Decoded {
    double x, y;
};
Decoded components(const ddsread::File& file, int level, int x, int y)
{
    const double* t = file.levels[static_cast<std::size_t>(level)].at(x, y);
    const int xChannel = file.format == ddsread::Format::Bc3 ? 3 : 0;
    return {2 * t[xChannel] - 1, 2 * t[1] - 1};
}

// Level 0 of every encoding against the exact map, on maps of awkward sizes: uncompressed within
// half a byte; BC5 and BC3's alpha, block by block, no worse in total than the worst case of the
// eight-value ramp between the nearest bytes below and above the block's values (half a step
// at every texel); BC1 and BC3's green against each block's flat mean; BC3's red 1, blue 0.
TEST(DdsDecode, LevelZeroWithinEachEncodingsError)
{
    for (const Size size : kSizes) {
        const Field f = size.width * size.height > 30 ? hillsField(size.width, size.height)
                                                      : randomField(size.width, size.height, 9);
        const NormalMapOptions options{};
        const std::vector<double> exact = exactMap(f.field, options);
        for (const DdsEncoding encoding : kEncodings) {
            SCOPED_TRACE(std::string(name(encoding)) + " " + std::to_string(size.width) + "x" +
                         std::to_string(size.height));
            const ddsread::File file = ddsread::read(
                joined(encodeNormalMapDds(f.field, options, DdsOptions{encoding, false, false})));
            double colourSse = 0, flatSse = 0;
            int colourTexels = 0;
            for (int by = 0; by < (size.height + 3) / 4; ++by) {
                for (int bx = 0; bx < (size.width + 3) / 4; ++bx) {
                    // The block's range of each channel, in bytes.
                    double low[2] = {255, 255}, high[2] = {0, 0};
                    double sse[2] = {0, 0}, sum[2] = {0, 0}, sumSquares[2] = {0, 0};
                    int texels = 0;
                    for (int k = 0; k < 16; ++k) {
                        const int x = 4 * bx + k % 4, y = 4 * by + k / 4;
                        if (x >= size.width || y >= size.height)
                            continue;
                        ++texels;
                        const double* e =
                            &exact[3 * (static_cast<std::size_t>(y) * size.width + x)];
                        const Decoded d = components(file, 0, x, y);
                        const double diff[2] = {d.x - e[0], d.y - e[1]};
                        for (int c = 0; c < 2; ++c) {
                            const double t = (e[c] + 1) * 127.5;
                            low[c] = std::min(low[c], std::floor(t));
                            high[c] = std::max(high[c], std::ceil(t));
                            sse[c] += diff[c] * diff[c];
                            sum[c] += e[c];
                            sumSquares[c] += e[c] * e[c];
                        }
                        switch (encoding) {
                            case DdsEncoding::Rgba8:
                                EXPECT_LE(std::abs(diff[0]), 1 / 255.0 + 1e-6);
                                EXPECT_LE(std::abs(diff[1]), 1 / 255.0 + 1e-6);
                                break;
                            case DdsEncoding::Bc1:
                                break;
                            case DdsEncoding::Bc3n:
                                EXPECT_NEAR(file.levels[0].at(x, y)[0], 1.0, 1e-9);  // red 1
                                EXPECT_NEAR(file.levels[0].at(x, y)[2], 0.0, 1e-9);  // blue 0
                                break;
                            case DdsEncoding::Bc5:
                                break;
                        }
                    }
                    // BC4 channels: no worse in total than the min/max ramp's worst case.
                    // Colour-block channels: totals over the level, below.
                    for (int c = 0; c < 2; ++c) {
                        if (encoding == DdsEncoding::Bc1 ||
                            (encoding == DdsEncoding::Bc3n && c == 1)) {
                            colourSse += sse[c];
                            flatSse += sumSquares[c] - sum[c] * sum[c] / texels;
                            colourTexels += texels;
                        }
                        if (encoding == DdsEncoding::Bc5 ||
                            (encoding == DdsEncoding::Bc3n && c == 0)) {
                            const double halfStep = (high[c] - low[c]) / 14 / 127.5;
                            EXPECT_LE(sse[c], texels * halfStep * halfStep + 1e-12)
                                << "block " << bx << "," << by << " channel " << c;
                        }
                    }
                }
            }
            // BC1's x and y and BC3's green: far closer than each block's flat mean, up to the
            // colour endpoints' 5- and 6-bit steps (a channel put in the wrong place, or a
            // wrong decoding, is as far off as the flat mean or more).
            if (colourTexels > 0) {
                EXPECT_LE(colourSse, 0.5 * flatSse + colourTexels * std::pow(2.0 / 31, 2));
            }
        }
    }
}

// BC4 blocks of ours against libsquish's on the same values (its input rounded to bytes), block
// by block: ours never has the larger squared error against the values. Maps of random heights
// at several strengths, and values that are bytes already (so both see the same input).
TEST(DdsBc4, NoBlockWorseThanLibsquish)
{
    std::mt19937 rng(5);
    std::vector<std::vector<float>> blocks;
    for (const long double strength : {0.25L, 1.0L, 4.0L, 40.0L}) {
        const Field f = randomField(32, 32, static_cast<unsigned>(strength * 4));
        NormalMapOptions options;
        options.strength = strength;
        const std::vector<double> exact = exactMap(f.field, options);
        for (int by = 0; by < 8; ++by)
            for (int bx = 0; bx < 8; ++bx)
                for (int c = 0; c < 2; ++c) {
                    std::vector<float> v(16);
                    for (int k = 0; k < 16; ++k)
                        v[static_cast<std::size_t>(k)] = static_cast<float>(
                            (exact[3 * static_cast<std::size_t>((4 * by + k / 4) * 32 + 4 * bx +
                                                                k % 4) +
                                   static_cast<std::size_t>(c)] +
                             1) *
                            127.5);
                    blocks.push_back(v);
                }
    }
    // Byte values: narrow ranges, ranges touching 0 and 255 (where the six-value palette wins),
    // constant blocks.
    for (int i = 0; i < 2000; ++i) {
        std::vector<float> v(16);
        const int base = static_cast<int>(rng() % 256), spread = static_cast<int>(rng() % 40);
        for (auto& x : v) {
            const int r = static_cast<int>(rng() % 8);
            x = static_cast<float>(
                r == 0   ? 0
                : r == 1 ? 255
                         : std::clamp(base + static_cast<int>(rng() % (spread + 1)) - spread / 2, 0,
                                      255));
        }
        blocks.push_back(v);
    }
    for (int i = 0; i < 50; ++i)
        blocks.push_back(std::vector<float>(16, static_cast<float>(rng() % 256)));

    int better = 0;
    for (std::size_t b = 0; b < blocks.size(); ++b) {
        const std::vector<float>& v = blocks[b];
        const unsigned mask = b % 7 == 3 ? 0x0777u : 0xffffu;  // some partial blocks (3 x 3)
        std::uint8_t ours[8], theirs[16];
        encodeBc4Block(v.data(), mask, ours);
        std::uint8_t rgba[64] = {};
        for (int k = 0; k < 16; ++k)
            rgba[4 * k] = static_cast<std::uint8_t>(std::lround(v[static_cast<std::size_t>(k)]));
        squish::CompressMasked(rgba, static_cast<int>(mask), theirs, squish::kBc4);
        double eo = 0, et = 0;
        for (int k = 0; k < 16; ++k) {
            if (!(mask >> k & 1u))
                continue;
            const double t = v[static_cast<std::size_t>(k)] / 255.0;
            eo += std::pow(ddsread::bc4Texel(ours, k) - t, 2);
            et += std::pow(ddsread::bc4Texel(theirs, k) - t, 2);
        }
        // The encoder measures in single precision: a tie may come out a rounding either way.
        ASSERT_LE(eo, et * (1 + 1e-5) + 1e-12) << "block " << b;
        better += eo < et * (1 - 1e-3);
    }
    // Not merely a copy of libsquish's choices: most blocks come out better.
    EXPECT_GT(better, static_cast<int>(blocks.size()) / 2);
}

// Level 0's values as the encoder takes them from the 16-bit map: each texel's x and y as
// channel values, and its vector (dds.h), computed here as the encoder does, in single precision.
struct Level0 {
    int width = 0, height = 0;
    std::vector<float> channels;  // x, y a texel
    NormalLevel vectors;
};

Level0 level0(const HeightField& field, const NormalMapOptions& options)
{
    const std::size_t n = static_cast<std::size_t>(field.width) * field.height;
    std::vector<std::uint16_t> map16(3 * n);
    normalMap16(field, options, map16.data(), 1);
    Level0 l{field.width, field.height, std::vector<float>(2 * n),
             NormalLevel{field.width, field.height, std::vector<float>(3 * n)}};
    for (std::size_t i = 0; i < n; ++i) {
        for (int k = 0; k < 3; ++k) {
            const float v = static_cast<float>(map16[3 * i + static_cast<std::size_t>(k)]);
            l.vectors.xyz[3 * i + static_cast<std::size_t>(k)] = (v - 32767.5f) * (1.0f / 32767.0f);
            if (k < 2)
                l.channels[2 * i + static_cast<std::size_t>(k)] = (v - 0.5f) * (127.5f / 32767.0f);
        }
    }
    return l;
}

// Checks that `blocks` are, block by block, the BC5 blocks encodeBc4Block makes of the texels
// value(x, y, c) (c 0 for x, 1 for y) of a width x height level, each block encoded alone (the
// texels past the level's right and bottom edges left out).
void expectBlocksOfOneBlockAlone(const std::vector<std::uint8_t>& blocks, int width, int height,
                                 const std::function<float(int, int, int)>& value)
{
    const int bw = (width + 3) / 4, bh = (height + 3) / 4;
    ASSERT_EQ(blocks.size(), 16u * static_cast<std::size_t>(bw) * static_cast<std::size_t>(bh));
    for (int by = 0; by < bh; ++by)
        for (int bx = 0; bx < bw; ++bx) {
            float v[2][16] = {};
            unsigned mask = 0;
            for (int k = 0; k < 16; ++k) {
                const int x = 4 * bx + k % 4, y = 4 * by + k / 4;
                if (x >= width || y >= height)
                    continue;
                mask |= 1u << k;
                for (int c = 0; c < 2; ++c)
                    v[c][k] = value(x, y, c);
            }
            const std::size_t at =
                16 * (static_cast<std::size_t>(by) * static_cast<std::size_t>(bw) +
                      static_cast<std::size_t>(bx));
            for (int c = 0; c < 2; ++c) {
                std::uint8_t one[8];
                encodeBc4Block(v[c], mask, one);
                ASSERT_EQ(std::vector<std::uint8_t>(one, one + 8),
                          std::vector<std::uint8_t>(
                              blocks.begin() + static_cast<std::ptrdiff_t>(at + 8 * c),
                              blocks.begin() + static_cast<std::ptrdiff_t>(at + 8 * c + 8)))
                    << "block " << bx << "," << by << (c == 0 ? " x" : " y");
            }
        }
}

// The file's level 0 of BC5 blocks is, block by block, what encodeBc4Block gives for the block's
// values (one block alone, on the narrowest vectors): the blocks made several at a time, on the
// widest vectors this processor has, band by band on any number of threads, are the same. Odd
// sizes, sizes not a multiple of 4 (partial blocks at the right and bottom), rows of blocks
// that fill a whole vector and one more.
TEST(DdsBc4, FileBlocksAreThoseOfOneBlockAlone)
{
    const Size sizes[] = {{1, 1}, {2, 3}, {45, 37}, {64, 9}, {71, 70}, {131, 17}};
    for (const Size size : sizes) {
        for (const Edges edges : {Edges::Wrap, Edges::Clamp}) {
            SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height) +
                         (edges == Edges::Wrap ? " wrap" : " clamp"));
            Field f = size.width > 40 ? hillsField(size.width, size.height)
                                      : randomField(size.width, size.height, 9);
            if (size.width == 45) {
                // The first 20 columns flat: rows of blocks whose first four blocks are flat
                // (every candidate the same) and the next ones not.
                for (int y = 0; y < size.height; ++y)
                    for (int x = 0; x < 20; ++x)
                        f.samples[static_cast<std::size_t>(y) * size.width +
                                  static_cast<std::size_t>(x)] = 30000;
            }
            NormalMapOptions options;
            options.edges = edges;
            options.strength = size.width > 40 ? 1.0L : 0.5L;
            const Level0 l = level0(f.field, options);
            for (const unsigned threads : {1u, 2u, 5u}) {
                const ByteBlocks file = encodeNormalMapDds(
                    f.field, options, DdsOptions{DdsEncoding::Bc5, false, false}, threads);
                ASSERT_EQ(file.size(), 2u);
                SCOPED_TRACE(std::to_string(threads) + " threads");
                expectBlocksOfOneBlockAlone(
                    file[1], size.width, size.height, [&](int x, int y, int c) {
                        return l.channels[2 * (static_cast<std::size_t>(y) * size.width +
                                               static_cast<std::size_t>(x)) +
                                          static_cast<std::size_t>(c)];
                    });
            }
        }
    }
}

// The BC5 blocks of every level below level 0 are those that encodeBc4Block makes of the
// channels (c + 1) * 127.5 of the chain nextMipLevel gives, one block alone: levels whose rows of
// blocks hold whole runs of 8 blocks ending exactly at the level's edge (64 x 64: 32 and 16
// texels wide), one texel short of it and past it, and a last row of blocks cut short.
TEST(DdsBc4, MipLevelBlocksAreThoseOfOneBlockAlone)
{
    for (const Size size : {Size{64, 64}, Size{136, 72}, Size{262, 22}}) {
        SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
        const Field f = hillsField(size.width, size.height);
        const NormalMapOptions options;
        for (const unsigned threads : {1u, 2u}) {
            const ByteBlocks file = encodeNormalMapDds(
                f.field, options, DdsOptions{DdsEncoding::Bc5, false, true}, threads);
            ASSERT_EQ(file.size(),
                      static_cast<std::size_t>(mipLevelCount(size.width, size.height)) + 1);
            NormalLevel level = level0(f.field, options).vectors;
            for (std::size_t l = 2; l < file.size(); ++l) {
                level = nextMipLevel(level);
                SCOPED_TRACE(std::to_string(threads) + " threads, level " + std::to_string(l - 1));
                expectBlocksOfOneBlockAlone(
                    file[l], level.width, level.height, [&](int x, int y, int c) {
                        return (level.xyz[3 * (static_cast<std::size_t>(y) * level.width +
                                               static_cast<std::size_t>(x)) +
                                          static_cast<std::size_t>(c)] +
                                1.0f) *
                               127.5f;
                    });
            }
        }
    }
}

// ---- Mipmaps ----------------------------------------------------------------------------------

NormalLevel levelOf(int width, int height, std::vector<float> xyz)
{
    return NormalLevel{width, height, std::move(xyz)};
}

// The rule worked by hand: 2 x 2 to 1 x 1, the sum of the unit vectors renormalised.
TEST(DdsMipmaps, TwoByTwoByHand)
{
    // (0.6, 0, 0.8) + (0, 0.6, 0.8) + (-0.6, 0, 0.8) + (0, 0, 1) = (0, 0.6, 3.4), whose length
    // is sqrt(11.92) = 3.452535..., so (0, 0.173785, 0.984784).
    const NormalLevel next =
        nextMipLevel(levelOf(2, 2, {0.6f, 0, 0.8f, 0, 0.6f, 0.8f, -0.6f, 0, 0.8f, 0, 0, 1}));
    ASSERT_EQ(next.width, 1);
    ASSERT_EQ(next.height, 1);
    EXPECT_NEAR(next.xyz[0], 0.0, 1e-7);
    EXPECT_NEAR(next.xyz[1], 0.173785, 1e-6);
    EXPECT_NEAR(next.xyz[2], 0.984784, 1e-6);
    // Averaging colours instead would give (0, 0.15, 0.85), not of length 1.

    // Opposite vectors: the zero sum gives the flat normal.
    const NormalLevel flat = nextMipLevel(levelOf(2, 2, {1, 0, 0, -1, 0, 0, 0, 1, 0, 0, -1, 0}));
    EXPECT_EQ(flat.xyz, (std::vector<float>{0, 0, 1}));
}

// Odd sizes and 1-texel sides: each new texel's vector against the weighted sum the rule gives,
// the weights written out per axis.
TEST(DdsMipmaps, OddSizesWeights)
{
    const struct {
        int width, height, newWidth, newHeight;
        std::vector<std::vector<int>> columns;  // per new column: weights of source columns
        std::vector<std::vector<int>> rows;
    } cases[] = {
        {3, 1, 1, 1, {{1, 1, 1}}, {{1}}},
        {5, 1, 2, 1, {{2, 2, 1, 0, 0}, {0, 0, 1, 2, 2}}, {{1}}},
        {1, 7, 1, 3, {{1}}, {{3, 3, 1, 0, 0, 0, 0}, {0, 0, 2, 3, 2, 0, 0}, {0, 0, 0, 0, 1, 3, 3}}},
        {3, 3, 1, 1, {{1, 1, 1}}, {{1, 1, 1}}},
        {4, 5, 2, 2, {{1, 1, 0, 0}, {0, 0, 1, 1}}, {{2, 2, 1, 0, 0}, {0, 0, 1, 2, 2}}},
        {2, 1, 1, 1, {{1, 1}}, {{1}}},
    };
    std::mt19937 rng(3);
    std::normal_distribution<float> g;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        std::vector<float> xyz(3 * static_cast<std::size_t>(c.width) * c.height);
        for (std::size_t i = 0; i < xyz.size(); i += 3) {
            float v[3] = {g(rng), g(rng), std::abs(g(rng)) + 0.5f};
            const float len = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
            for (int k = 0; k < 3; ++k)
                xyz[i + static_cast<std::size_t>(k)] = v[k] / len;
        }
        const NormalLevel next = nextMipLevel(levelOf(c.width, c.height, xyz));
        ASSERT_EQ(next.width, c.newWidth);
        ASSERT_EQ(next.height, c.newHeight);
        for (int ny = 0; ny < c.newHeight; ++ny) {
            for (int nx = 0; nx < c.newWidth; ++nx) {
                double sum[3] = {0, 0, 0};
                for (int y = 0; y < c.height; ++y)
                    for (int x = 0; x < c.width; ++x) {
                        const int w =
                            c.columns[static_cast<std::size_t>(nx)][static_cast<std::size_t>(x)] *
                            c.rows[static_cast<std::size_t>(ny)][static_cast<std::size_t>(y)];
                        for (int k = 0; k < 3; ++k)
                            sum[k] += w * xyz[3 * (static_cast<std::size_t>(y) * c.width + x) +
                                              static_cast<std::size_t>(k)];
                    }
                const double len = std::sqrt(sum[0] * sum[0] + sum[1] * sum[1] + sum[2] * sum[2]);
                for (int k = 0; k < 3; ++k)
                    EXPECT_NEAR(next.xyz[3 * (static_cast<std::size_t>(ny) * c.newWidth + nx) +
                                         static_cast<std::size_t>(k)],
                                sum[k] / len, 2e-6)
                        << "texel " << nx << "," << ny;
            }
        }
    }
}

// The file's levels follow the rule from the exact map: uncompressed, each level within half a
// byte of the chain computed here in double precision.
TEST(DdsMipmaps, FileLevelsFollowTheRule)
{
    for (const Size size : {Size{2, 2}, Size{7, 5}, Size{13, 11}}) {
        SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
        const Field f = randomField(size.width, size.height, 4);
        NormalMapOptions options;
        options.edges = Edges::Clamp;
        const std::vector<double> exact = exactMap(f.field, options);
        NormalLevel level{size.width, size.height, std::vector<float>(exact.begin(), exact.end())};
        const ddsread::File file = ddsread::read(joined(
            encodeNormalMapDds(f.field, options, DdsOptions{DdsEncoding::Rgba8, true, true})));
        for (std::size_t l = 1; l < file.levels.size(); ++l) {
            level = nextMipLevel(level);
            const ddsread::Level& got = file.levels[l];
            ASSERT_EQ(got.width, level.width);
            ASSERT_EQ(got.height, level.height);
            for (int y = 0; y < got.height; ++y)
                for (int x = 0; x < got.width; ++x)
                    for (int k = 0; k < 3; ++k)
                        EXPECT_NEAR(2 * got.at(x, y)[k] - 1,
                                    level.xyz[3 * (static_cast<std::size_t>(y) * got.width + x) +
                                              static_cast<std::size_t>(k)],
                                    1 / 255.0 + 1e-5)
                            << "level " << l << " texel " << x << "," << y;
        }
    }
}

// Every level of the file, made band by band from the level above (level 0 from the normal
// map's rows a band at a time), is the chain nextMipLevel gives from level 0, to the byte:
// heights that are odd (a band's taps reach one row into the next band) or even, one band or
// several, sides of 1; and heights that 8, 4 or only 2 divide, whose bands are grouped to carry
// two, one or no levels below level 0 down themselves: one group, several, a last group ending
// exactly at the map's end (128) or one band past a full group (136), and a last group of a
// single band (100: 32-row groups, the last one 4 rows).
TEST(DdsMipmaps, BandsGiveTheWholeLevelsChain)
{
    const Size sizes[] = {{13, 37}, {20, 17}, {1, 19},  {35, 1}, {24, 40}, {3, 3},
                          {5, 128}, {7, 136}, {9, 100}, {6, 66}, {2, 200}};
    for (const Size size : sizes) {
        SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
        const Field f = randomField(size.width, size.height, 11);
        NormalMapOptions options;
        options.strength = 0.3L;
        NormalLevel level = level0(f.field, options).vectors;
        for (const unsigned threads : {1u, 2u, 5u}) {
            const ByteBlocks file = encodeNormalMapDds(
                f.field, options, DdsOptions{DdsEncoding::Rgba8, false, true}, threads);
            ASSERT_EQ(file.size(),
                      static_cast<std::size_t>(mipLevelCount(size.width, size.height)) + 1);
            NormalLevel expected = level;
            for (std::size_t l = 1; l < file.size(); ++l) {
                if (l > 1)
                    expected = nextMipLevel(expected);
                const std::vector<std::uint8_t>& got = file[l];
                ASSERT_EQ(got.size(), 4 * expected.xyz.size() / 3);
                for (std::size_t t = 0; t < got.size() / 4; ++t)
                    for (int k = 0; k < 3; ++k) {
                        const float c = expected.xyz[3 * t + static_cast<std::size_t>(k)];
                        const float v = std::clamp((c + 1.0f) * 127.5f, 0.0f, 255.0f);
                        ASSERT_EQ(got[4 * t + static_cast<std::size_t>(k)],
                                  static_cast<int>(v + 0.5f))
                            << threads << " threads, level " << l - 1 << " texel " << t;
                    }
            }
        }
    }
}

// ---- Determinism ------------------------------------------------------------------------------

TEST(DdsDeterminism, SameBytesForAnyThreadCount)
{
    const Field f = hillsField(67, 45);
    for (const DdsEncoding encoding : kEncodings) {
        SCOPED_TRACE(name(encoding));
        const DdsOptions dds{encoding, false, true};
        const ByteBlocks one = encodeNormalMapDds(f.field, NormalMapOptions{}, dds, 1);
        for (const unsigned threads : {2u, 5u})
            EXPECT_EQ(encodeNormalMapDds(f.field, NormalMapOptions{}, dds, threads), one)
                << threads << " threads";
    }
}

// Heights still arriving: rows are "decoded" (copied in, top first) only as far as a band asks;
// rows not yet there hold samples over the depth's range, which the normal map refuses, so a
// band reading a row before asking for it fails. `strict` (for one thread, bands one at a
// time) takes the rows below the ones asked for away again, so that each band is held to its
// own request. The bytes are those of the whole heights.
class Decoding final : public DdsRowsArriving {
public:
    Decoding(const Field& whole, std::vector<std::uint16_t>& samples, bool strict)
        : whole_(whole), samples_(samples), strict_(strict)
    {
    }
    void begin(int rows) override
    {
        const std::lock_guard<std::mutex> hold(lock_);
        const auto width = static_cast<std::size_t>(whole_.field.width);
        const auto at = [&](int row) {
            return static_cast<std::ptrdiff_t>(width * static_cast<std::size_t>(row));
        };
        for (; done_ < rows; ++done_)
            std::copy_n(whole_.samples.begin() + at(done_), width, samples_.begin() + at(done_));
        if (strict_) {
            std::fill(samples_.begin() + at(rows), samples_.end(), std::uint16_t{0xffff});
            done_ = rows;
        }
        ++begun_;
        ++open_;
    }
    void end() override
    {
        const std::lock_guard<std::mutex> hold(lock_);
        --open_;
    }
    int begun() const { return begun_; }
    int open() const { return open_; }

private:
    const Field& whole_;
    std::vector<std::uint16_t>& samples_;
    bool strict_;
    std::mutex lock_;
    int done_ = 0, begun_ = 0, open_ = 0;
};

TEST(DdsDeterminism, RowsArrivingGiveTheSameBytes)
{
    for (const Size size :
         {Size{1, 1}, Size{9, 7}, Size{30, 41}, Size{5, 64}, Size{7, 136}, Size{3, 100}}) {
        for (const Edges edges : {Edges::Wrap, Edges::Clamp}) {
            SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height) +
                         (edges == Edges::Wrap ? " wrap" : " clamp"));
            const Field whole = randomField(size.width, size.height, 13);
            NormalMapOptions options;
            options.edges = edges;
            const DdsOptions dds{DdsEncoding::Bc5, false, true};
            const ByteBlocks expected = encodeNormalMapDds(whole.field, options, dds, 1);
            for (const unsigned threads : {1u, 2u, 5u}) {
                std::vector<std::uint16_t> samples(whole.samples.size(), 0xffff);
                const HeightField field{samples.data(), size.width, size.height, 8};
                Decoding decoding(whole, samples, threads == 1);
                EXPECT_EQ(encodeNormalMapDds(field, options, dds, threads, &decoding), expected)
                    << threads << " threads";
                EXPECT_GE(decoding.begun(), 1) << "a begin before the heights are read";
                EXPECT_EQ(decoding.open(), 0) << "an end a begin";
            }
        }
    }
}

// ---- Other readers ----------------------------------------------------------------------------

bool haveTool(const std::string& tool)
{
    return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// nvtt's nvdecompress decodes our files to TGA: level 0's texels must be those our reader
// decodes, to a byte (its decoder rounds the interpolated values). Debian's nvtt 2.0 knows no
// DX10 header (it decodes such files to black without failing), so the files have the legacy
// header.
TEST(DdsOtherReaders, NvdecompressReadsEveryEncoding)
{
    if (!haveTool("nvdecompress"))
        GTEST_SKIP() << "nvdecompress not installed (Debian package libnvtt-bin)";
    TempDir dir;
    const Field f = hillsField(37, 22);
    for (const DdsEncoding encoding : kEncodings) {
        {
            const bool legacy = true;
            SCOPED_TRACE(name(encoding));
            const std::vector<std::uint8_t> bytes = joined(
                encodeNormalMapDds(f.field, NormalMapOptions{}, DdsOptions{encoding, legacy}));
            const std::string path = dir.file("map.dds");
            writeBytes(path, bytes);
            std::remove(dir.file("map.tga").c_str());
            ASSERT_EQ(std::system(("nvdecompress " + path + " >/dev/null 2>&1").c_str()), 0);
            const SampleImage tga = readTga(dir.file("map.tga"));
            const ddsread::File file = ddsread::read(bytes);
            ASSERT_EQ(tga.width, 37);
            ASSERT_EQ(tga.height, 22);
            for (int y = 0; y < 22; ++y)
                for (int x = 0; x < 37; ++x)
                    for (int c = 0; c < 2; ++c) {
                        // BC5's second channel is green; BC3n's x is in alpha.
                        const int channel = encoding == DdsEncoding::Bc3n && c == 0 ? 3 : c;
                        // Its colour blocks widen 5- and 6-bit endpoints by repeating bits and
                        // interpolate in integers: a byte more apart.
                        const bool colourBlock = encoding == DdsEncoding::Bc1 ||
                                                 (encoding == DdsEncoding::Bc3n && channel == 1);
                        if (channel >= tga.channels)
                            continue;
                        const double ours = file.levels[0].at(x, y)[channel] * 255;
                        const double theirs =
                            tga.samples[(static_cast<std::size_t>(y) * 37 + x) * tga.channels +
                                        static_cast<std::size_t>(channel)];
                        ASSERT_NEAR(theirs, ours, colourBlock ? 2.0 : 1.0)
                            << x << "," << y << " channel " << channel;
                    }
        }
    }
}

// A terrain field of 16-bit samples whose slopes keep their scale (no units, or units whose
// factor is exactly 1: a height range of 8 over pixels of 1) has the map of the same heights
// read as a height field, so its DDS must be the same file, byte for byte, for every encoding,
// with and without mipmaps, both edges, and sizes whose groups of bands end exactly at the last
// row, one band past it and on an odd height.
TEST(DdsTerrain, UnscaledTerrainFieldGivesTheHeightFieldsFile)
{
    struct Size {
        int width, height;
    };
    for (const Size size : {Size{37, 21}, Size{64, 128}, Size{40, 136}, Size{9, 1}})
        for (const Edges edges : {Edges::Wrap, Edges::Clamp})
            for (const DdsEncoding encoding : {DdsEncoding::Bc5, DdsEncoding::Rgba8})
                for (const bool mipmaps : {true, false})
                    for (const bool physical : {false, true}) {
                        const Field f = hillsField(size.width, size.height);
                        NormalMapOptions filter;
                        filter.edges = edges;
                        filter.strength = 3.0L;
                        DdsOptions dds;
                        dds.encoding = encoding;
                        dds.mipmaps = mipmaps;
                        dds.edges = edges;
                        TerrainOptions terrain;
                        terrain.filter = filter;
                        terrain.physical = physical;
                        terrain.factorH = terrain.factorV = physicalFactor(8.0L, 1.0L, 1.0L);
                        const TerrainField t{f.samples.data(), SampleKind::UInt16, size.width,
                                             size.height};
                        const ByteBlocks want = encodeNormalMapDds(f.field, filter, dds, 2);
                        const ByteBlocks got = encodeTerrainMapDds(t, terrain, dds, 2);
                        EXPECT_EQ(got, want) << size.width << " x " << size.height << " edges "
                                             << static_cast<int>(edges) << " mipmaps " << mipmaps
                                             << " physical " << physical;
                    }
}

}  // namespace
}  // namespace orvane
