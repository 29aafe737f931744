// PNG decoding and encoding. The files read here are built by a small encoder in this test
// (any colour type, depth, filter and interlace, zlib for the compression), so each case knows
// the samples it stored, or by ImageMagick; each is read from bytes the reader must leave alone
// and from bytes it may rearrange, as readPng reads a file. The files written are read back by
// our decoder and by ImageMagick.
#include "format_table.h"
#include "image.h"
#include "png_reader_paths.h"
#include "png_writer_tuning.h"
#include "scratch_files.h"

#include <gtest/gtest.h>
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>

namespace orvane {
namespace {

void put32(std::vector<std::uint8_t>& v, std::uint32_t x)
{
    for (int s = 24; s >= 0; s -= 8)
        v.push_back(static_cast<std::uint8_t>(x >> s));
}

std::vector<std::uint8_t> chunk(const std::string& type, const std::vector<std::uint8_t>& data)
{
    std::vector<std::uint8_t> c(12 + data.size());
    const auto n = static_cast<std::uint32_t>(data.size());
    for (int i = 0; i < 4; ++i) {
        c[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
        c[4 + static_cast<std::size_t>(i)] =
            static_cast<std::uint8_t>(type[static_cast<std::size_t>(i)]);
    }
    std::copy(data.begin(), data.end(), c.begin() + 8);
    const auto crc = static_cast<std::uint32_t>(crc32(0, c.data() + 4, static_cast<uInt>(4 + n)));
    for (int i = 0; i < 4; ++i)
        c[8 + n + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
    return c;
}

std::vector<std::uint8_t> zlibCompress(const std::vector<std::uint8_t>& raw)
{
    uLongf n = compressBound(static_cast<uLong>(raw.size()));
    std::vector<std::uint8_t> out(n);
    EXPECT_EQ(compress(out.data(), &n, raw.data(), static_cast<uLong>(raw.size())), Z_OK);
    out.resize(n);
    return out;
}

int channelsOfType(int colorType)
{
    switch (colorType) {
        case 0:
        case 3:
            return 1;
        case 2:
            return 3;
        case 4:
            return 2;
        default:
            return 4;
    }
}

// An image as a PNG stores it: `stored` holds each pixel's samples (palette: one index) at the
// file's depth, rows top-down.
struct TestPng {
    int width = 0, height = 0, colorType = 0, depth = 8;
    bool interlaced = false;
    std::vector<std::uint32_t> stored;
    std::vector<std::array<std::uint8_t, 3>> palette;
    std::vector<std::uint8_t> paletteAlpha;        // tRNS of a palette image
    std::vector<std::vector<std::uint8_t>> extra;  // chunks before IDAT (whole, with CRC)
    int idatPieces = 1;  // the zlib stream split over this many IDAT chunks (some may be empty)
    std::vector<int> filters = {0, 1, 2, 3, 4};  // the rows' filter types, in turn

    int channels() const { return channelsOfType(colorType); }
    std::uint32_t at(int x, int y, int c) const
    {
        return stored[(static_cast<std::size_t>(y) * width + x) * channels() + c];
    }

    std::vector<std::uint8_t> ihdr() const
    {
        std::vector<std::uint8_t> d;
        put32(d, static_cast<std::uint32_t>(width));
        put32(d, static_cast<std::uint32_t>(height));
        d.push_back(static_cast<std::uint8_t>(depth));
        d.push_back(static_cast<std::uint8_t>(colorType));
        d.push_back(0);
        d.push_back(0);
        d.push_back(interlaced ? 1 : 0);
        return d;
    }

    // The filtered rows of the image (or of each Adam7 pass), before compression. Each row
    // gets the next filter type of `filters` in turn, so every filter is undone by the decoder.
    std::vector<std::uint8_t> rawData() const
    {
        std::vector<std::uint8_t> raw;
        const int bitsPerPixel = depth * channels();
        const std::size_t bpp = static_cast<std::size_t>(std::max(1, bitsPerPixel / 8));
        std::size_t rowsFiltered = 0;
        auto addPass = [&](int x0, int y0, int dx, int dy) {
            std::vector<std::uint8_t> prev;
            for (int y = y0; y < height; y += dy) {
                std::vector<std::uint8_t> row;
                std::uint32_t acc = 0;
                int bits = 0;
                for (int x = x0; x < width; x += dx)
                    for (int c = 0; c < channels(); ++c) {
                        const std::uint32_t v = at(x, y, c);
                        if (depth == 16) {
                            row.push_back(static_cast<std::uint8_t>(v >> 8));
                            row.push_back(static_cast<std::uint8_t>(v));
                            continue;
                        }
                        acc = (acc << depth) | v;
                        bits += depth;
                        if (bits == 8) {
                            row.push_back(static_cast<std::uint8_t>(acc));
                            acc = 0;
                            bits = 0;
                        }
                    }
                if (row.empty() && bits == 0)
                    return;  // an empty pass has no rows at all
                if (bits > 0)
                    row.push_back(static_cast<std::uint8_t>(acc << (8 - bits)));
                if (prev.empty())
                    prev.assign(row.size(), 0);
                const int filter = filters[rowsFiltered++ % filters.size()];
                raw.push_back(static_cast<std::uint8_t>(filter));
                for (std::size_t i = 0; i < row.size(); ++i) {
                    const int a = i >= bpp ? row[i - bpp] : 0, b = prev[i],
                              c = i >= bpp ? prev[i - bpp] : 0;
                    int pred = 0;
                    if (filter == 1)
                        pred = a;
                    else if (filter == 2)
                        pred = b;
                    else if (filter == 3)
                        pred = (a + b) / 2;
                    else if (filter == 4) {
                        const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b),
                                  pc = std::abs(p - c);
                        pred = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
                    }
                    raw.push_back(static_cast<std::uint8_t>(row[i] - pred));
                }
                prev = row;
            }
        };
        if (!interlaced)
            addPass(0, 0, 1, 1);
        else
            for (const auto& p :
                 {std::array{0, 0, 8, 8}, std::array{4, 0, 8, 8}, std::array{0, 4, 4, 8},
                  std::array{2, 0, 4, 4}, std::array{0, 2, 2, 4}, std::array{1, 0, 2, 2},
                  std::array{0, 1, 1, 2}})
                addPass(p[0], p[1], p[2], p[3]);
        return raw;
    }

    std::vector<std::uint8_t> bytes() const
    {
        std::vector<std::uint8_t> f = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
        auto add = [&f](const std::vector<std::uint8_t>& c) {
            f.insert(f.end(), c.begin(), c.end());
        };
        add(chunk("IHDR", ihdr()));
        for (const auto& c : extra)
            add(c);
        if (!palette.empty()) {
            std::vector<std::uint8_t> d;
            for (const auto& e : palette)
                d.insert(d.end(), e.begin(), e.end());
            add(chunk("PLTE", d));
        }
        if (!paletteAlpha.empty())
            add(chunk("tRNS", paletteAlpha));
        const std::vector<std::uint8_t> z = zlibCompress(rawData());
        // Uneven pieces: the first is empty when there are several, the last takes the rest.
        std::size_t at = 0;
        for (int i = 0; i < idatPieces; ++i) {
            const std::size_t n =
                i + 1 == idatPieces ? z.size() - at : std::min(z.size() - at, i * z.size() / 7);
            add(chunk("IDAT", std::vector<std::uint8_t>(z.begin() + static_cast<long>(at),
                                                        z.begin() + static_cast<long>(at + n))));
            at += n;
        }
        add(chunk("IEND", {}));
        return f;
    }

    // The samples decodePng must give.
    SampleImage expected() const
    {
        SampleImage e;
        e.width = width;
        e.height = height;
        e.depth = depth == 16 ? 16 : 8;
        e.channels = colorType == 3 ? (paletteAlpha.empty() ? 3 : 4) : channels();
        const double max = std::ldexp(1.0, depth) - 1;
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                if (colorType == 3) {
                    const std::uint32_t i = at(x, y, 0);
                    for (int c = 0; c < 3; ++c)
                        e.samples.push_back(palette[i][static_cast<std::size_t>(c)]);
                    if (!paletteAlpha.empty())
                        e.samples.push_back(i < paletteAlpha.size() ? paletteAlpha[i] : 255);
                    continue;
                }
                for (int c = 0; c < channels(); ++c) {
                    const std::uint32_t v = at(x, y, c);
                    e.samples.push_back(
                        static_cast<std::uint16_t>(depth >= 8 ? v : std::lround(v * 255.0 / max)));
                }
            }
        return e;
    }
};

// Random samples of every value the depth allows (the extremes included), and for palette
// images a palette of the full size the depth allows, some indices past its tRNS entries.
TestPng makePng(int colorType, int depth, bool interlaced, int width = 13, int height = 11,
                unsigned seed = 1)
{
    TestPng p;
    p.width = width;
    p.height = height;
    p.colorType = colorType;
    p.depth = depth;
    p.interlaced = interlaced;
    std::mt19937 rng(seed);
    const std::uint32_t max = (std::uint32_t{1} << depth) - 1;
    const std::size_t n = static_cast<std::size_t>(width) * height * p.channels();
    for (std::size_t i = 0; i < n; ++i)
        p.stored.push_back(i < 2 ? (i == 0 ? 0 : max) : rng() % (max + 1));
    if (colorType == 3) {
        for (std::uint32_t i = 0; i <= max; ++i)
            p.palette.push_back({static_cast<std::uint8_t>(rng()), static_cast<std::uint8_t>(rng()),
                                 static_cast<std::uint8_t>(rng())});
    }
    return p;
}

void expectSamples(const SampleImage& got, const SampleImage& want)
{
    ASSERT_EQ(got.width, want.width);
    ASSERT_EQ(got.height, want.height);
    ASSERT_EQ(got.channels, want.channels);
    ASSERT_EQ(got.depth, want.depth);
    ASSERT_EQ(got.samples.size(), want.samples.size());
    for (std::size_t i = 0; i < want.samples.size(); ++i)
        ASSERT_EQ(got.samples[i], want.samples[i]) << "sample " << i;
}

std::size_t find(const std::vector<std::uint8_t>& f, const std::string& type);

// decodePng's result, which decoding a copy it may rearrange (IDATs moved together where they
// lie) must give too.
SampleImage decodeBothWays(const std::vector<std::uint8_t>& bytes)
{
    SampleImage got = decodePng(bytes, "t.png");
    std::vector<std::uint8_t> copy = bytes;
    expectSamples(png_detail::decodePngRearranging(copy, "t.png"), got);
    return got;
}

// Every colour type with every depth it allows: {colour type, depth}.
constexpr std::array<std::array<int, 2>, 15> kEveryKind = {{{0, 1},
                                                            {0, 2},
                                                            {0, 4},
                                                            {0, 8},
                                                            {0, 16},
                                                            {2, 8},
                                                            {2, 16},
                                                            {3, 1},
                                                            {3, 2},
                                                            {3, 4},
                                                            {3, 8},
                                                            {4, 8},
                                                            {4, 16},
                                                            {6, 8},
                                                            {6, 16}}};

TEST(PngReader, EveryColourTypeAndDepthReadsToItsSamples)
{
    const struct {
        int colorType;
        std::vector<int> depths;
    } types[] = {
        {0, {1, 2, 4, 8, 16}}, {2, {8, 16}}, {3, {1, 2, 4, 8}}, {4, {8, 16}}, {6, {8, 16}}};
    for (const auto& t : types)
        for (int depth : t.depths)
            for (bool interlaced : {false, true})
                for (const auto& size : {std::array{13, 11}, std::array{1, 1}, std::array{9, 3}}) {
                    SCOPED_TRACE("colour type " + std::to_string(t.colorType) + ", depth " +
                                 std::to_string(depth) + (interlaced ? ", interlaced" : "") + ", " +
                                 std::to_string(size[0]) + " x " + std::to_string(size[1]));
                    const TestPng p = makePng(t.colorType, depth, interlaced, size[0], size[1]);
                    expectSamples(decodeBothWays(p.bytes()), p.expected());
                }
}

TEST(PngReader, SubByteSamplesExpandToRoundedLevels)
{
    // Spelled out: round(v * 255 / (2^n - 1)).
    const struct {
        int depth;
        std::vector<std::uint16_t> levels;
    } cases[] = {{1, {0, 255}},
                 {2, {0, 85, 170, 255}},
                 {4, {0, 17, 34, 51, 68, 85, 102, 119, 136, 153, 170, 187, 204, 221, 238, 255}}};
    for (const auto& c : cases) {
        TestPng p;
        p.width = static_cast<int>(c.levels.size());
        p.height = 1;
        p.depth = c.depth;
        for (std::uint32_t v = 0; v < c.levels.size(); ++v)
            p.stored.push_back(v);
        EXPECT_EQ(decodeBothWays(p.bytes()).samples, c.levels) << "depth " << c.depth;
    }
}

TEST(PngReader, GammaTransparencyKeyAndSignificantBitsChangeNoSample)
{
    std::vector<std::uint8_t> gama, chrm, sbit, trnsGrey, trnsRgb;
    put32(gama, 45455);
    for (std::uint32_t v : {31270u, 32900u, 64000u, 33000u, 30000u, 60000u, 15000u, 6000u})
        put32(chrm, v);
    const struct {
        int colorType, depth;
        std::vector<std::vector<std::uint8_t>> chunks;
    } cases[] = {
        {0, 16, {chunk("gAMA", gama), chunk("sBIT", {12}), chunk("tRNS", {0x12, 0x34})}},
        {0, 8, {chunk("gAMA", gama), chunk("tRNS", {0, 0})}},  // key = black, which occurs
        {2,
         8,
         {chunk("gAMA", gama), chunk("cHRM", chrm), chunk("sBIT", {5, 6, 5}), chunk("sRGB", {0}),
          chunk("tRNS", {0, 0, 0, 0, 0, 0})}},
        {2, 16, {chunk("gAMA", gama), chunk("tRNS", {0, 0, 0, 0, 0, 0})}},
        {6, 16, {chunk("gAMA", gama)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("colour type " + std::to_string(c.colorType) + ", depth " +
                     std::to_string(c.depth));
        TestPng p = makePng(c.colorType, c.depth, false);
        p.extra = c.chunks;
        expectSamples(decodeBothWays(p.bytes()), p.expected());
    }
}

TEST(PngReader, PaletteTransparencyIsAnAlphaChannel)
{
    TestPng p = makePng(3, 2, false);
    p.paletteAlpha = {0, 128};  // entries 2 and 3 have none: opaque
    const SampleImage got = decodeBothWays(p.bytes());
    EXPECT_EQ(got.channels, 4);
    expectSamples(got, p.expected());

    // A tRNS that cannot be the palette's (longer than the palette, empty, before PLTE) is
    // dropped, not refused: the image stays opaque RGB. Of two, the first valid one counts.
    TestPng opaque = makePng(3, 2, false);
    for (const auto& bad :
         {std::vector<std::uint8_t>{1, 2, 3, 4, 5}, std::vector<std::uint8_t>{}}) {
        opaque.paletteAlpha = bad;
        std::vector<std::uint8_t> f = opaque.bytes();
        if (bad.empty()) {  // bytes() leaves an empty tRNS out: put one in before IDAT
            const auto t = chunk("tRNS", {});
            f.insert(f.begin() + 33, t.begin(), t.end());
        }
        SCOPED_TRACE("tRNS of " + std::to_string(bad.size()) + " bytes");
        opaque.paletteAlpha.clear();
        expectSamples(decodeBothWays(f), opaque.expected());
    }
    TestPng first = makePng(3, 2, false);
    first.extra = {chunk("tRNS", {7})};  // before PLTE: dropped
    first.paletteAlpha = {9, 8, 7};
    std::vector<std::uint8_t> f = first.bytes();
    const auto second = chunk("tRNS", {1, 1});
    f.insert(f.begin() + static_cast<long>(find(f, "IDAT")), second.begin(), second.end());
    expectSamples(decodeBothWays(f), first.expected());
}

TEST(PngReader, OfSeveralPalettesTheLastBeforeTheImageDataCounts)
{
    // Of several PLTE chunks before the image data the last counts; one after the image data
    // changes nothing, but must still be well-formed and not follow a tRNS.
    TestPng p = makePng(3, 2, false);
    p.extra = {chunk("PLTE", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12})};
    std::vector<std::uint8_t> f = p.bytes();
    const auto after = chunk("PLTE", {9, 9, 9});
    f.insert(f.begin() + static_cast<long>(find(f, "IEND")), after.begin(), after.end());
    expectSamples(decodeBothWays(f), p.expected());

    const auto bad = chunk("PLTE", {9, 9, 9, 9});
    f.insert(f.begin() + static_cast<long>(find(f, "IEND")), bad.begin(), bad.end());
    EXPECT_THROW(decodePng(f, "t.png"), PngError);
}

TEST(PngReader, BothWaysAgreeOnRandomImages)
{
    // Every colour type and depth, interlaced or not, odd sizes, the image data split over
    // one to four IDAT chunks: the bytes left alone, the bytes rearranged and the stored
    // samples agree.
    const auto& kinds = kEveryKind;
    std::mt19937 rng(2024);
    for (int i = 0; i < 150; ++i) {
        const auto& k = kinds[static_cast<std::size_t>(i) % kinds.size()];
        const bool interlaced = rng() % 4 == 0;
        const int w = 1 + static_cast<int>(rng() % 70), h = 1 + static_cast<int>(rng() % 40);
        TestPng p = makePng(k[0], k[1], interlaced, w, h, rng());
        p.idatPieces = 1 + static_cast<int>(rng() % 4);
        if (k[0] == 3 && rng() % 2 == 0)
            p.paletteAlpha.assign(1 + rng() % p.palette.size(), static_cast<std::uint8_t>(rng()));
        SCOPED_TRACE("colour type " + std::to_string(k[0]) + ", depth " + std::to_string(k[1]) +
                     (interlaced ? ", interlaced, " : ", ") + std::to_string(w) + " x " +
                     std::to_string(h) + ", " + std::to_string(p.idatPieces) + " IDATs");
        expectSamples(decodeBothWays(p.bytes()), p.expected());
    }
}

// ---- Interlaced images ----

TEST(PngReader, InterlacedImagesOfEverySmallSizeReadAsTheirPlainTwins)
{
    // Up to 9 x 9 some of the seven passes are empty (a 1 x 1 image has only the first) and the
    // others cut short at the right and bottom edges; every colour type and depth, the pixels
    // spread to their places as this test's own encoder put them.
    const auto& kinds = kEveryKind;
    unsigned seed = 1;
    for (const auto& k : kinds)
        for (int w = 1; w <= 9; ++w)
            for (int h = 1; h <= 9; ++h) {
                SCOPED_TRACE("colour type " + std::to_string(k[0]) + ", depth " +
                             std::to_string(k[1]) + ", " + std::to_string(w) + " x " +
                             std::to_string(h));
                TestPng p = makePng(k[0], k[1], true, w, h, ++seed);
                p.idatPieces = 1 + static_cast<int>(seed % 3);
                const SampleImage got = decodeBothWays(p.bytes());
                expectSamples(got, p.expected());
                p.interlaced = false;
                expectSamples(decodePng(p.bytes(), "plain.png"), got);
            }
}

// Two Paeth rows in a row are unfiltered together: images whose rows are all Paeth (pairs, and
// a lone last row when the height is odd) and whose Paeth rows come in pairs among others, plain
// and interlaced (each pass pairs its own rows), at every colour type and depth.
TEST(PngReader, RunsOfPaethRowsReadToTheirSamples)
{
    const auto& kinds = kEveryKind;
    const std::vector<int> paethOnly = {4}, pairsAmongOthers = {4, 4, 1, 4, 4, 4, 2};
    unsigned seed = 50;
    for (const auto& k : kinds)
        for (bool interlaced : {false, true})
            for (const auto& size : {std::array{13, 11}, std::array{1, 1}, std::array{1, 2},
                                     std::array{2, 1}, std::array{9, 4}, std::array{17, 9}})
                for (const std::vector<int>* filters : {&paethOnly, &pairsAmongOthers}) {
                    SCOPED_TRACE("colour type " + std::to_string(k[0]) + ", depth " +
                                 std::to_string(k[1]) + (interlaced ? ", interlaced" : "") + ", " +
                                 std::to_string(size[0]) + " x " + std::to_string(size[1]) +
                                 (filters == &paethOnly ? ", every row Paeth" : ", Paeth pairs"));
                    TestPng p = makePng(k[0], k[1], interlaced, size[0], size[1], ++seed);
                    p.filters = *filters;
                    expectSamples(decodeBothWays(p.bytes()), p.expected());
                }
}

TEST(PngReader, InterlacedFilesFromImageMagickReadAsTheirPlainTwins)
{
    // Random RGBA of 16 bits a sample, which ImageMagick writes as each kind of PNG both
    // interlaced and not: the two must decode alike, read from memory and from disk.
    if (std::system("command -v convert >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "ImageMagick's convert is not installed";
    const struct {
        const char* args;  // what makes ImageMagick write this colour type and depth
        int colorType, depth;
    } kinds[] = {
        {"png24:", 2, 8},
        {"png48:", 2, 16},
        {"png32:", 6, 8},
        {"png64:", 6, 16},
        {"png8:", 3, 8},
        {"-colors 3 -define png:color-type=3 -define png:bit-depth=2 png:", 3, 2},
        {"-colorspace gray -define png:color-type=0 -define png:bit-depth=1 png:", 0, 1},
        {"-colorspace gray -define png:color-type=0 -define png:bit-depth=4 png:", 0, 4},
        {"-colorspace gray -define png:color-type=0 -define png:bit-depth=16 png:", 0, 16},
        {"-colorspace gray -define png:color-type=4 -define png:bit-depth=8 png:", 4, 8},
        {"-colorspace gray -define png:color-type=4 -define png:bit-depth=16 png:", 4, 16},
    };
    test_support::TempDir dir;
    std::mt19937 rng(77);
    for (const auto& size : {std::array{1, 1}, std::array{2, 3}, std::array{5, 1}, std::array{9, 9},
                             std::array{37, 22}}) {
        const std::string source = dir.file("source.pam");
        std::string pam = "P7\nWIDTH " + std::to_string(size[0]) + "\nHEIGHT " +
                          std::to_string(size[1]) +
                          "\nDEPTH 4\nMAXVAL 65535\nTUPLTYPE RGB_ALPHA\nENDHDR\n";
        for (int i = 0; i < size[0] * size[1] * 8; ++i)
            pam += static_cast<char>(rng());
        test_support::writeText(source, pam);
        for (const auto& k : kinds) {
            SCOPED_TRACE(std::to_string(size[0]) + " x " + std::to_string(size[1]) + ", " + k.args);
            const std::string args = k.args, format = args.substr(args.rfind(' ') + 1),
                              settings = args.substr(0, args.size() - format.size());
            const std::string plain = dir.file("plain.png"), interlaced = dir.file("adam7.png");
            const std::string cmd = "convert '" + source + "' " + settings +
                                    "-interlace none -write " + format + "'" + plain +
                                    "' -interlace PNG " + format + "'" + interlaced + "'";
            ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
            const auto plainBytes = test_support::readBytes(plain);
            const auto bytes = test_support::readBytes(interlaced);
            ASSERT_GE(plainBytes.size(), 29u);
            ASSERT_GE(bytes.size(), 29u);
            // IHDR's depth, colour type and interlace method.
            EXPECT_EQ(plainBytes[28], 0);
            EXPECT_EQ(bytes[28], 1);
            EXPECT_EQ(bytes[24], k.depth);
            EXPECT_EQ(bytes[25], k.colorType);
            const SampleImage want = decodePng(plainBytes, "plain.png");
            expectSamples(decodeBothWays(bytes), want);
            expectSamples(readPng(interlaced), want);
        }
    }
}

// ---- One sample of each pixel ----

TEST(PngReader, KeepingOneSampleGivesThatSampleOfTheWholeDecode)
{
    // Every colour type and depth, interlaced or not, 16-bit rows inflated in place among them,
    // a palette with and without alpha; each sample index in turn, from memory and from bytes
    // it may rearrange, watched row by row.
    const std::array<std::array<int, 2>, 10> kinds = {
        {{0, 4}, {0, 16}, {2, 8}, {2, 16}, {3, 2}, {3, 8}, {4, 8}, {4, 16}, {6, 8}, {6, 16}}};
    for (const auto& k : kinds)
        for (bool interlaced : {false, true})
            for (bool alpha : {false, true}) {
                if (alpha && k[0] != 3)
                    continue;
                TestPng p = makePng(k[0], k[1], interlaced, 37, 21, 5);
                p.idatPieces = 2;
                if (alpha)
                    p.paletteAlpha = {0, 90, 180};
                const auto bytes = p.bytes();
                const SampleImage whole = decodePng(bytes, "t.png");
                for (int keep = 0; keep < whole.channels; ++keep) {
                    SCOPED_TRACE("colour type " + std::to_string(k[0]) + ", depth " +
                                 std::to_string(k[1]) + (interlaced ? ", interlaced" : "") +
                                 (alpha ? ", palette alpha" : "") + ", sample " +
                                 std::to_string(keep));
                    SampleImage want{whole.width, whole.height, 1, whole.depth, {}};
                    for (auto i = static_cast<std::size_t>(keep); i < whole.samples.size();
                         i += static_cast<std::size_t>(whole.channels))
                        want.samples.push_back(whole.samples[i]);
                    int told = 0;
                    const RowsDone watch = [&](const SampleImage& image, int rows) {
                        EXPECT_EQ(image.channels, 1);
                        EXPECT_GT(rows, told);
                        told = rows;
                    };
                    int asked = 0;
                    const PngChannelChoice choose = [&](int channels) {
                        asked = channels;
                        return keep;
                    };
                    expectSamples(decodePng(bytes, "t.png", watch, choose), want);
                    EXPECT_EQ(asked, whole.channels);
                    EXPECT_EQ(told, whole.height);
                    std::vector<std::uint8_t> copy = bytes;
                    expectSamples(
                        png_detail::decodePngRearranging(copy, "t.png", RowsDone{}, choose), want);
                }
                // -1 keeps every sample; an index past them is refused.
                const PngChannelChoice all = [](int) { return -1; };
                expectSamples(decodePng(bytes, "t.png", RowsDone{}, all), whole);
                const PngChannelChoice past = [](int channels) { return channels; };
                EXPECT_THROW(decodePng(bytes, "t.png", RowsDone{}, past), std::invalid_argument);
            }
}

// ---- Row filters ----

// Paeth's predictor as the PNG standard spells it.
int paethReference(int a, int b, int c)
{
    const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

// One row unfiltered byte by byte, as the PNG standard defines each filter.
std::vector<std::uint8_t> unfilterReference(int filter, std::size_t bpp,
                                            const std::vector<std::uint8_t>& row,
                                            const std::vector<std::uint8_t>& prev)
{
    std::vector<std::uint8_t> out(row.size());
    for (std::size_t i = 0; i < row.size(); ++i) {
        const int a = i >= bpp ? out[i - bpp] : 0, b = prev[i], c = i >= bpp ? prev[i - bpp] : 0;
        const int pred = filter == 1   ? a
                         : filter == 2 ? b
                         : filter == 3 ? (a + b) / 2
                         : filter == 4 ? paethReference(a, b, c)
                                       : 0;
        out[i] = static_cast<std::uint8_t>(row[i] + pred);
    }
    return out;
}

TEST(PngUnfilter, EveryFilterAndPixelSizeMatchesTheDefinition)
{
    // Widths in pixels: one pixel, and lengths around the 8- and 16-byte blocks. Bytes from the
    // whole range, and from a few values where the predictors' ties and wrap-arounds are common.
    const std::vector<std::uint8_t> fewValues = {0, 1, 2, 127, 128, 129, 254, 255};
    std::mt19937 rng(11);
    for (unsigned filter = 0; filter <= 4; ++filter)
        for (std::size_t bpp : {1, 2, 3, 4, 6, 8})
            for (std::size_t width : {1, 2, 3, 7, 8, 9, 16, 17, 33, 100})
                for (bool few : {false, true}) {
                    SCOPED_TRACE("filter " + std::to_string(filter) + ", " + std::to_string(bpp) +
                                 " bytes a pixel, " + std::to_string(width) + " pixels" +
                                 (few ? ", few values" : ""));
                    const std::size_t n = width * bpp;
                    std::vector<std::uint8_t> want(n, 0), got(n, 0);  // the row above: zeros
                    for (int y = 0; y < 4; ++y) {
                        std::vector<std::uint8_t> row(n);
                        for (auto& v : row)
                            v = few ? fewValues[rng() % fewValues.size()]
                                    : static_cast<std::uint8_t>(rng());
                        want = unfilterReference(static_cast<int>(filter), bpp, row, want);
                        std::vector<std::uint8_t> prev = got;
                        got = row;
                        png_detail::unfilterRow(filter, bpp, got.data(), prev.data(), n);
                        ASSERT_EQ(got, want) << "row " << y;
                    }
                }
}

TEST(PngUnfilter, PaethPairsMatchTheDefinitionRowByRow)
{
    // Two Paeth rows unfiltered together against the definition applied to one then the other,
    // at every pixel size, for one pixel and lengths around the 8- and 16-byte blocks, with
    // bytes from the whole range and from a few values where ties and wrap-arounds are common.
    const std::vector<std::uint8_t> fewValues = {0, 1, 2, 127, 128, 129, 254, 255};
    std::mt19937 rng(12);
    for (std::size_t bpp : {1, 2, 3, 4, 6, 8})
        for (std::size_t width : {1, 2, 3, 7, 8, 9, 16, 17, 33, 100})
            for (bool few : {false, true}) {
                SCOPED_TRACE(std::to_string(bpp) + " bytes a pixel, " + std::to_string(width) +
                             " pixels" + (few ? ", few values" : ""));
                const std::size_t n = width * bpp;
                auto bytes = [&] {
                    std::vector<std::uint8_t> v(n);
                    for (auto& b : v)
                        b = few ? fewValues[rng() % fewValues.size()]
                                : static_cast<std::uint8_t>(rng());
                    return v;
                };
                const std::vector<std::uint8_t> prev = bytes();
                std::vector<std::uint8_t> a = bytes(), b = bytes();
                const std::vector<std::uint8_t> wantA = unfilterReference(4, bpp, a, prev);
                const std::vector<std::uint8_t> wantB = unfilterReference(4, bpp, b, wantA);
                png_detail::unfilterPaethPair(bpp, a.data(), b.data(), prev.data(), n);
                EXPECT_EQ(a, wantA);
                EXPECT_EQ(b, wantB);
            }
}

TEST(PngUnfilter, PaethIsRightForEveryLeftUpAndUpLeftByte)
{
    // The row above is a sequence in which every ordered pair of byte values follows each other
    // once, so the pixels see every (up, up-left) pair; the decoded row is chosen so that,
    // over the rows and the bytes of a pixel, each pair meets every left value.
    std::vector<std::uint8_t> pairs;
    for (int x = 0; x < 256; ++x) {
        pairs.push_back(static_cast<std::uint8_t>(x));
        for (int y = x + 1; y < 256; ++y) {
            pairs.push_back(static_cast<std::uint8_t>(x));
            pairs.push_back(static_cast<std::uint8_t>(y));
        }
    }
    pairs.push_back(0);
    const std::size_t pixels = pairs.size();
    for (std::size_t bpp : {1, 2, 3, 4, 6, 8}) {
        SCOPED_TRACE(std::to_string(bpp) + " bytes a pixel");
        const std::size_t n = pixels * bpp;
        std::vector<std::uint8_t> prev(n), want(n), row(n);
        for (std::size_t k = 0; k < pixels; ++k)
            for (std::size_t j = 0; j < bpp; ++j)
                prev[k * bpp + j] = pairs[k];
        for (std::size_t first = 0; first < 256; first += bpp) {
            for (std::size_t i = 0; i < n; ++i) {
                want[i] = static_cast<std::uint8_t>(i / bpp + first + i % bpp);
                const int a = i >= bpp ? want[i - bpp] : 0, c = i >= bpp ? prev[i - bpp] : 0;
                row[i] = static_cast<std::uint8_t>(want[i] - paethReference(a, prev[i], c));
            }
            png_detail::unfilterRow(4, bpp, row.data(), prev.data(), n);
            ASSERT_EQ(row, want) << "left values from " << first;
        }
    }
}

// ---- Damaged files ----

std::vector<std::uint8_t> goodPng()
{
    TestPng p = makePng(2, 8, false, 16, 16);
    std::vector<std::uint8_t> gama;
    put32(gama, 45455);
    p.extra = {chunk("gAMA", gama)};
    return p.bytes();
}

// Offset of the first chunk of this type in a file.
std::size_t find(const std::vector<std::uint8_t>& f, const std::string& type)
{
    for (std::size_t i = 8; i + 8 <= f.size();) {
        const std::size_t len =
            (std::size_t{f[i]} << 24) | (f[i + 1] << 16) | (f[i + 2] << 8) | f[i + 3];
        if (std::string(f.begin() + static_cast<long>(i) + 4,
                        f.begin() + static_cast<long>(i) + 8) == type)
            return i;
        i += 12 + len;
    }
    ADD_FAILURE() << "no " << type;
    return 0;
}

std::vector<std::uint8_t> flip(std::vector<std::uint8_t> f, std::size_t at)
{
    f.at(at) ^= 0x01;
    return f;
}
std::vector<std::uint8_t> cut(std::vector<std::uint8_t> f, std::size_t n)
{
    f.resize(n);
    return f;
}
// A file with its IDAT data replaced (CRC recomputed).
std::vector<std::uint8_t> withIdat(const TestPng& p, const std::vector<std::uint8_t>& data)
{
    std::vector<std::uint8_t> f = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    for (const auto& c : {chunk("IHDR", p.ihdr()), chunk("IDAT", data), chunk("IEND", {})})
        f.insert(f.end(), c.begin(), c.end());
    return f;
}
std::vector<std::uint8_t> withIhdr(TestPng p, const std::function<void(TestPng&)>& change)
{
    change(p);
    return withIdat(p, zlibCompress(std::vector<std::uint8_t>(64, 0)));
}

TEST(PngReader, DamagedFilesAreRefused)
{
    using C = PngErrorCode;
    const std::vector<std::uint8_t> good = goodPng();
    const TestPng rgb = makePng(2, 8, false, 16, 16);
    const std::vector<std::uint8_t> raw = rgb.rawData();
    std::vector<std::uint8_t> badFilter = raw;
    badFilter[0] = 5;
    std::vector<std::uint8_t> badAdler = zlibCompress(raw);
    badAdler.back() ^= 1;
    std::vector<std::uint8_t> garbage = zlibCompress(raw);
    for (std::size_t i = 2; i < 12; ++i)
        garbage[i] = 0xFF;
    TestPng badIndex = makePng(3, 4, false, 8, 8);
    badIndex.palette.resize(9);
    badIndex.stored[37] = 12;
    TestPng noPalette = makePng(3, 8, false, 8, 8);
    noPalette.palette.clear();
    TestPng longPalette = makePng(3, 1, false, 8, 8);
    longPalette.palette.resize(3);
    std::vector<std::uint8_t> unknownCritical = good;
    const auto idat = find(good, "IDAT");
    const auto abcd = chunk("ABCD", {1, 2, 3});
    unknownCritical.insert(unknownCritical.begin() + static_cast<long>(idat), abcd.begin(),
                           abcd.end());
    std::vector<std::uint8_t> lastFilter = raw;
    lastFilter[lastFilter.size() - 16 * 3 - 1] = 7;
    // A file whose chunks after IHDR are these.
    auto withChunks = [&](const std::vector<std::vector<std::uint8_t>>& chunks) {
        std::vector<std::uint8_t> f(good.begin(), good.begin() + 33);
        for (const auto& c : chunks)
            f.insert(f.end(), c.begin(), c.end());
        return f;
    };
    const std::vector<std::uint8_t> z = zlibCompress(raw);
    const std::vector<std::uint8_t> zHead(z.begin(), z.begin() + 20),
        zTail(z.begin() + 20, z.end());
    std::vector<std::uint8_t> longer = raw;
    longer.insert(longer.end(), 40, 0);
    // A palette of four entries, then a chunk that describes it, before the palette bytes()
    // writes.
    auto paletteThen = [](const std::vector<std::uint8_t>& chunkAfter) {
        TestPng p = makePng(3, 2, false, 8, 8);
        p.extra = {chunk("PLTE", std::vector<std::uint8_t>(12, 7)), chunkAfter};
        return p.bytes();
    };
    // The same damage in an interlaced image: its passes' rows in one stream.
    TestPng rgbInterlaced = rgb;
    rgbInterlaced.interlaced = true;
    const std::vector<std::uint8_t> rawInterlaced = rgbInterlaced.rawData();
    std::vector<std::uint8_t> lastPassFilter = rawInterlaced, longerInterlaced = rawInterlaced;
    lastPassFilter[lastPassFilter.size() - 16 * 3 - 1] = 5;  // the last row of pass 7
    longerInterlaced.push_back(0);
    TestPng badIndexInterlaced = badIndex;
    badIndexInterlaced.interlaced = true;
    // The last chunk claims one byte more than the file has.
    std::vector<std::uint8_t> iendPastTheEnd = good;
    iendPastTheEnd[find(good, "IEND") + 3] = 1;

    // The whole chunk stream is checked before anything is inflated: a chunk's damage shows
    // before the image data's.
    const struct {
        const char* name;
        std::vector<std::uint8_t> bytes;
        PngErrorCode code;
    } cases[] = {
        {"empty", {}, C::EmptyFile},
        {"not a PNG", {'G', 'I', 'F', '8', '9', 'a', 0, 0, 0, 0}, C::BadSignature},
        {"signature only", cut(good, 8), C::Truncated},
        {"cut in IHDR", cut(good, 20), C::Truncated},
        {"cut in IDAT", cut(good, find(good, "IDAT") + 30), C::Truncated},
        {"cut before IDAT's CRC", cut(good, find(good, "IEND") - 2), C::Truncated},
        {"bad CRC in IHDR", flip(good, 29), C::BadCrc},
        {"bad CRC in gAMA", flip(good, find(good, "gAMA") + 12), C::BadCrc},
        {"bad CRC in IDAT", flip(good, find(good, "IEND") - 1), C::BadCrc},
        // The data is inflated as it is read, before its chunk's CRC: the stream's damage shows
        // first.
        {"IDAT data changed", flip(good, find(good, "IDAT") + 20), C::BadCrc},
        {"damaged zlib stream", withIdat(rgb, garbage), C::BadCompression},
        {"bad Adler-32", withIdat(rgb, badAdler), C::BadCompression},
        {"zlib stream too short", withIdat(rgb, zlibCompress(cut(raw, raw.size() / 2))),
         C::Truncated},
        {"filter type 5", withIdat(rgb, zlibCompress(badFilter)), C::BadFilter},
        {"width 0", withIhdr(rgb, [](TestPng& p) { p.width = 0; }), C::BadHeader},
        {"RGB of 4 bits", withIhdr(rgb, [](TestPng& p) { p.depth = 4; }), C::BadHeader},
        {"colour type 5", withIhdr(rgb, [](TestPng& p) { p.colorType = 5; }), C::BadHeader},
        {"width 70000", withIhdr(rgb, [](TestPng& p) { p.width = 70000; }), C::TooLarge},
        {"65535 x 65535 pixels", withIhdr(rgb, [](TestPng& p) { p.width = p.height = 65535; }),
         C::TooLarge},
        {"60000 x 4000 in a few bytes",
         withIhdr(rgb,
                  [](TestPng& p) {
                      p.width = 60000;
                      p.height = 4000;
                  }),
         C::Truncated},
        {"palette index past the palette", badIndex.bytes(), C::BadPalette},
        {"palette image without PLTE", noPalette.bytes(), C::BadPalette},
        {"3 palette entries for 1-bit indices", longPalette.bytes(), C::BadChunk},
        {"unknown critical chunk", unknownCritical, C::BadChunk},
        {"IDAT before IHDR",
         [&] {
             std::vector<std::uint8_t> f(good.begin(), good.begin() + 8);
             const auto d = chunk("IDAT", zlibCompress(raw));
             f.insert(f.end(), d.begin(), d.end());
             f.insert(f.end(), good.begin() + 8, good.end());
             return f;
         }(),
         C::BadHeader},
        {"filter type 7 in the last row", withIdat(rgb, zlibCompress(lastFilter)), C::BadFilter},
        {"IDATs interrupted",
         withChunks({chunk("IDAT", zHead), chunk("tEXt", {'a', 0, 'b'}), chunk("IDAT", zTail),
                     chunk("IEND", {})}),
         C::BadChunk},
        {"no IEND", withChunks({chunk("IDAT", z)}), C::Truncated},
        {"a second IHDR",
         withChunks({chunk("IHDR", rgb.ihdr()), chunk("IDAT", z), chunk("IEND", {})}), C::BadChunk},
        {"IEND not empty", withChunks({chunk("IDAT", z), chunk("IEND", {0})}), C::BadChunk},
        {"no IDAT", withChunks({chunk("IEND", {})}), C::BadChunk},
        // 57 bytes: 8 x 6 RGBA whose only IDAT is empty.
        {"one IDAT of 0 bytes", withIdat(makePng(6, 8, false, 8, 6), {}), C::Truncated},
        {"zlib stream longer than the image", withIdat(rgb, zlibCompress(longer)),
         C::BadCompression},
        {"cut within IEND's CRC", cut(good, good.size() - 1), C::Truncated},
        {"cut before IEND's CRC", cut(good, good.size() - 4), C::Truncated},
        {"IEND one byte past the end of the file", iendPastTheEnd, C::Truncated},
        {"PLTE, bKGD, PLTE", paletteThen(chunk("bKGD", {1})), C::BadChunk},
        {"PLTE, hIST, PLTE", paletteThen(chunk("hIST", std::vector<std::uint8_t>(8, 0))),
         C::BadChunk},
        {"interlaced, zlib stream too short",
         withIdat(rgbInterlaced, zlibCompress(cut(rawInterlaced, rawInterlaced.size() - 1))),
         C::Truncated},
        {"interlaced, zlib stream one byte too long",
         withIdat(rgbInterlaced, zlibCompress(longerInterlaced)), C::BadCompression},
        {"interlaced, filter type 5 in the last pass",
         withIdat(rgbInterlaced, zlibCompress(lastPassFilter)), C::BadFilter},
        {"interlaced, palette index past the palette", badIndexInterlaced.bytes(), C::BadPalette},
    };
    test_support::TempDir dir;
    const std::string onDisk = dir.file("damaged.png");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::writeBytes(onDisk, c.bytes);
        for (const char* way : {"in memory", "rearranging", "file"}) {
            SCOPED_TRACE(way);
            const bool file = way[0] == 'f';
            std::vector<std::uint8_t> copy = c.bytes;
            try {
                if (way[0] == 'i')
                    decodePng(c.bytes, "damaged.png");
                else if (file)
                    readPng(onDisk);
                else
                    png_detail::decodePngRearranging(copy, "damaged.png");
                ADD_FAILURE() << "accepted";
            } catch (const PngError& e) {
                EXPECT_EQ(static_cast<int>(e.code()), static_cast<int>(c.code)) << e.what();
                EXPECT_EQ(e.kind(), ErrorKind::DamagedImage);
                EXPECT_EQ(e.file(), file ? onDisk : "damaged.png");
                EXPECT_FALSE(e.detail().empty());
            }
        }
    }
}

TEST(PngReader, UnreadableFilesAreOpenErrors)
{
    test_support::TempDir dir;
    for (const std::string& path : {dir.file("missing.png"), dir.path()}) {
        try {
            readPng(path);
            ADD_FAILURE() << path << " read";
        } catch (const EFOpenError& e) {
            EXPECT_EQ(e.kind(), ErrorKind::CannotOpen);
            EXPECT_EQ(e.file(), path);
        }
    }
}

// ---- Writing ----

std::vector<std::uint32_t> randomWords(int width, int height, unsigned seed)
{
    std::mt19937 rng(seed);
    std::vector<std::uint32_t> w(static_cast<std::size_t>(width) * height);
    for (auto& v : w)
        v = rng() & 0xFFFFFFu;
    return w;
}

// Smooth, like a normal map, so that the compressor finds runs and every filter path matters.
std::vector<std::uint32_t> smoothWords(int width, int height)
{
    std::vector<std::uint32_t> w(static_cast<std::size_t>(width) * height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            w[static_cast<std::size_t>(y) * width + x] =
                (static_cast<std::uint32_t>(128 + 100 * std::sin(x * 0.01)) << 16) |
                (static_cast<std::uint32_t>(128 + 100 * std::cos(y * 0.013)) << 8) | 255u;
    return w;
}

SampleImage expectedRgb8(const std::vector<std::uint32_t>& words, int width, int height)
{
    SampleImage e{width, height, 3, 8, {}};
    for (std::uint32_t v : words)
        for (int s : {16, 8, 0})
            e.samples.push_back(static_cast<std::uint16_t>((v >> s) & 0xFF));
    return e;
}

// ImageMagick's reading of a file as raw samples (8 or 16 bits, 16 big-endian), or nothing when
// it is not installed.
std::optional<std::vector<std::uint8_t>> magickRaw(const std::string& file, int depth,
                                                   const std::string& format)
{
    if (std::system("command -v convert >/dev/null 2>&1") != 0)
        return std::nullopt;
    const std::string out = file + ".raw";
    const std::string cmd = "convert '" + file + "' -depth " + std::to_string(depth) +
                            " -endian MSB " + format + ":'" + out + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return test_support::readBytes(out);
}

std::vector<std::uint8_t> join(const ByteBlocks& blocks)
{
    std::vector<std::uint8_t> all;
    for (const auto& b : blocks)
        all.insert(all.end(), b.begin(), b.end());
    return all;
}

TEST(PngWriter, Rgb8ReadsBackThroughOurDecoderAndImageMagick)
{
    test_support::TempDir dir;
    bool magickChecked = false;
    // Small images (one band), and large enough ones for several bands.
    const struct {
        int width, height;
        unsigned threads;
        bool smooth;
    } cases[] = {{1, 1, 0, false},     {37, 23, 1, false},     {37, 23, 4, false},
                 {700, 1100, 2, true}, {1021, 1300, 3, false}, {1021, 1300, 3, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height) + ", " +
                     std::to_string(c.threads) + " threads");
        const auto words =
            c.smooth ? smoothWords(c.width, c.height) : randomWords(c.width, c.height, 5);
        const auto png = encodePng8(words.data(), c.width, c.height, c.threads);
        EXPECT_EQ(png, join(encodePng8Blocks(words.data(), c.width, c.height, c.threads)));
        const SampleImage want = expectedRgb8(words, c.width, c.height);
        expectSamples(decodePng(png, "w.png"), want);

        const std::string file = dir.file("w.png");
        test_support::writeBytes(file, png);
        if (const auto raw = magickRaw(file, 8, "rgb")) {
            magickChecked = true;
            ASSERT_EQ(raw->size(), want.samples.size());
            for (std::size_t i = 0; i < raw->size(); ++i)
                ASSERT_EQ((*raw)[i], want.samples[i]) << "sample " << i;
        }
    }
    if (!magickChecked)
        GTEST_SKIP() << "ImageMagick's convert is not installed: read back by our decoder only";
}

TEST(PngWriter, Rgb16KeepsEveryBit)
{
    test_support::TempDir dir;
    bool magickChecked = false;
    for (const auto& size : {std::array{1, 1}, std::array{33, 17}, std::array{640, 600}}) {
        const int w = size[0], h = size[1];
        std::mt19937 rng(9);
        std::vector<std::uint16_t> rgb(static_cast<std::size_t>(w) * h * 3);
        for (auto& v : rgb)
            v = static_cast<std::uint16_t>(rng());
        rgb[0] = 0;
        rgb.back() = 65535;
        const auto png = encodePng16(rgb.data(), w, h, 2);
        EXPECT_EQ(png, join(encodePng16Blocks(rgb.data(), w, h, 2)));
        const SampleImage got = decodePng(png, "w16.png");
        EXPECT_EQ(got.depth, 16);
        EXPECT_EQ(got.channels, 3);
        EXPECT_EQ(got.samples, rgb);

        const std::string file = dir.file("w16.png");
        test_support::writeBytes(file, png);
        if (const auto raw = magickRaw(file, 16, "rgb")) {
            magickChecked = true;
            ASSERT_EQ(raw->size(), rgb.size() * 2);
            for (std::size_t i = 0; i < rgb.size(); ++i)
                ASSERT_EQ(((*raw)[2 * i] << 8) | (*raw)[2 * i + 1], rgb[i]) << "sample " << i;
        }
    }
    if (!magickChecked)
        GTEST_SKIP() << "ImageMagick's convert is not installed: read back by our decoder only";
}

TEST(PngWriter, BytesDoNotDependOnTheThreadCount)
{
    // One band, a few bands (fewer than 5 threads), many bands; 8- and 16-bit; a band source
    // computing a normal map as well as images held in memory.
    const struct {
        int width, height, depth;
    } cases[] = {{37, 23, 8}, {1021, 1300, 8}, {700, 1100, 16}, {2048, 1100, 8}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height) + ", " +
                     std::to_string(c.depth) + "-bit");
        const auto words = randomWords(c.width, c.height, 7);
        std::vector<std::uint16_t> heights(words.size());
        std::vector<std::uint16_t> rgb(3 * words.size());
        for (std::size_t i = 0; i < words.size(); ++i) {
            heights[i] = static_cast<std::uint16_t>(words[i] & 0xFFu);
            rgb[3 * i] = static_cast<std::uint16_t>(words[i] >> 8);
            rgb[3 * i + 1] = static_cast<std::uint16_t>(words[i]);
            rgb[3 * i + 2] = static_cast<std::uint16_t>(words[i] >> 12);
        }
        const HeightField field{heights.data(), c.width, c.height, 8};
        const auto encode = [&](unsigned threads) {
            return c.depth == 8 ? encodePng8(words.data(), c.width, c.height, threads)
                                : encodePng16(rgb.data(), c.width, c.height, threads);
        };
        const auto one = encode(1);
        const auto map = join(encodeNormalMapPng(field, {}, c.depth, 1));
        for (unsigned threads : {2u, 5u, 0u}) {
            EXPECT_EQ(encode(threads), one) << threads << " threads";
            EXPECT_EQ(join(encodeNormalMapPng(field, {}, c.depth, threads)), map)
                << threads << " threads, normal map";
        }
    }
}

// The fast compression's bytes, pinned so that any change to them is deliberate. The sizes and
// CRC-32s of the images whose literals are cheap (smooth, small noise, the normal map) are the
// encoder's from before the small compression came, and the deflater's search for repeated
// strings, which only blocks of dear literals try, left them as they were; the 16-bit image's
// blocks take matches, and its figures are the encoder's since that search came.
TEST(PngWriter, FastCompressionKeepsItsBytes)
{
    const auto smooth = smoothWords(1021, 1300);
    const auto noisy = randomWords(37, 23, 5);
    std::vector<std::uint16_t> rgb16(3 * 700 * 1100);
    for (std::size_t i = 0; i < rgb16.size(); ++i)
        rgb16[i] =
            static_cast<std::uint16_t>(30000 + 20000 * std::sin(0.001 * static_cast<double>(i)));
    std::vector<std::uint16_t> heights(600 * 900);
    for (std::size_t i = 0; i < heights.size(); ++i)
        heights[i] = static_cast<std::uint16_t>((i * 2654435761u) >> 20 & 0xFFFu);
    const HeightField field{heights.data(), 600, 900, 16};
    const struct {
        const char* name;
        std::function<std::vector<std::uint8_t>()> encode;
        std::size_t size;
        std::uint32_t crc;
    } cases[] = {
        {"smooth 8-bit",
         [&] { return encodePng8(smooth.data(), 1021, 1300, 2, PngCompression::Fast); }, 8615,
         2170458490u},
        {"noisy 8-bit", [&] { return encodePng8(noisy.data(), 37, 23, 1, PngCompression::Fast); },
         2680, 669657825u},
        {"16-bit", [&] { return encodePng16(rgb16.data(), 700, 1100, 3, PngCompression::Fast); },
         2142955, 1436531325u},
        {"normal map",
         [&] { return join(encodeNormalMapPng(field, {}, 8, 2, PngCompression::Fast)); }, 428935,
         2790089076u},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto png = c.encode();
        EXPECT_EQ(png.size(), c.size);
        EXPECT_EQ(crc32(0, png.data(), static_cast<uInt>(png.size())), c.crc);
    }
}

// The small compression: files that our decoder and ImageMagick read back to the pixels, the
// same bytes for 1, 2 and 5 threads, and no larger than the fast compression's on smooth images.
// One band and several; 8- and 16-bit; random pixels (stored blocks) and smooth ones; a normal
// map made band by band.
TEST(PngWriter, SmallCompressionReadsBackAndDoesNotDependOnTheThreadCount)
{
    test_support::TempDir dir;
    bool magickChecked = false;
    const struct {
        int width, height, depth;
        bool smooth;
    } cases[] = {{1, 1, 8, false},       {37, 23, 8, false},   {1021, 1300, 8, true},
                 {1021, 1300, 8, false}, {640, 600, 16, true}, {700, 1100, 16, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height) + ", " +
                     std::to_string(c.depth) + "-bit" + (c.smooth ? ", smooth" : ""));
        const auto words =
            c.smooth ? smoothWords(c.width, c.height) : randomWords(c.width, c.height, 3);
        std::vector<std::uint16_t> rgb(3 * words.size());
        for (std::size_t i = 0; i < words.size(); ++i)
            for (int k = 0; k < 3; ++k)
                rgb[3 * i + static_cast<std::size_t>(k)] =
                    static_cast<std::uint16_t>((words[i] >> (8 * k)) * 257u + (c.smooth ? 0 : i));
        const auto encode = [&](unsigned threads, PngCompression compression) {
            return c.depth == 8 ? encodePng8(words.data(), c.width, c.height, threads, compression)
                                : encodePng16(rgb.data(), c.width, c.height, threads, compression);
        };
        const auto png = encode(1, PngCompression::Small);
        for (unsigned threads : {2u, 5u})
            EXPECT_EQ(encode(threads, PngCompression::Small), png) << threads << " threads";
        if (c.smooth) {
            EXPECT_LT(png.size(), encode(2, PngCompression::Fast).size());
        }

        const SampleImage got = decodePng(png, "s.png");
        SampleImage want = c.depth == 8 ? expectedRgb8(words, c.width, c.height)
                                        : SampleImage{c.width, c.height, 3, 16, rgb};
        expectSamples(got, want);
        const std::string file = dir.file("s.png");
        test_support::writeBytes(file, png);
        if (const auto raw = magickRaw(file, c.depth, "rgb")) {
            magickChecked = true;
            const std::size_t bytes = c.depth / 8;
            ASSERT_EQ(raw->size(), want.samples.size() * bytes);
            for (std::size_t i = 0; i < want.samples.size(); ++i)
                ASSERT_EQ(bytes == 1 ? (*raw)[i] : ((*raw)[2 * i] << 8) | (*raw)[2 * i + 1],
                          want.samples[i])
                    << "sample " << i;
        }
    }

    std::vector<std::uint16_t> heights(900 * 1200);
    for (std::size_t i = 0; i < heights.size(); ++i)
        heights[i] = static_cast<std::uint16_t>((i % 900 / 16 + i / 900 / 8) % 2 * 3000 + i % 7);
    const HeightField field{heights.data(), 900, 1200, 16};
    const auto map = join(encodeNormalMapPng(field, {}, 8, 1, PngCompression::Small));
    EXPECT_EQ(join(encodeNormalMapPng(field, {}, 8, 2, PngCompression::Small)), map);
    EXPECT_EQ(join(encodeNormalMapPng(field, {}, 8, 5, PngCompression::Small)), map);
    std::vector<std::uint32_t> words(heights.size());
    normalMap8(field, {}, words.data());
    expectSamples(decodePng(map, "m.png"), expectedRgb8(words, 900, 1200));
    if (!magickChecked)
        GTEST_SKIP() << "ImageMagick's convert is not installed: read back by our decoder only";
}

// Streams made continuable followed by a last one inflate as one stream to all their input:
// empty input, stored blocks (random bytes), one block and several, ending on every bit of a
// byte; streams that are not one whole raw deflate stream are refused.
TEST(PngWriter, ContinuableDeflateJoinsWholeStreams)
{
    std::mt19937 rng(17);
    std::vector<std::vector<std::uint8_t>> parts;
    parts.emplace_back();
    for (std::size_t n : {1u, 2u, 3u, 5u, 100u, 70000u, 300000u}) {
        std::vector<std::uint8_t> p(n);
        for (auto& b : p)
            b = static_cast<std::uint8_t>(rng() % 4 == 0 ? rng() : 7);
        parts.push_back(p);
        for (auto& b : p)
            b = static_cast<std::uint8_t>(rng());
        parts.push_back(p);
    }
    std::vector<bool> endBits(8, false);
    std::vector<std::uint8_t> joined, all;
    libdeflate_compressor* c = libdeflate_alloc_compressor(10);
    ASSERT_NE(c, nullptr);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const auto& p = parts[i];
        std::vector<std::uint8_t> s(libdeflate_deflate_compress_bound(c, p.size()));
        s.resize(libdeflate_deflate_compress(c, p.data(), p.size(), s.data(), s.size()));
        ASSERT_FALSE(s.empty());
        // the final block's end: the highest set bit of the last byte, or later
        endBits[static_cast<std::size_t>(std::bit_width(unsigned{s.back()})) % 8] = true;
        if (i + 1 < parts.size()) {
            ASSERT_TRUE(png_detail::continuableDeflate(s)) << "part " << i;
            EXPECT_EQ(std::vector<std::uint8_t>(s.end() - 4, s.end()),
                      (std::vector<std::uint8_t>{0, 0, 0xFF, 0xFF}));
        }
        joined.insert(joined.end(), s.begin(), s.end());
        all.insert(all.end(), p.begin(), p.end());
    }
    libdeflate_free_compressor(c);
    EXPECT_GE(std::count(endBits.begin(), endBits.end(), true), 4);

