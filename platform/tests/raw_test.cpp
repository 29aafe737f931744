/*
 * Builds raw and PFM images in memory byte by byte, decodes them, and compares sizes, samples and
 * error texts with values worked out in the test. put16 and putFloat append one sample in a chosen
 * byte order, and the tests string such samples together into whole files. Refused input is
 * expected as EInvalidGraphic, whose file and detail are both checked. Raw data has no header, so
 * its size comes from the options or from a square guess, while PFM carries its own size. Only the
 * test of reading by extension touches the disk.
 */
#include "raw.h"
#include "errors.h"
#include "format_table.h"
#include "scratch_files.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

namespace orvane {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Appends the low 16 bits of v; the casts drop anything higher. For 4354 (0x1102) big order gives
// 11 02 and little order 02 11.
void put16(Bytes& b, unsigned v, bool big)
{
    b.push_back(static_cast<std::uint8_t>(big ? v >> 8 : v));
    b.push_back(static_cast<std::uint8_t>(big ? v : v >> 8));
}

void putFloat(Bytes& b, float f, bool big)
{
    std::uint32_t bits = 0;
    // Copying the bit pattern keeps every value exact, NaN included. The shifts below then work on
    // the number, so the bytes come out the same on a host of either byte order.
    std::memcpy(&bits, &f, 4);
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<std::uint8_t>(bits >> (8 * (big ? 3 - i : i))));
}

// Returns the detail of the EInvalidGraphic that f throws. The error must name "t.raw", so callers
// have to pass that name to the decoder; exceptions of other types go through to the test
// framework.
std::string messageOf(const std::function<void()>& f)
{
    try {
        f();
    } catch (const EInvalidGraphic& e) {
        EXPECT_EQ(e.file(), "t.raw");
        return e.detail();
    }
    // Reached only when f returned normally. The empty result makes a caller's search for a
    // non-empty text fail as well.
    ADD_FAILURE() << "no error";
    return {};
}

// 16-bit samples in either byte order, rows in either order, the size given or guessed.
TEST(Raw, SixteenBitSamples)
{
    struct Case {
        bool big;
        bool flip;
        bool sized;
        int w, h;
    };
    // Without a size only a square can be found: 18 bytes are 9 samples, so 3 x 3. The cases with
    // a given size have unequal sides, so that swapped width and height would show.
    const Case cases[] = {{false, false, false, 3, 3},
                          {true, false, false, 3, 3},
                          {false, true, true, 4, 2},
                          {true, true, true, 1, 5},
                          {false, false, true, 5, 1}};
    for (const Case& c : cases) {
        Bytes file;
        // Each sample has its own value, and the first, 255, already differs between byte orders.
        // The last of a 3 x 3 image is 4099 * 8 + 255 = 33047, above the signed 16-bit range, so a
        // sign extension would be noticed.
        for (int y = 0; y < c.h; ++y)
            for (int x = 0; x < c.w; ++x)
                put16(file, static_cast<unsigned>(4099 * (y * c.w + x) + 255), c.big);
        RawOptions o;
        o.bigEndian = c.big;
        o.flipRows = c.flip;
        if (c.sized)
            o.size = std::pair<std::int64_t, std::int64_t>{c.w, c.h};
        const SampleImage image = decodeRaw(file, "t.raw", 2, o);
        // The sizes are asserted, not just expected, because the loop below uses them to index the
        // samples.
        ASSERT_EQ(image.width, c.w);
        ASSERT_EQ(image.height, c.h);
        EXPECT_EQ(image.depth, 16);
        EXPECT_EQ(image.channels, 1);
        for (int y = 0; y < c.h; ++y)
            for (int x = 0; x < c.w; ++x) {
                // With flipped rows, image row 0 is the last one in the file. In the 4 x 2 case it
                // starts at file sample 4, which is 4099 * 4 + 255 = 16651.
                const int fileRow = c.flip ? c.h - 1 - y : y;
                EXPECT_EQ(image.samples[static_cast<std::size_t>(y * c.w + x)],
                          4099 * (fileRow * c.w + x) + 255)
                    << x << "," << y;
            }
    }
}

