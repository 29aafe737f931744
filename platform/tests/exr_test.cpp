/*
 * Checks the EXR reader against files made by a separate Python script, and the EXR and TIFF
 * writers by decoding what they encode. The fixture runs the script once into a scratch folder,
 * which its tests share and only read from. Expected heights are not stored: floatHeight and
 * uintHeight compute them again from the pixel's position, so these formulas and the script's must
 * change together. The writer tests use no files: a callback supplies rows, and the encoded block
 * goes from memory straight to the decoder. Samples are compared exactly, without a tolerance.
 */
#include "exr.h"
#include "errors.h"
#include "format_table.h"
#include "scratch_files.h"
#include "tiff.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace orvane {
namespace {

using test_support::readBytes;
using test_support::TempDir;

// The files testsupport/exr_files.py writes with struct and zlib: an independent writer.
class ExrFiles : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        folder_ = new TempDir;
        // The single quotes keep a path with spaces in it one argument for the shell.
        const std::string command =
            std::string("python3 '") + ORVANE_EXR_FILES_PY + "' '" + folder_->path() + "'";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }
    static void TearDownTestSuite()
    {
        delete folder_;
        folder_ = nullptr;
    }
    static std::string file(const std::string& name) { return folder_->file(name); }

    // Owned by the suite: allocated before its first test and deleted after its last, so the
    // folder object does not live on until static destruction.
    static TempDir* folder_;
};

TempDir* ExrFiles::folder_ = nullptr;

// The heights the script writes (its `field`): quarters exact in half and float, or integers
// spread over 32 bits.
float floatHeight(int x, int y)
{
    // Ranges from -4.5 to 4.5 and differs when x and y are swapped: (1, 0) gives (7 - 18) * 0.25 =
    // -2.75, but (0, 1) gives (13 - 18) * 0.25 = -1.25.
    return static_cast<float>(((x * 7 + y * 13) % 37 - 18) * 0.25);
}

std::uint32_t uintHeight(int x, int y)
{
    // The products are taken in 64 bits and then reduced modulo 2^32. Pixel (4, 2) gives 4000012 +
    // 80000038 = 84000050, which a 32-bit float would round to 84000048, so a reader that passed
    // integers through float would fail.
    return static_cast<std::uint32_t>(
        (static_cast<std::uint64_t>(x) * 1000003u + static_cast<std::uint64_t>(y) * 40000019u) %
        4294967296u);
}

TEST_F(ExrFiles, ReadsEveryLayoutToTheStoredHeights)
{
    struct Case {
        const char* name;
        int width, height;
        bool isUint;
        // Opposite signs tell channels of one file apart: in yrgb.exr Y is negated and R is not,
        // so taking R for Y fails.
        float sign;  // the channel read holds the heights times this
        // Empty leaves the choice to the reader: Y, else R, else the only channel there is.
        const char* channel;
    };
    const Case cases[] = {
        {"half-none.exr", 5, 3, false, 1, ""},
        {"float-zip.exr", 5, 3, false, 1, ""},
        {"float-zips.exr", 5, 3, false, 1, ""},
        {"half-rle.exr", 5, 3, false, 1, ""},
        {"uint-none.exr", 5, 3, true, 1, ""},
        {"float-zip-16.exr", 3, 16, false, 1, ""},  // one whole block of 16 rows
        {"float-zip-17.exr", 3, 17, false, 1, ""},  // one row past it, window at (-4, 9)
        {"float-tiled.exr", 5, 3, false, 1, ""},    // tiles cut by the right and bottom edges
        {"half-tiled-zip.exr", 5, 3, false, 1, ""},
        {"rgb.exr", 5, 3, false, 1, ""},    // R when there is no Y
        {"yrgb.exr", 5, 3, false, -1, ""},  // Y before R
        {"z.exr", 5, 3, false, 1, ""},      // the only channel
        {"rgb.exr", 5, 3, false, -1, "G"},
        {"rgb.exr", 5, 3, false, 1, "B"},  // a half channel beside float ones
        {"uv.exr", 5, 3, false, -1, "V"},
        {"yrgb.exr", 5, 3, false, 1, "R"},
        // Offsets that the library finds wrong and rebuilds from the blocks themselves.
        {"bad-offset.exr", 5, 3, false, 1, ""},
        {"offset-in-header.exr", 5, 3, false, 1, ""},
        {"offset-other-row.exr", 5, 3, false, 1, ""},
    };
    for (const Case& c : cases) {
        // The channel is part of the trace because some files occur more than once in the table.
        SCOPED_TRACE(std::string(c.name) + " " + c.channel);
        const SampleImage image = readExr(file(c.name), c.channel);
        ASSERT_EQ(image.width, c.width);
        ASSERT_EQ(image.height, c.height);
        ASSERT_EQ(image.channels, 1);
        // Half channels are expected as 32-bit samples too, so the half files pass the same check.
        ASSERT_EQ(image.depth, 32);
        // This also settles which array holds the samples below: `reals` for floating channels,
        // `wide` for integer ones.
        ASSERT_EQ(image.floating, !c.isUint);
        for (int y = 0; y < c.height; ++y)
            for (int x = 0; x < c.width; ++x) {
                // Rows are packed without padding and count from the data window's corner, not
                // from the origin: the file whose window starts at (-4, 9) still has its first
                // pixel at index 0. In a 5 x 3 image, (4, 2) is index 14, the last.
                const std::size_t i = static_cast<std::size_t>(y) * c.width + x;
                if (c.isUint)
                    ASSERT_EQ(image.wide[i], uintHeight(x, y)) << x << "," << y;
                else
                    ASSERT_EQ(image.reals[i], c.sign * floatHeight(x, y)) << x << "," << y;
            }
    }
}

