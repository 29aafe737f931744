// PNG heightmaps converted a band of rows at a time: the PNG map against the one made from the
// whole decoded image, for every colour type, depth, channel, edge mode, kernel and band height,
// however the image data is cut into IDAT chunks; and damaged files refused the same way, with
// nothing written.
#include "formats.h"
#include "heightfield.h"
#include "image.h"
#include "raw.h"
#include "stream.h"

#include "scratch_files.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace orvane::cli {
namespace {

using test_support::readBytes;
using test_support::TempDir;
using test_support::writeBytes;

using Bytes = std::vector<std::uint8_t>;

void putBe32(Bytes& v, std::uint32_t x)
{
    for (int s = 24; s >= 0; s -= 8)
        v.push_back(static_cast<std::uint8_t>(x >> s));
}

Bytes chunk(const char* type, const Bytes& data)
{
    Bytes c;
    putBe32(c, static_cast<std::uint32_t>(data.size()));
    c.insert(c.end(), type, type + 4);
    c.insert(c.end(), data.begin(), data.end());
    const uLong crc = crc32(crc32(0, nullptr, 0), c.data() + 4, static_cast<uInt>(data.size() + 4));
    putBe32(c, static_cast<std::uint32_t>(crc));
    return c;
}

// The samples the command line keeps for `channel`.
PngChannelChoice keepFor(Channel channel)
{
    return [channel](int channels) { return sampleIndex(channel, channels); };
}

Bytes zlibOf(const Bytes& raw)
{
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    Bytes z(size);
    if (compress2(z.data(), &size, raw.data(), static_cast<uLong>(raw.size()), 6) != Z_OK)
        throw std::runtime_error("compress2");
    z.resize(size);
    return z;
}

// A non-interlaced PNG's parts: its header's facts, the filtered rows (each with its filter
// byte), the chunks before the image data, how its zlib stream is cut into IDAT chunks.
struct Png {
    int width = 1, height = 1, depth = 8, colorType = 0;
    Bytes filtered;
    std::vector<Bytes> before;  // PLTE, tRNS...
    // The IDAT chunks' sizes in turn, the last one taking the rest; empty: one chunk.
    std::vector<std::size_t> cuts;