TEST(Raw, FloatSamples)
{
    // Four floats make 16 bytes, which the size guess turns into 2 x 2. The values cover a sign, a
    // magnitude far beyond integer samples, and NaN.
    const float values[] = {0.0f, -1.5f, 1e30f, std::numeric_limits<float>::quiet_NaN()};
    for (const bool big : {false, true}) {
        Bytes file;
        for (float v : values)
            putFloat(file, v, big);
        RawOptions o;
        o.bigEndian = big;
        const SampleImage image = decodeRaw(file, "t.raw", 4, o);
        ASSERT_EQ(image.width, 2);
        ASSERT_TRUE(image.floating);
        EXPECT_EQ(image.depth, 32);
        EXPECT_EQ(image.reals[0], 0.0f);
        EXPECT_EQ(image.reals[1], -1.5f);
        EXPECT_EQ(image.reals[2], 1e30f);
        // NaN compares unequal even to itself, so it needs isnan instead of EXPECT_EQ.
        EXPECT_TRUE(std::isnan(image.reals[3]));
    }
}

// Lengths that fit no size: the message names the length and the nearest squares.
TEST(Raw, SizeGuessing)
{
    struct Case {
        std::uint64_t length;
        int sampleBytes;
        std::string message;  // empty: n x n with n = side
        int side;
    };
    // The refused lengths lie one byte under and one sample over 1025 x 1025, so the two squares
    // named change from 1024 and 1025 to 1025 and 1026. Length 1 has no smaller square to offer,
    // hence a single suggestion. The last length is a perfect square refused for its size alone;
    // its ull suffix keeps the product from overflowing int.
    const Case cases[] = {
        {2 * 1025 * 1025, 2, "", 1025},
        {4 * 513 * 513, 4, "", 513},
        {2, 2, "", 1},
        {2 * 1025 * 1025 - 1, 2,
         "its length, 2101249 bytes, is no square image of 16-bit samples: the nearest are "
         "1024 x 1024 (2097152 bytes) and 1025 x 1025 (2101250 bytes); give the size with "
         "--size WxH",
         0},
        {2 * 1025 * 1025 + 2, 2, "1025 x 1025 (2101250 bytes) and 1026 x 1026", 0},
        {1, 2, "the nearest are 1 x 1 (2 bytes)", 0},
        {4 * 9 + 2, 4, "3 x 3 (36 bytes) and 4 x 4 (64 bytes)", 0},
        {0, 2, "the file is empty", 0},
        {2ull * 65536 * 65536, 2, "65536 x 65536 (8589934592 bytes), is beyond the limits", 0},
    };
    for (const Case& c : cases) {
        if (c.message.empty()) {
            EXPECT_EQ(rawImageSize(c.length, c.sampleBytes, {}, "t.raw"),
                      (std::pair<int, int>{c.side, c.side}));
            continue;
        }
        const std::string m =
            messageOf([&] { rawImageSize(c.length, c.sampleBytes, {}, "t.raw"); });
        EXPECT_NE(m.find(c.message), std::string::npos) << m;
    }
    // A size given must match the length exactly: one byte short or over is refused.
    RawOptions o;
    // 3 x 2 samples of 2 bytes take 12 bytes, so 11 and 13 are the closest wrong lengths on either
    // side.
    o.size = std::pair<std::int64_t, std::int64_t>{3, 2};
    EXPECT_EQ(rawImageSize(12, 2, o, "t.raw"), (std::pair<int, int>{3, 2}));
    for (const std::uint64_t length : {11u, 13u})
        EXPECT_NE(messageOf([&] {
                      rawImageSize(length, 2, o, "t.raw");
                  }).find("is not that of 3 x 2 16-bit samples (12 bytes)"),
                  std::string::npos);
}

// Read from a file: the same as from its bytes, the sample size from the extension.
TEST(Raw, ReadsFilesByExtension)
{
    test_support::TempDir dir;
    Bytes file;
    // The largest value, 60000, still fits 16 bits. The 32 bytes are 16 short samples, a 4 x 4
    // square, but only 8 floats, so the same content succeeds or fails by extension alone.
    for (unsigned v = 0; v < 16; ++v)
        put16(file, v * 4000, false);
    for (const char* name : {"a.r16", "a.RAW", "a.r32"}) {
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before readRaw opens it.
        std::ofstream(dir.file(name), std::ios::binary)
            .write(reinterpret_cast<const char*>(file.data()),
                   static_cast<std::streamsize>(file.size()));
        if (std::string(name) == "a.r32") {
            // 32 bytes: 8 floats, which make no square.
            try {
                readRaw(dir.file(name), {});
                ADD_FAILURE() << "no error";
            } catch (const EInvalidGraphic& e) {
                EXPECT_EQ(e.file(), dir.file(name));
                EXPECT_NE(e.detail().find("32 bytes, is no square image of 32-bit float samples"),
                          std::string::npos);
            }
        } else {
            const SampleImage image = readRaw(dir.file(name), {});
            EXPECT_EQ(image.width, 4);
            EXPECT_EQ(image.samples, decodeRaw(file, name, 2, {}).samples);
        }
    }
    // A file that cannot be opened is a different error type from one with bad content.
    EXPECT_THROW(readRaw(dir.file("none.r16"), {}), EFOpenError);
    EXPECT_EQ(formatByExtension("r32")->format, ImageFormat::Raw);
}