TEST_F(ExrFiles, DamagedFilesAreRefusedNamingTheFileAndTheFault)
{
    struct Case {
        const char* name;
        const char* channel;
        // A part of the message, not the whole of it.
        const char* says;
    };
    // Some messages hold facts of the files themselves: the 385 bytes are that file's own size, so
    // a change in how the script writes it changes the expected text. The last three files are
    // sound and are refused only for the channel asked for; uv.exr is read above when V is named.
    const Case cases[] = {
        {"cut-header.exr", "", "its header is cut"},
        {"attribute-too-long.exr", "", "an attribute in it does not end where its size says"},
        {"channels-unended.exr", "", "an attribute in it does not end where its size says"},
        {"name-too-long.exr", "", "an attribute in it does not end where its size says"},
        {"window-size-wrong.exr", "", "an attribute in it does not end where its size says"},
        {"parts-unended.exr", "", "OpenEXR cannot read it"},
        {"cut-offsets.exr", "", "OpenEXR cannot read it"},
        {"cut-block.exr", "", "OpenEXR cannot read it"},
        {"absurd-window.exr", "", "2147483647 x 2147483647, is empty or beyond the limits"},
        {"window-beyond-limits.exr", "", "60001 x 60001, is empty or beyond the limits"},
        {"window-beyond-file.exr", "", "16000 blocks, more than a file of 385 bytes holds"},
        {"window-inverted.exr", "", "-3 x 3, is empty"},
        {"window-taller.exr", "", "OpenEXR cannot read it"},
        {"many-channels.exr", "",
         "its channels' samples, 262140000 bytes, are more than a file of"},
        {"rgb.exr", "Z", "no channel \"Z\" (its channels: B, G, R)"},
        {"z.exr", "Y", "no channel \"Y\" (its channels: Z)"},
        {"uv.exr", "", "no channel Y or R, and more than one (its channels: U, V)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            readExr(file(c.name), c.channel);
            // Reached only when nothing was thrown. An exception of another type is not caught
            // here and fails the test as well.
            ADD_FAILURE() << "read";
        } catch (const EInvalidGraphic& e) {
            const std::string what = e.what();
            EXPECT_NE(what.find(c.name), std::string::npos) << what;
            EXPECT_NE(what.find(c.says), std::string::npos) << what;
        }
    }
}

TEST_F(ExrFiles, RecognisedByContentWithTheHeaderFacts)
{
    const auto bytes = readBytes(file("float-zip-17.exr"));
    EXPECT_EQ(sniffFormat(bytes, bytes.size()), ImageFormat::Exr);
    // The facts must come from the head alone, with the full size passed beside it. The minimum is
    // needed because `first` may not ask for more than the span holds.
    const auto head = std::span(bytes).first(std::min(bytes.size(), kHeadBytes));
    const auto facts = exrHeaderFacts(head, bytes.size());
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->width, 3);
    EXPECT_EQ(facts->height, 17);
    EXPECT_EQ(facts->depth, 32);
    // Differs from OpenEXR's magic number in the fourth byte alone, so comparing only three bytes
    // would accept it.
    const std::uint8_t notMagic[] = {0x76, 0x2f, 0x31, 0x02, 2, 0, 0, 0};
    EXPECT_NE(sniffFormat(notMagic, sizeof notMagic), ImageFormat::Exr);
    EXPECT_EQ(exrChannels(readBytes(file("rgb.exr"))), (std::vector<std::string>{"B", "G", "R"}));
}