    std::vector<std::uint8_t> out(all.size() + 1);
    z_stream z{};
    ASSERT_EQ(inflateInit2(&z, -15), Z_OK);
    z.next_in = joined.data();
    z.avail_in = static_cast<uInt>(joined.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
    EXPECT_EQ(z.avail_in, 0u);
    inflateEnd(&z);
    out.resize(out.size() - z.avail_out);
    EXPECT_EQ(out, all);

    // Not whole streams: cut short, followed by more bytes, a stored block that is not final,
    // no bytes at all.
    std::vector<std::uint8_t> one(parts[5].size() + 64);
    libdeflate_compressor* c9 = libdeflate_alloc_compressor(9);
    one.resize(
        libdeflate_deflate_compress(c9, parts[5].data(), parts[5].size(), one.data(), one.size()));
    libdeflate_free_compressor(c9);
    auto shortened = one;
    shortened.pop_back();
    auto longer = one;
    longer.push_back(0);
    const std::vector<std::vector<std::uint8_t>> bad = {
        shortened, longer, {0x00, 0x00, 0x00, 0xFF, 0xFF}, {}};
    for (std::size_t i = 0; i < bad.size(); ++i) {
        auto s = bad[i];
        EXPECT_FALSE(png_detail::continuableDeflate(s)) << "case " << i;
    }
}

// A normal map encoded as it is made gives the bytes of the map made whole, then encoded: small
// and multi-band sizes, 8- and 16-bit output, with options (the clamp and the long double path
// for a strength outside the fast range among them).
TEST(PngWriter, NormalMapMadeBandByBandEncodesAsTheWholeMap)
{
    std::mt19937 rng(31);
    const struct {
        int width, height, depth;
        unsigned threads;
    } cases[] = {{1, 1, 8, 1}, {29, 3, 16, 3}, {700, 1100, 16, 2}, {1021, 1300, 8, 3}};
    const NormalMapOptions options[] = {
        {}, {3.5L, true, Edges::Clamp}, {0x1p-50L, false, Edges::Wrap}};
    for (const auto& c : cases) {
        const std::size_t n = static_cast<std::size_t>(c.width) * c.height;
        std::vector<std::uint16_t> samples(n);
        int walk = 1 << (c.depth - 1);
        for (auto& v : samples) {
            walk = std::clamp(walk + static_cast<int>(rng() % 7) - 3, 0, (1 << c.depth) - 1);
            v = static_cast<std::uint16_t>(walk);
        }
        const HeightField field{samples.data(), c.width, c.height, c.depth};
        for (const auto& o : options) {
            if (o.strength < 1e-9L && n > 100000)
                continue;  // the long double path is slow; the small maps cover it
            SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height) + ", " +
                         std::to_string(c.depth) + "-bit, strength " +
                         std::to_string(static_cast<double>(o.strength)));
            for (int outDepth : {8, 16}) {
                std::vector<std::uint8_t> whole;
                if (outDepth == 8) {
                    std::vector<std::uint32_t> words(n);
                    normalMap8(field, o, words.data(), 1);
                    whole = encodePng8(words.data(), c.width, c.height, c.threads);
                } else {
                    std::vector<std::uint16_t> triples(3 * n);
                    normalMap16(field, o, triples.data(), 1);
                    whole = encodePng16(triples.data(), c.width, c.height, c.threads);
                }
                EXPECT_EQ(join(encodeNormalMapPng(field, o, outDepth, c.threads)), whole)
                    << outDepth << "-bit output";
            }
        }
    }
}