// The header is copied as it stands, so it must bring its own closing whitespace. The flag affects
// only the sample bytes; the caller has to match it with the sign of the scale.
Bytes pfm(const std::string& header, const std::vector<float>& values, bool big)
{
    Bytes b(header.begin(), header.end());
    for (float v : values)
        putFloat(b, v, big);
    return b;
}

// PFM: grey and colour, both byte orders, rows bottom first in the file.
TEST(Pfm, ReadsSamples)
{
    const std::vector<float> grey = {1, 2, 3, 4, 5, 6};  // file rows: {1,2,3} bottom, {4,5,6} top
    for (const bool big : {false, true}) {
        // A positive scale means big-endian samples and a negative one little-endian. The two
        // headers also differ in using newlines or spaces between fields.
        const SampleImage g =
            decodePfm(pfm(big ? "Pf\n3 2\n1.0\n" : "Pf 3 2 -1.0\n", grey, big), "t.pfm");
        EXPECT_EQ(g.channels, 1);
        EXPECT_EQ(g.reals, (std::vector<float>{4, 5, 6, 1, 2, 3}));
    }
    const std::vector<float> colour = {1, 2, 3, 4, 5, 6};
    // Each row is one pixel of three floats: the rows change places but the channels keep their
    // order. The scale of -0.5 leaves the values unmultiplied.
    const SampleImage c = decodePfm(pfm("PF\n1 2\n-0.5\n", colour, false), "t.pfm");
    EXPECT_EQ(c.channels, 3);
    EXPECT_EQ(c.reals, (std::vector<float>{4, 5, 6, 1, 2, 3}));
    EXPECT_TRUE(isPfm(pfm("Pf\n1 1\n-1\n", {0}, false), 16));
    // The header alone is enough here: no samples follow it.
    const auto facts = pfmHeaderFacts(pfm("PF\n7 9\n-1\n", {}, false), 10);
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->width, 7);
    EXPECT_EQ(facts->height, 9);
    EXPECT_EQ(facts->channels, 3);
}

// Damaged PFM files: each refused with what is wrong, naming the file.
TEST(Pfm, DamagedFiles)
{
    struct Case {
        Bytes bytes;
        std::string message;
    };
    const std::vector<float> four = {1, 2, 3, 4};
    Bytes exact = pfm("Pf\n2 2\n-1\n", four, false);
    Bytes short1(exact.begin(), exact.end() - 1);
    // A 2 x 2 grey image needs 4 floats, 16 bytes. A scale with no whitespace after it counts as
    // cut off, and a negative size is a syntax error, while zero and huge sizes parse and then
    // fail the limits.
    const Case cases[] = {
        {short1, "they take 16 bytes, it has 15"},
        {pfm("Pf\n2 2\n-1\n", {}, false), "they take 16 bytes, it has 0"},
        {pfm("P6\n2 2\n-1\n", four, false), "does not start with"},
        {pfm("Pf\n2 x\n-1\n", four, false), "are not whole numbers"},
        {pfm("Pf\n-2 2\n-1\n", four, false), "are not whole numbers"},
        {pfm("Pf\n2 2\n0\n", four, false), "its scale is not a number other than 0"},
        {pfm("Pf\n2 2\nabc\n", four, false), "its scale is not a number"},
        {pfm("Pf\n2 2\n-1", {}, false), "ends before its scale"},
        {pfm("Pf\n0 2\n-1\n", four, false), "is beyond the limits"},
        {pfm("Pf\n999999999 999999999\n-1\n", four, false), "is beyond the limits"},
        {Bytes{}, "does not start with"},
    };
    for (const Case& c : cases) {
        // messageOf cannot serve here, since it insists on the name "t.raw".
        try {
            decodePfm(c.bytes, "t.pfm");
            ADD_FAILURE() << c.message;
        } catch (const EInvalidGraphic& e) {
            EXPECT_EQ(e.file(), "t.pfm");
            EXPECT_NE(e.detail().find(c.message), std::string::npos) << e.detail();
        }
    }
    // Exactly the samples' length, and more after them, are read.
    EXPECT_EQ(decodePfm(exact, "t.pfm").reals.size(), 4u);
    // Trailing bytes are ignored, unlike in a raw file with a given size, which must match to the
    // byte.
    exact.push_back(0);
    EXPECT_EQ(decodePfm(exact, "t.pfm").reals.size(), 4u);
}

}  // namespace
}  // namespace orvane