// The writer's bands are 64 rows: heights of 64 and of 65 rows (one past) and 1 row, read back
// channel by channel.
TEST(ExrWriter, RoundTripsEveryBand)
{
    for (const int h : {1, 64, 65}) {
        SCOPED_TRACE(h);
        const int w = 3;
        const auto value = [&](int x, int y, int k) {
            // Dividing by three gives values that mostly need a float's full precision, so samples
            // stored as half would not compare equal.
            return static_cast<float>((x + 1) * 0.1 - y * 0.03125 + k) / 3.0f;
        };
        // Rows are the half-open range from `first` to `end`, and `rgb` points at the band's own
        // start, not the image's. With 65 rows, the full band takes 64 * 3 * 3 = 576 floats and
        // the last one 9.
        const ByteBlocks blocks = encodeExrRgb(w, h, [&](int first, int end, float* rgb) {
            for (int y = first; y < end; ++y)
                for (int x = 0; x < w; ++x)
                    for (int k = 0; k < 3; ++k)
                        *rgb++ = value(x, y, k);
        });
        ASSERT_EQ(blocks.size(), 1u);
        // In the order the callback interleaves them, so that k means the same channel on both
        // sides.
        const char* names[] = {"R", "G", "B"};
        for (int k = 0; k < 3; ++k) {
            const SampleImage image = decodeExr(blocks[0], "made.exr", names[k]);
            ASSERT_EQ(image.width, w);
            ASSERT_EQ(image.height, h);
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x)
                    ASSERT_EQ(image.reals[static_cast<std::size_t>(y) * w + x], value(x, y, k));
        }
    }
}

// libtiff reads back what the TIFF writer made: strips of 64 rows, a last strip of one row.
TEST(TiffWriter, RoundTripsBothDepths)
{
    for (const int depth : {8, 16})
        for (const int h : {1, 64, 65}) {
            SCOPED_TRACE(std::to_string(depth) + " " + std::to_string(h));
            const int w = 5;
            const auto value = [&](int x, int y, int k) {
                // At 16 bits, (4, 64, 2) gives 212 + 6208 + 2018 = 8438, whose two bytes differ,
                // so swapped bytes would show. At 8 bits the same sample is 8438 % 256 = 246.
                return static_cast<unsigned>((x * 53 + y * 97 + k * 1009) %
                                             (depth == 8 ? 256 : 65536));
            };
            const ByteBlocks blocks =
                encodeTiffRgb(w, h, depth, [&](int first, int end, void* out) {
                    // Both pointers view the same buffer, and the depth decides which one is
                    // written through. The index counts samples, not bytes, and starts from 0 in
                    // each call.
                    auto* bytes = static_cast<std::uint8_t*>(out);
                    auto* words = static_cast<std::uint16_t*>(out);
                    std::size_t i = 0;
                    for (int y = first; y < end; ++y)
                        for (int x = 0; x < w; ++x)
                            for (int k = 0; k < 3; ++k, ++i) {
                                if (depth == 8)
                                    bytes[i] = static_cast<std::uint8_t>(value(x, y, k));
                                else
                                    words[i] = static_cast<std::uint16_t>(value(x, y, k));
                            }
                });
            ASSERT_EQ(blocks.size(), 1u);
            const SampleImage image = decodeTiff(blocks[0], "made.tif");
            ASSERT_EQ(image.width, w);
            ASSERT_EQ(image.height, h);
            ASSERT_EQ(image.channels, 3);
            ASSERT_EQ(image.depth, depth);
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x)
                    for (int k = 0; k < 3; ++k)
                        ASSERT_EQ(image.samples[(static_cast<std::size_t>(y) * w + x) * 3 + k],
                                  value(x, y, k));
        }
}

}  // namespace
}  // namespace orvane