// What a row source throws reaches the caller once every band has stopped, whichever band
// throws it.
TEST(PngWriter, RowSourceFailuresReachTheCaller)
{
    class Failing final : public PngRows {
    public:
        Failing(int first, int failAt) : y_(first), failAt_(failAt) {}
        void next(std::uint8_t* row) override
        {
            if (y_ == failAt_)
                throw std::runtime_error("row " + std::to_string(y_));
            std::memset(row, y_ & 0xFF, 3 * 600);
            ++y_;
        }

    private:
        int y_, failAt_;
    };
    for (int failAt : {0, 700, 1199}) {
        const PngBandSource source = [&](int first, int) -> std::unique_ptr<PngRows> {
            return std::make_unique<Failing>(first, failAt);
        };
        try {
            encodePngRows(source, 600, 1200, 8, 3);
            ADD_FAILURE() << "no failure for row " << failAt;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "row " + std::to_string(failAt));
        }
    }
    const PngBandSource none = [](int, int) -> std::unique_ptr<PngRows> { return nullptr; };
    EXPECT_THROW(encodePngRows(none, 4, 4, 12, 1), std::invalid_argument);
}

// Paeth's predictor as the PNG standard writes it.
std::uint8_t paethPredictor(int a, int b, int c)
{
    const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    return static_cast<std::uint8_t>(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

TEST(PngWriter, PaethFilterMatchesTheStandardsPredictor)
{
    // with the loops of each instruction set this processor has, the best again at the end
    struct Restore {
        ~Restore() { png_detail::useEncoderLoops(png_detail::EncoderLoops::Avx2); }
    } restore;
    for (const auto loops : {png_detail::EncoderLoops::Baseline, png_detail::bestEncoderLoops()}) {
        SCOPED_TRACE(loops == png_detail::EncoderLoops::Baseline ? "baseline" : "AVX2");
        png_detail::useEncoderLoops(loops);
        // Every (left, above, upper-left) triple: with m bytes a pixel, byte m + j of a 2m-byte row
        // has cur[j] on its left, prev[m + j] above and prev[j] above left.
        constexpr std::size_t m = 65536;
        std::vector<std::uint8_t> cur(2 * m), prev(2 * m), out(2 * m);
        for (std::size_t j = 0; j < m; ++j) {
            cur[j] = static_cast<std::uint8_t>(j);          // a
            prev[j] = static_cast<std::uint8_t>(j >> 8);    // c
            cur[m + j] = static_cast<std::uint8_t>(j * 7);  // the byte filtered
        }
        for (int b = 0; b < 256; ++b) {
            std::fill(prev.begin() + m, prev.end(), static_cast<std::uint8_t>(b));
            png_detail::paethRow(cur.data(), prev.data(), 2 * m, m, out.data());
            for (std::size_t j = 0; j < m; ++j) {
                ASSERT_EQ(out[j], static_cast<std::uint8_t>(cur[j] - prev[j])) << j;
                ASSERT_EQ(out[m + j], static_cast<std::uint8_t>(cur[m + j] -
                                                                paethPredictor(cur[j], b, prev[j])))
                    << "a " << int{cur[j]} << ", b " << b << ", c " << int{prev[j]};
            }
        }

        // Rows of every length around the 16 or 32 bytes done at once, pixels of 1 to 8 bytes,
        // a first row (zeros above), the row shorter than a pixel.
        std::mt19937 rng(12);
        for (std::size_t bpp = 1; bpp <= 8; ++bpp)
            for (std::size_t n = 1; n <= 70; ++n) {
                SCOPED_TRACE(std::to_string(bpp) + " bytes a pixel, " + std::to_string(n) +
                             " bytes");
                std::vector<std::uint8_t> row(n), above(n), got(n + 1, 0xA5);
                for (std::size_t i = 0; i < n; ++i) {
                    row[i] = static_cast<std::uint8_t>(rng());
                    above[i] = n % 3 ? static_cast<std::uint8_t>(rng()) : 0;
                }
                png_detail::paethRow(row.data(), above.data(), n, bpp, got.data());
                for (std::size_t i = 0; i < n; ++i) {
                    const int a = i >= bpp ? row[i - bpp] : 0, c = i >= bpp ? above[i - bpp] : 0;
                    ASSERT_EQ(got[i],
                              static_cast<std::uint8_t>(row[i] - paethPredictor(a, above[i], c)))
                        << "byte " << i;
                }
                EXPECT_EQ(got[n], 0xA5);  // nothing written past the row
            }
    }
}

// ---- Recognising files ----

TEST(SniffFormat, RecognisesEachFormatByContent)
{
    const auto png = makePng(0, 8, false).bytes();
    const std::uint32_t word = 0x123456;
    const auto tga = encodeTga24(&word, 1, 1);
    const std::vector<std::uint8_t> bmp = {'B', 'M', 0, 0, 0, 0, 0, 0, 0,
                                           0,   0,   0, 0, 0, 0, 0, 0, 0};
    const std::string text = "hello, this is not an image at all";
    EXPECT_EQ(sniffFormat(png, png.size()), ImageFormat::Png);
    EXPECT_EQ(sniffFormat(bmp, 1000), ImageFormat::Bmp);
    EXPECT_EQ(sniffFormat(tga, tga.size()), ImageFormat::Tga);
    EXPECT_EQ(
        sniffFormat({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, text.size()),
        ImageFormat::Unknown);
    EXPECT_EQ(sniffFormat(cut(tga, 17), 17), ImageFormat::Unknown);
    EXPECT_EQ(sniffFormat({}, 0), ImageFormat::Unknown);
    // A TGA header whose image ID runs past the file, or with a type we do not know.
    std::vector<std::uint8_t> longId = tga;
    longId[0] = 200;
    EXPECT_EQ(sniffFormat(longId, longId.size()), ImageFormat::Unknown);
    std::vector<std::uint8_t> type4 = tga;
    type4[2] = 4;
    EXPECT_EQ(sniffFormat(type4, type4.size()), ImageFormat::Unknown);

    test_support::TempDir dir;
    test_support::writeBytes(dir.file("no-extension"), png);
    EXPECT_EQ(sniffFile(dir.file("no-extension")), ImageFormat::Png);
    EXPECT_THROW(sniffFile(dir.file("missing")), EFOpenError);
}

// The encoder fed a row at a time gives the whole-image encoder's file, band by band: images of
// one, two and three bands (about 1 MiB of filtered rows each), both depths and compressions.
TEST(PngRowWriter, GivesTheWholeImageEncodersFileBandByBand)
{
    const struct {
        int width, height, depth;
        PngCompression compression;
        std::size_t bands;
    } cases[] = {
        {5, 3, 8, PngCompression::Fast, 1},      {1100, 1000, 8, PngCompression::Fast, 3},
        {700, 600, 16, PngCompression::Fast, 2}, {700, 1000, 8, PngCompression::Small, 2},
        {3, 7, 16, PngCompression::Small, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " depth " +
                     std::to_string(c.depth));
        std::mt19937 rng(static_cast<unsigned>(c.width));
        const std::size_t n = static_cast<std::size_t>(c.width) * c.height;
        std::vector<std::uint32_t> words(n);
        std::vector<std::uint16_t> rgb16(3 * n);
        // Smooth with some noise, so that runs and literals both occur.
        for (std::size_t i = 0; i < n; ++i) {
            words[i] = ((i / 97) & 0xFFu) << 16 | (rng() & 0x0303u) | 0x8000u;
            for (int k = 0; k < 3; ++k)
                rgb16[3 * i + k] = static_cast<std::uint16_t>(i * (k + 1) + (rng() & 7));
        }
        const std::vector<std::uint8_t> want =
            c.depth == 8 ? encodePng8(words.data(), c.width, c.height, 2, c.compression)
                         : encodePng16(rgb16.data(), c.width, c.height, 2, c.compression);
        PngRowWriter writer(c.width, c.height, c.depth, c.compression);
        std::vector<std::uint8_t> got;
        std::size_t chunksGiven = 0;
        for (int y = 0; y < c.height; ++y) {
            const auto at = static_cast<std::size_t>(y) * c.width;
            const ByteBlocks blocks =
                c.depth == 8 ? writer.add(words.data() + at) : writer.add(rgb16.data() + 3 * at);
            // Bytes come out exactly when a band ends.
            EXPECT_EQ(!blocks.empty(),
                      y + 1 == static_cast<int>(c.height * (chunksGiven + 1) / c.bands))
                << "row " << y;
            chunksGiven += blocks.empty() ? 0 : 1;
            for (const auto& b : blocks)
                got.insert(got.end(), b.begin(), b.end());
        }
        EXPECT_EQ(chunksGiven, c.bands);
        EXPECT_EQ(got, want);
        EXPECT_THROW(writer.add(words.data()), std::logic_error);
    }
    PngRowWriter eight(2, 2, 8, PngCompression::Fast);
    const std::uint16_t values[6] = {};
    EXPECT_THROW(eight.add(values), std::logic_error);
    EXPECT_THROW(PngRowWriter(2, 2, 12, PngCompression::Fast), std::invalid_argument);
}

}  // namespace
}  // namespace orvane
