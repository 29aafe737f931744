// Conversions a band of rows at a time: the files they write against the whole-image path's, for
// every input that streams, every output, both edge modes and bands of every small height.
#include "stream.h"
#include "bitmap.h"
#include "bmp.h"
#include "file_writer.h"
#include "formats.h"
#include "heightfield.h"
#include "image.h"
#include "raw.h"

#include "scratch_files.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <cstring>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace orvane::cli {
namespace {

using test_support::readBytes;
using test_support::TempDir;
using test_support::writeBytes;

void put16(std::vector<std::uint8_t>& v, std::size_t at, std::uint32_t x)
{
    v[at] = static_cast<std::uint8_t>(x);
    v[at + 1] = static_cast<std::uint8_t>(x >> 8);
}

void put32(std::vector<std::uint8_t>& v, std::size_t at, std::uint32_t x)
{
    put16(v, at, x & 0xFFFFu);
    put16(v, at + 2, x >> 16);
}

// A 24-bit BMP of the words 0x00RRGGBB, rows padded to 4 bytes, bottom first or (with a negative
// height) top first.
std::vector<std::uint8_t> bmp24(const std::vector<std::uint32_t>& words, int w, int h, bool topDown)
{
    const std::size_t stride = (static_cast<std::size_t>(w) * 3 + 3) / 4 * 4;
    std::vector<std::uint8_t> file(54 + stride * static_cast<std::size_t>(h), 0);
    file[0] = 'B';
    file[1] = 'M';
    put32(file, 2, static_cast<std::uint32_t>(file.size()));
    put32(file, 10, 54);
    put32(file, 14, 40);
    put32(file, 18, static_cast<std::uint32_t>(w));
    put32(file, 22, static_cast<std::uint32_t>(topDown ? -h : h));
    put16(file, 26, 1);
    put16(file, 28, 24);
    for (int y = 0; y < h; ++y) {
        const int stored = topDown ? y : h - 1 - y;
        std::uint8_t* p = file.data() + 54 + stride * static_cast<std::size_t>(stored);
        for (int x = 0; x < w; ++x, p += 3) {
            const std::uint32_t v = words[static_cast<std::size_t>(y) * w + x];
            p[0] = static_cast<std::uint8_t>(v);
            p[1] = static_cast<std::uint8_t>(v >> 8);
            p[2] = static_cast<std::uint8_t>(v >> 16);
        }
    }
    return file;
}

enum class Input { Raw16, Raw16BigEndianFlipped, Bmp24BottomUp, Bmp24TopDown, Bmp32 };

const char* nameOf(Input input)
{
    switch (input) {
        case Input::Raw16:
            return "RAW";
        case Input::Raw16BigEndianFlipped:
            return "RAW big-endian flipped";
        case Input::Bmp24BottomUp:
            return "BMP 24-bit bottom-up";
        case Input::Bmp24TopDown:
            return "BMP 24-bit top-down";
        case Input::Bmp32:
            return "BMP 32-bit";
    }
    return "?";
}

// A heightmap file of random samples, and the heights the whole-image path takes from it.
struct Heightmap {
    std::string path;
    std::vector<std::uint16_t> heights;
    int depth = 8;
    RawOptions raw;
};

Heightmap makeHeightmap(const TempDir& dir, Input input, int w, int h, Channel channel,
                        unsigned seed)
{
    std::mt19937 rng(seed);
    Heightmap m;
    const std::size_t n = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
    m.heights.resize(n);
    if (input == Input::Raw16 || input == Input::Raw16BigEndianFlipped) {
        const bool flipped = input == Input::Raw16BigEndianFlipped;
        m.depth = 16;
        m.path = dir.file("height.r16");
        m.raw.size = std::pair<std::int64_t, std::int64_t>{w, h};
        m.raw.bigEndian = m.raw.flipRows = flipped;
        std::vector<std::uint8_t> bytes(2 * n);
        for (std::size_t i = 0; i < n; ++i)
            m.heights[i] = static_cast<std::uint16_t>(rng());
        for (int y = 0; y < h; ++y) {
            const int stored = flipped ? h - 1 - y : y;
            for (int x = 0; x < w; ++x) {
                const std::uint16_t v = m.heights[static_cast<std::size_t>(y) * w + x];
                const std::size_t at = 2 * (static_cast<std::size_t>(stored) * w + x);
                bytes[at + (flipped ? 1 : 0)] = static_cast<std::uint8_t>(v);
                bytes[at + (flipped ? 0 : 1)] = static_cast<std::uint8_t>(v >> 8);
            }
        }
        writeBytes(m.path, bytes);
        return m;
    }
    std::vector<std::uint32_t> words(n);
    for (auto& v : words)
        v = rng() & 0xFFFFFFu;
    const int shift = channel == Channel::Red ? 16 : channel == Channel::Green ? 8 : 0;
    for (std::size_t i = 0; i < n; ++i)
        m.heights[i] = static_cast<std::uint16_t>((words[i] >> shift) & 0xFFu);
    m.path = dir.file("height.bmp");
    if (input == Input::Bmp32) {
        TBitmap bitmap;
        bitmap.resizeUninitialized(w, h);
        std::memcpy(bitmap.words(), words.data(), n * 4);
        writeBytes(m.path, encodeBmp(bitmap));
    } else {
        writeBytes(m.path, bmp24(words, w, h, input == Input::Bmp24TopDown));
    }
    return m;
}

std::unique_ptr<HeightBands> bandsOf(const Heightmap& m, Input input, Channel channel)
{
    if (input == Input::Raw16 || input == Input::Raw16BigEndianFlipped)
        return rawBands(m.path, m.raw);
    return bmpBands(m.path, channel);
}

// The file the whole-image path writes for these heights.
std::vector<std::uint8_t> wholeImageFile(const Heightmap& m, int w, int h,
                                         const NormalMapOptions& filter, OutputFormat format,
                                         int depth)
{
    const HeightField field{m.heights.data(), w, h, m.depth};
    if (format == OutputFormat::Png) {
        std::vector<std::uint8_t> bytes;
        for (const auto& block : encodeNormalMapPng(field, filter, depth, 1))
            bytes.insert(bytes.end(), block.begin(), block.end());
        return bytes;
    }
    TBitmap map;
    map.resizeUninitialized(w, h);
    normalMap8(field, filter, map.words(), 1);
    if (format == OutputFormat::Bmp)
        return encodeBmp(map);
    return encodeTga24(map.words(), w, h);
}

struct Case {
    Input input;
    OutputFormat format;
    int depth;
};

TEST(StreamedConversion, EqualsTheWholeImagePathForEveryPairEdgeModeAndBandHeight)
{
    const Case cases[] = {
        {Input::Raw16, OutputFormat::Png, 8},
        {Input::Raw16, OutputFormat::Png, 16},
        {Input::Raw16, OutputFormat::Bmp, 8},
        {Input::Raw16, OutputFormat::Tga, 8},
        {Input::Raw16BigEndianFlipped, OutputFormat::Png, 8},
        {Input::Raw16BigEndianFlipped, OutputFormat::Bmp, 8},
        {Input::Bmp24BottomUp, OutputFormat::Png, 8},
        {Input::Bmp24BottomUp, OutputFormat::Png, 16},
        {Input::Bmp24BottomUp, OutputFormat::Bmp, 8},
        {Input::Bmp24BottomUp, OutputFormat::Tga, 8},
        {Input::Bmp24TopDown, OutputFormat::Png, 8},
        {Input::Bmp24TopDown, OutputFormat::Bmp, 8},
        {Input::Bmp24TopDown, OutputFormat::Tga, 8},
        {Input::Bmp32, OutputFormat::Png, 8},
        {Input::Bmp32, OutputFormat::Bmp, 8},
        {Input::Bmp32, OutputFormat::Tga, 8},
    };
    // Odd sizes, a single row and a single column; the band heights include 1, 2, 3, the
    // image's height exactly and one past it.
    const std::pair<int, int> sizes[] = {{1, 1}, {7, 5}, {5, 1}, {1, 6}, {9, 13}};
    const TempDir dir;
    unsigned seed = 1;
    for (const Case& c : cases) {
        for (const auto& [w, h] : sizes) {
            for (const Edges edges : {Edges::Wrap, Edges::Clamp}) {
                for (const Kernel kernel : {Kernel::Sobel, Kernel::Sobel5}) {
                    const Channel channel = seed % 3 == 0   ? Channel::Green
                                            : seed % 3 == 1 ? Channel::Blue
                                                            : Channel::Red;
                    const Heightmap m = makeHeightmap(dir, c.input, w, h, channel, seed++);
                    NormalMapOptions filter;
                    filter.edges = edges;
                    filter.kernel = kernel;
                    filter.invert = seed % 2 == 0;
                    const std::vector<std::uint8_t> want =
                        wholeImageFile(m, w, h, filter, c.format, c.depth);
                    for (const int band : {1, 2, 3, h, h + 1}) {
                        SCOPED_TRACE(std::string(nameOf(c.input)) + " " + std::to_string(w) + "x" +
                                     std::to_string(h) + " to " +
                                     std::string(extensionOf(c.format)) + " depth " +
                                     std::to_string(c.depth) +
                                     (edges == Edges::Wrap ? " wrap" : " clamp") +
                                     (kernel == Kernel::Sobel ? " sobel" : " sobel5") + " band " +
                                     std::to_string(band));
                        const auto bands = bandsOf(m, c.input, channel);
                        ASSERT_NE(bands, nullptr);
                        const std::string out = dir.file("map");
                        streamNormalMap(*bands, filter, c.format, c.depth, PngCompression::Fast,
                                        out, 2, band);
                        ASSERT_EQ(readBytes(out), want);
                    }
                }
            }
        }
    }
}

// Strengths the single-precision step cannot take go through the long double path, which reads
// the rows around each pixel again and again.
TEST(StreamedConversion, LongDoubleStrengthsAndOtherKernelsToo)
{
    const TempDir dir;
    unsigned seed = 100;
    for (const long double strength : {1.0L, 0x1p50L, 0.3L}) {
        for (const Kernel kernel : {Kernel::Scharr, Kernel::Prewitt, Kernel::Central}) {
            const Heightmap m = makeHeightmap(dir, Input::Raw16, 6, 7, Channel::Red, seed++);
            NormalMapOptions filter;
            filter.strength = strength;
            filter.kernel = kernel;
            filter.directx = true;
            for (const OutputFormat format : {OutputFormat::Png, OutputFormat::Bmp}) {
                SCOPED_TRACE(std::to_string(static_cast<double>(strength)) + " " +
                             std::string(extensionOf(format)));
                const auto bands = rawBands(m.path, m.raw);
                const std::string out = dir.file("map");
                streamNormalMap(*bands, filter, format, 8, PngCompression::Fast, out, 1, 2);
                EXPECT_EQ(readBytes(out), wholeImageFile(m, 6, 7, filter, format, 8));
            }
        }
    }
}

// A PNG large enough for several of the encoder's bands (about 1 MiB of filtered rows each),
// with bands of the stream that do not line up with them; the small compression too.
TEST(StreamedConversion, PngOfSeveralEncoderBands)
{
    const TempDir dir;
    const int w = 600;
    const int h = 700;
    const Heightmap m = makeHeightmap(dir, Input::Raw16, w, h, Channel::Red, 7);
    for (const int depth : {8, 16}) {
        for (const PngCompression compression : {PngCompression::Fast, PngCompression::Small}) {
            if (compression == PngCompression::Small && depth == 16)
                continue;  // the small compression is slow, and one depth shows its bands
            NormalMapOptions filter;
            const HeightField field{m.heights.data(), w, h, 16};
            std::vector<std::uint8_t> want;
            for (const auto& block : encodeNormalMapPng(field, filter, depth, 2, compression))
                want.insert(want.end(), block.begin(), block.end());
            const auto bands = rawBands(m.path, m.raw);
            const std::string out = dir.file("map.png");
            streamNormalMap(*bands, filter, OutputFormat::Png, depth, compression, out, 2, 37);
            EXPECT_EQ(readBytes(out), want) << "depth " << depth;
        }
    }
}

// A RAW heightmap wider than the bitmap limits (65535 a side) converts into a PNG, a band at a
// time, and is refused for a BMP as before.
TEST(StreamedConversion, RawBeyondTheBitmapLimitsIntoAPng)
{
    const TempDir dir;
    const int w = 65536;
    const int h = 3;
    const Heightmap m = [&] {
        Heightmap made;
        made.path = dir.file("wide.r16");
        made.depth = 16;
        std::mt19937 rng(9);
        made.heights.resize(static_cast<std::size_t>(w) * h);
        std::vector<std::uint8_t> bytes;
        for (auto& v : made.heights) {
            v = static_cast<std::uint16_t>(rng());
            bytes.push_back(static_cast<std::uint8_t>(v));
            bytes.push_back(static_cast<std::uint8_t>(v >> 8));
        }
        writeBytes(made.path, bytes);
        return made;
    }();
    ASSERT_FALSE(TBitmap::sizeAllowed(w, h));
    // The map's rows from the filter over the heights in memory, encoded a row at a time.
    std::vector<std::uint32_t> map(static_cast<std::size_t>(w) * h);
    normalMap8({m.heights.data(), w, h, 16}, {}, map.data(), 1);
    PngRowWriter writer(w, h, 8, PngCompression::Fast);
    std::vector<std::uint8_t> want;
    for (int y = 0; y < h; ++y)
        for (const auto& block : writer.add(map.data() + static_cast<std::size_t>(y) * w))
            want.insert(want.end(), block.begin(), block.end());

    ConversionOptions options;
    options.raw.size = std::pair<std::int64_t, std::int64_t>{w, h};
    EXPECT_EQ(convertImage(m.path, dir.file("map.png"), OutputFormat::Png, options, 2),
              std::nullopt);
    EXPECT_EQ(readBytes(dir.file("map.png")), want);
    const auto refused = convertImage(m.path, dir.file("map.bmp"), OutputFormat::Bmp, options, 2);
    ASSERT_TRUE(refused.has_value());
    EXPECT_NE(refused->find("beyond the limits"), std::string::npos) << *refused;
    EXPECT_FALSE(std::filesystem::exists(dir.file("map.bmp")));
}

// Heights whose reading fails at row `failAt`.
class FailingBands final : public HeightBands {
public:
    FailingBands(int w, int h, int failAt) : w_(w), h_(h), failAt_(failAt) {}
    int width() const override { return w_; }
    int height() const override { return h_; }
    int depth() const override { return 8; }
    void read(int y, int n, std::uint16_t* out) override
    {
        if (y + n > failAt_ && y <= failAt_)
            throw std::runtime_error("the heights ended at row " + std::to_string(failAt_));
        for (int i = 0; i < n * w_; ++i)
            out[i] = static_cast<std::uint16_t>((y * 7 + i) & 0xFF);
    }

private:
    int w_;
    int h_;
    int failAt_;
};

// A failure after part of the file was written leaves no new file, and an existing one as it was.
TEST(StreamedConversion, FailureMidwayLeavesNoPartialFile)
{
    const TempDir dir;
    for (const OutputFormat format : {OutputFormat::Png, OutputFormat::Bmp, OutputFormat::Tga}) {
        // 1000 rows of 800 pixels: the PNG's first encoder band (of two) is written before row
        // 800 is read.
        for (const bool existing : {false, true}) {
            SCOPED_TRACE(std::string(extensionOf(format)) + (existing ? " over a file" : ""));
            const std::string out = dir.file("map");
            if (existing)
                test_support::writeText(out, "old content");
            else
                std::filesystem::remove(out);
            FailingBands bands(800, 1000, 800);
            // The rows are made bottom first for BMP and TGA: fail near the top there.
            FailingBands bottomFirst(800, 1000, 100);
            HeightBands& heights =
                format == OutputFormat::Png ? static_cast<HeightBands&>(bands) : bottomFirst;
            EXPECT_THROW(streamNormalMap(heights, {}, format, 8, PngCompression::Fast, out, 1, 16),
                         std::runtime_error);
            if (existing)
                EXPECT_EQ(readBytes(out), std::vector<std::uint8_t>({'o', 'l', 'd', ' ', 'c', 'o',
                                                                     'n', 't', 'e', 'n', 't'}));
            else
                EXPECT_FALSE(std::filesystem::exists(out));
            EXPECT_EQ(dir.names().size(), existing ? 1u : 0u) << "a hidden file was left";
        }
    }
}

// Proof that the failure above happens after bytes went out: a stream that counts what the
// writer took before the heights failed.
TEST(StreamedConversion, TheFailingStreamHadWrittenPartOfTheFile)
{
    const TempDir dir;
    FailingBands bands(800, 1000, 800);
    // Into a pipe, whatever was made before the failure arrives.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::vector<std::uint8_t> got;
    std::thread reader([&] {
        std::uint8_t buf[65536];
        for (;;) {
            const ssize_t n = ::read(fds[0], buf, sizeof buf);
            if (n <= 0)
                break;
            got.insert(got.end(), buf, buf + n);
        }
    });
    const std::string path = "/dev/fd/" + std::to_string(fds[1]);
    EXPECT_THROW(
        streamNormalMap(bands, {}, OutputFormat::Png, 8, PngCompression::Fast, path, 1, 16),
        std::runtime_error);
    ::close(fds[1]);
    reader.join();
    ::close(fds[0]);
    EXPECT_GT(got.size(), 8u + 25u) << "nothing but the header had been written";
}

// Files that cannot be read in bands say so, and the whole-image path takes them.
TEST(StreamedConversion, WhatCannotStream)
{
    const TempDir dir;
    writeBytes(dir.file("float.r32"), std::vector<std::uint8_t>(16, 0));
    EXPECT_EQ(rawBands(dir.file("float.r32"), {}), nullptr);
    // RLE8: a 2 x 1 image, one run of two pixels of index 0, end of bitmap.
    std::vector<std::uint8_t> rle(54 + 8 + 4, 0);
    rle[0] = 'B';
    rle[1] = 'M';
    put32(rle, 2, static_cast<std::uint32_t>(rle.size()));
    put32(rle, 10, 54 + 8);
    put32(rle, 14, 40);
    put32(rle, 18, 2);
    put32(rle, 22, 1);
    put16(rle, 26, 1);
    put16(rle, 28, 8);
    put32(rle, 30, 1);  // RLE8
    put32(rle, 34, 4);
    put32(rle, 46, 2);  // two colours
    const std::uint8_t stream[4] = {2, 0, 0, 1};
    std::memcpy(rle.data() + 62, stream, 4);
    writeBytes(dir.file("rle.bmp"), rle);
    EXPECT_NE(readBmp(dir.file("rle.bmp")).Width(), 0);
    EXPECT_EQ(bmpBands(dir.file("rle.bmp"), Channel::Red), nullptr);
    EXPECT_EQ(bmpBands(dir.file("rle.bmp"), Channel::Alpha), nullptr);
    EXPECT_FALSE(streamsOut(OutputFormat::Dds));
}

}  // namespace
}  // namespace orvane::cli