    int samples() const { return colorType == 2 ? 3 : colorType == 4 ? 2 : colorType == 6 ? 4 : 1; }
    std::size_t rowBytes() const
    {
        return (static_cast<std::size_t>(width) * samples() * depth + 7) / 8;
    }
    Bytes ihdr() const
    {
        Bytes d;
        putBe32(d, static_cast<std::uint32_t>(width));
        putBe32(d, static_cast<std::uint32_t>(height));
        d.insert(d.end(),
                 {static_cast<std::uint8_t>(depth), static_cast<std::uint8_t>(colorType), 0, 0, 0});
        return d;
    }
    Bytes file(const Bytes& zlib) const
    {
        Bytes f = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
        auto add = [&](const Bytes& c) { f.insert(f.end(), c.begin(), c.end()); };
        add(chunk("IHDR", ihdr()));
        for (const Bytes& c : before)
            add(c);
        std::size_t at = 0;
        for (const std::size_t n : cuts) {
            const std::size_t take = std::min(n, zlib.size() - at);
            add(chunk("IDAT", Bytes(zlib.begin() + static_cast<long>(at),
                                    zlib.begin() + static_cast<long>(at + take))));
            at += take;
        }
        add(chunk("IDAT", Bytes(zlib.begin() + static_cast<long>(at), zlib.end())));
        add(chunk("IEND", {}));
        return f;
    }
    Bytes file() const { return file(zlibOf(filtered)); }
};

// Random rows with random filter types; a palette image gets a full palette, so that every
// index is in it.
Png randomPng(int w, int h, int depth, int colorType, unsigned seed, bool trns = false)
{
    std::mt19937 rng(seed);
    Png p;
    p.width = w;
    p.height = h;
    p.depth = depth;
    p.colorType = colorType;
    for (int y = 0; y < h; ++y) {
        p.filtered.push_back(static_cast<std::uint8_t>(rng() % 5));
        for (std::size_t i = 0; i < p.rowBytes(); ++i)
            p.filtered.push_back(static_cast<std::uint8_t>(rng()));
    }
    if (colorType == 3) {
        Bytes palette(3u << depth);
        for (auto& b : palette)
            b = static_cast<std::uint8_t>(rng());
        p.before.push_back(chunk("PLTE", palette));
        if (trns)
            p.before.push_back(chunk("tRNS", Bytes(1u << (depth - 1), 0x80)));
    }
    return p;
}

// The PNG map the whole-image path makes of the PNG file `path`, reading `channel`.
Bytes wholeImageMap(const std::string& path, Channel channel, const NormalMapOptions& filter,
                    int depth)
{
    const SampleImage image = readPng(path, {}, keepFor(channel));
    if (image.channels != 1)
        throw std::logic_error("several samples a pixel");
    const HeightField field{image.samples.data(), image.width, image.height, image.depth};
    Bytes bytes;
    for (const auto& block : encodeNormalMapPng(field, filter, depth, 1))
        bytes.insert(bytes.end(), block.begin(), block.end());
    return bytes;
}

// The PNG map streamed from the PNG file `path`, `band` rows at a time on `threads` threads.
Bytes streamedMap(const std::string& path, Channel channel, const NormalMapOptions& filter,
                  int depth, int band, const std::string& out, unsigned threads = 2)
{
    const auto bands = pngBands(path, keepFor(channel));
    if (!bands)
        throw std::logic_error("the PNG does not stream");
    streamNormalMap(*bands, filter, OutputFormat::Png, depth, PngCompression::Fast, out, threads,
                    band);
    return readBytes(out);
}

struct Kind {
    const char* name;
    int depth;
    int colorType;
    bool trns;
    Channel channel;
};

TEST(StreamedPng, EqualsTheWholeImagePathForEveryKindEdgeModeKernelAndBandHeight)
{
    const Kind kinds[] = {
        {"grey 8", 8, 0, false, Channel::Red},
        {"grey 16", 16, 0, false, Channel::Green},
        {"grey 1", 1, 0, false, Channel::Red},
        {"grey 4", 4, 0, false, Channel::Blue},
        {"grey+alpha 8", 8, 4, false, Channel::Red},
        {"grey+alpha 16", 16, 4, false, Channel::Blue},
        {"RGB 8 green", 8, 2, false, Channel::Green},
        {"RGB 16 blue", 16, 2, false, Channel::Blue},
        {"RGB 16 red", 16, 2, false, Channel::Red},
        {"RGBA 8 blue", 8, 6, false, Channel::Blue},
        {"RGBA 16 green", 16, 6, false, Channel::Green},
        {"palette 8", 8, 3, false, Channel::Green},
        {"palette 8 with tRNS", 8, 3, true, Channel::Blue},
        {"palette 2", 2, 3, false, Channel::Red},
    };
    // A single pixel, a single row, a single column, odd sizes.
    const std::pair<int, int> sizes[] = {{1, 1}, {5, 1}, {1, 6}, {7, 5}, {9, 13}};
    const TempDir dir;
    const std::string in = dir.file("height.png");
    unsigned seed = 1;
    for (const Kind& k : kinds) {
        for (const auto& [w, h] : sizes) {
            Png p = randomPng(w, h, k.depth, k.colorType, seed++, k.trns);
            const Bytes z = zlibOf(p.filtered);
            // One IDAT; chunks of one byte; empty chunks between chunks of three.
            const std::vector<std::vector<std::size_t>> cutsOf = {
                {}, std::vector<std::size_t>(z.size() - 1, 1), {0, 3, 0, 0, 3, 0, 3}};
            for (const Edges edges : {Edges::Wrap, Edges::Clamp}) {
                for (const Kernel kernel : {Kernel::Sobel, Kernel::Sobel5}) {
                    p.cuts = cutsOf[seed % cutsOf.size()];
                    writeBytes(in, p.file(z));
                    NormalMapOptions filter;
                    filter.edges = edges;
                    filter.kernel = kernel;
                    for (const int depth : {8, 16}) {
                        const Bytes want = wholeImageMap(in, k.channel, filter, depth);
                        for (const int band : {1, 2, 3, h, h + 1}) {
                            SCOPED_TRACE(
                                std::string(k.name) + " " + std::to_string(w) + "x" +
                                std::to_string(h) + " in " + std::to_string(p.cuts.size() + 1) +
                                " IDATs, " + (edges == Edges::Wrap ? "wrap" : "clamp") +
                                (kernel == Kernel::Sobel ? " sobel" : " sobel5") + " to " +
                                std::to_string(depth) + " bits, band " + std::to_string(band));
                            // Bands of 3 rows on 1, 2 and 5 threads: the same bytes.
                            for (const unsigned threads : {1u, 2u, 5u}) {
                                if (band != 3 && threads != 2)
                                    continue;
                                ASSERT_EQ(streamedMap(in, k.channel, filter, depth, band,
                                                      dir.file("map.png"), threads),
                                          want)
                                    << threads << " threads";
                            }
                        }
                    }
                    ++seed;
                }
            }
        }
    }
}

// The command line takes the streamed path for a PNG into a PNG, and writes what the whole
// image gives.
TEST(StreamedPng, ConvertImageWritesTheWholeImageMap)
{
    const TempDir dir;
    const std::string in = dir.file("height.png");
    Png p = randomPng(33, 21, 16, 0, 7);
    p.cuts = {10, 0, 1, 50};
    writeBytes(in, p.file());
    for (const Edges edges : {Edges::Wrap, Edges::Clamp}) {
        ConversionOptions options;
        options.filter.edges = edges;
        const std::string out = dir.file("map.png");
        ASSERT_EQ(convertImage(in, out, OutputFormat::Png, options, 2), std::nullopt);
        EXPECT_EQ(readBytes(out), wholeImageMap(in, Channel::Red, options.filter, 8));
    }
}

TEST(StreamedPng, InterlacedOrSeveralSamplesKeptDoNotStream)
{
    const TempDir dir;
    const std::string in = dir.file("height.png");
    Png p = randomPng(4, 4, 8, 0, 3);
    Bytes ihdr = p.ihdr();
    Bytes f = p.file();
    f[8 + 8 + 12] = 1;  // interlaced (the stream is not read: only the header)
    const std::uint32_t crc = static_cast<std::uint32_t>(crc32(0, f.data() + 12, 17));
    for (int i = 0; i < 4; ++i)
        f[29 + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
    writeBytes(in, f);
    EXPECT_EQ(pngBands(in, {}), nullptr);
    Png rgb = randomPng(4, 4, 8, 2, 4);
    writeBytes(in, rgb.file());
    EXPECT_EQ(pngBands(in, [](int) { return -1; }), nullptr);
    EXPECT_NE(pngBands(in, [](int) { return 1; }), nullptr);
}

// A deflate stream whose last bytes are all taken by the time the image is full, its end code
// still to be decoded from the bits held: zlib needs no more input for it (found by the fuzzer).
TEST(StreamedPng, TheEndCodeInBitsAlreadyReadEndsTheStream)
{
    const TempDir dir;
    const std::string in = dir.file("height.png");
    Png p;
    p.width = 12;
    p.height = 9;
    p.depth = 1;
    writeBytes(in, p.file({0x08, 0xD7, 0x63, 0x60, 0xC0, 0x09, 0x00, 0x00, 0x1B, 0x00, 0x01}));
    for (const Edges edges : {Edges::Wrap, Edges::Clamp}) {
        NormalMapOptions filter;
        filter.edges = edges;
        EXPECT_EQ(streamedMap(in, Channel::Red, filter, 8, 2, dir.file("map.png")),
                  wholeImageMap(in, Channel::Red, filter, 8));
    }
}

// Beyond the bitmap limits (which the whole decoder keeps to) a PNG streams as a RAW file of the
// same heights does.
TEST(StreamedPng, BeyondTheBitmapLimitsAsTheSameHeightsInARawFile)
{
    const TempDir dir;
    const int w = 70000, h = 2;
    Png p = randomPng(w, h, 16, 0, 5);
    const std::string png = dir.file("wide.png"), raw = dir.file("wide.r16");
    writeBytes(png, p.file());
    EXPECT_THROW((void)readPng(png), PngError);
    // Rows without a filter: the PNG's bytes are the samples, big-endian.
    Bytes heights;
    for (int y = 0; y < h; ++y) {
        const std::size_t row = static_cast<std::size_t>(y) * (p.rowBytes() + 1);
        p.filtered[row] = 0;
        for (std::size_t i = 0; i < p.rowBytes(); i += 2) {
            heights.push_back(p.filtered[row + 1 + i + 1]);  // little-endian
            heights.push_back(p.filtered[row + 1 + i]);
        }
    }
    writeBytes(png, p.file());
    writeBytes(raw, heights);
    RawOptions options;
    options.size = std::pair<std::int64_t, std::int64_t>{w, h};
    for (const Edges edges : {Edges::Wrap, Edges::Clamp}) {
        NormalMapOptions filter;
        filter.edges = edges;
        const auto bands = rawBands(raw, options);
        ASSERT_NE(bands, nullptr);
        streamNormalMap(*bands, filter, OutputFormat::Png, 8, PngCompression::Fast,
                        dir.file("raw-map.png"), 2, 1);
        EXPECT_EQ(streamedMap(png, Channel::Red, filter, 8, 1, dir.file("map.png")),
                  readBytes(dir.file("raw-map.png")));
    }
}

Bytes flipped(Bytes f, std::size_t at)
{
    f.at(at) ^= 0x01;
    return f;
}

std::size_t find(const Bytes& f, const char* type, std::size_t from = 0)
{
    for (std::size_t i = from; i + 4 <= f.size(); ++i)
        if (std::equal(type, type + 4, f.begin() + static_cast<long>(i)))
            return i - 4;  // the chunk's start
    throw std::logic_error(std::string("no chunk ") + type);
}

// Every damaged file is refused by the stream as the whole decoder refuses it: the same code,
// the same words, and no map left behind; a damaged zlib stream is found before a damaged row,
// even when the stream's damage comes last.
TEST(StreamedPng, DamagedFilesAreRefusedAsTheWholeDecoderRefusesThem)
{
    const Png grey = randomPng(12, 9, 16, 0, 11);
    const std::size_t stride = grey.rowBytes() + 1;
    const Bytes z = zlibOf(grey.filtered);
    Png cut = grey;  // four IDAT chunks, the last one with the zlib stream's end
    cut.cuts = {20, 20, 20};
    const Bytes good = cut.file(z);
    const std::size_t lastIdat = find(good, "IEND") - (z.size() - 60) - 12;
    auto withFiltered = [&](const std::function<void(Bytes&)>& change) {
        Bytes raw = grey.filtered;
        change(raw);
        return cut.file(zlibOf(raw));
    };
    auto withZlib = [&](const std::function<void(Bytes&)>& change) {
        Bytes zz = z;
        change(zz);
        return cut.file(zz);
    };
    Png palette = randomPng(8, 6, 4, 3, 12);
    palette.before = {chunk("PLTE", Bytes(3 * 9, 5))};  // 9 entries for 16 indices
    Png paletteLast = palette;
    for (std::size_t i = 0; i < paletteLast.filtered.size(); ++i)
        paletteLast.filtered[i] = i % (paletteLast.rowBytes() + 1) == 0 ? 0 : 0x11;
    paletteLast.filtered.back() = 0x1C;  // index 12 in the last pixel
    // A bad index in row 3, which the first pass of wrapped edges steps over, and a bad filter
    // type in row 9: the row 3's index is the error.
    Png paletteThenFilter = palette;
    paletteThenFilter.height = 12;
    paletteThenFilter.filtered.assign(12 * (paletteThenFilter.rowBytes() + 1), 0x11);
    for (std::size_t y = 0; y < 12; ++y)
        paletteThenFilter.filtered[y * (paletteThenFilter.rowBytes() + 1)] = y == 9 ? 5 : 0;
    paletteThenFilter.filtered[3 * (paletteThenFilter.rowBytes() + 1) + 2] = 0xC1;
    Bytes badAdlerAndFilter = grey.filtered;
    badAdlerAndFilter[0] = 9;
    const struct {
        const char* name;
        Bytes bytes;
    } cases[] = {
        {"bad CRC in IHDR", flipped(good, 29)},
        {"bad CRC in the last IDAT", flipped(good, find(good, "IEND") - 1)},
        {"data of the last IDAT changed", flipped(good, lastIdat + 10)},
        {"bad CRC in IEND", flipped(good, good.size() - 1)},
        {"cut in the last IDAT",
         Bytes(good.begin(), good.begin() + static_cast<long>(lastIdat + 9))},
        {"no IEND", Bytes(good.begin(), good.end() - 12)},
        {"IEND not empty",
         [&] {
             Bytes f(good.begin(), good.end() - 12);
             const Bytes c = chunk("IEND", {0});
             f.insert(f.end(), c.begin(), c.end());
             return f;
         }()},
        {"IDATs interrupted",
         [&] {
             Bytes f = good;
             const Bytes t = chunk("tEXt", {'a', 0, 'b'});
             f.insert(f.begin() + static_cast<long>(lastIdat), t.begin(), t.end());
             return f;
         }()},
        {"filter type 5 in the first row", withFiltered([](Bytes& r) { r[0] = 5; })},
        {"filter type 7 in the last row",
         withFiltered([&](Bytes& r) { r[r.size() - stride] = 7; })},
        {"filter type 9 in the first row and a bad Adler-32", withZlib([&](Bytes& zz) {
             zz = zlibOf(badAdlerAndFilter);
             zz.back() ^= 1;
         })},
        {"bad Adler-32", withZlib([](Bytes& zz) { zz.back() ^= 1; })},
        {"damaged deflate data near the end", withZlib([](Bytes& zz) {
             for (std::size_t i = zz.size() - 12; i < zz.size() - 4; ++i)
                 zz[i] = 0xFF;
         })},
        {"a preset dictionary in the zlib header", withZlib([](Bytes& zz) {
             zz[1] = static_cast<std::uint8_t>(zz[1] | 0x20);
             zz[1] = static_cast<std::uint8_t>(zz[1] - ((zz[0] * 256u + zz[1]) % 31));
         })},
        {"zlib header's method not deflate", withZlib([](Bytes& zz) { zz[0] = 0x79; })},
        {"zlib stream one row short",
         cut.file(zlibOf(
             Bytes(grey.filtered.begin(), grey.filtered.end() - static_cast<long>(stride))))},
        {"zlib stream one byte short",
         cut.file(zlibOf(Bytes(grey.filtered.begin(), grey.filtered.end() - 1)))},
        {"zlib stream one byte too long", withFiltered([](Bytes& r) { r.push_back(0); })},
        {"zlib stream without its Adler-32", withZlib([](Bytes& zz) { zz.resize(zz.size() - 4); })},
        // Its deflate data is cut, but holds more than the image before it ends: libdeflate,
        // reading zeros past it, finds the image's bytes overflowing first.
        {"zlib stream too long, cut before its end", cut.file([&] {
             Bytes raw = grey.filtered;
             raw.insert(raw.end(), 300, 0x5A);
             Bytes zz = zlibOf(raw);
             zz.resize(zz.size() - 7);
             return zz;
         }())},
        {"zlib stream of 5 bytes", withZlib([](Bytes& zz) { zz.resize(5); })},
        {"every IDAT empty", withZlib([](Bytes& zz) { zz.clear(); })},
        {"palette index past the palette", palette.file()},
        {"palette index past the palette in the last pixel", paletteLast.file()},
        {"palette index past the palette, then filter type 5", paletteThenFilter.file()},
    };
    const TempDir dir;
    const std::string in = dir.file("damaged.png");
    const std::string out = dir.file("map.png");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeBytes(in, c.bytes);
        PngErrorCode code{};
        std::string words;
        try {
            (void)readPng(in, {}, keepFor(Channel::Red));
            ADD_FAILURE() << "the whole decoder reads it";
            continue;
        } catch (const PngError& e) {
            code = e.code();
            words = e.what();
        }
        for (const Edges edges : {Edges::Wrap, Edges::Clamp}) {
            for (const int band : {1, 4, 100}) {
                std::filesystem::remove(out);
                NormalMapOptions filter;
                filter.edges = edges;
                try {
                    (void)streamedMap(in, Channel::Red, filter, 8, band, out);
                    ADD_FAILURE() << "the stream reads it";
                } catch (const PngError& e) {
                    EXPECT_EQ(e.code(), code);
                    EXPECT_EQ(std::string(e.what()), words);
                }
                EXPECT_FALSE(std::filesystem::exists(out));
            }
        }
    }
}

// Bytes after the zlib stream's Adler-32, within the last IDAT, are not read by either path.
TEST(StreamedPng, BytesAfterTheZlibStreamAreIgnoredByBoth)
{
    const TempDir dir;
    const std::string in = dir.file("height.png");
    Png p = randomPng(6, 5, 8, 0, 21);
    Bytes z = zlibOf(p.filtered);
    z.insert(z.end(), {1, 2, 3});
    p.cuts = {4};
    writeBytes(in, p.file(z));
    NormalMapOptions filter;
    EXPECT_EQ(streamedMap(in, Channel::Red, filter, 8, 2, dir.file("map.png")),
              wholeImageMap(in, Channel::Red, filter, 8));
}

}  // namespace
}  // namespace orvane::cli
