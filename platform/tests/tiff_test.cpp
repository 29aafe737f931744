#include "tiff.h"
#include "errors.h"
#include "format_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace orvane {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A little-endian baseline TIFF of one strip of 16-bit grey samples, written here byte by byte:
// header, the samples at offset 8, then the directory. The entries' values can be changed to
// make the file lie.
struct TinyTiff {
    std::uint32_t width = 3;
    std::uint32_t height = 2;
    std::uint32_t bits = 16;
    std::uint32_t format = 1;
    std::uint32_t stripOffset = 8;
    std::uint32_t stripBytes = 12;
    std::uint32_t rowsPerStrip = 2;
    std::uint32_t photometric = 1;
    std::vector<std::uint16_t> samples = {0, 1000, 2000, 30000, 40000, 65535};
    std::string noData;      // GDAL's NoData text, up to 4 bytes, as given (no NUL added)
    std::uint32_t tile = 0;  // when not 0: one square tile of this side instead of the strip

    Bytes bytes() const
    {
        Bytes b = {'I', 'I', 42, 0};
        const auto put32 = [&](std::uint32_t v) {
            for (int i = 0; i < 4; ++i)
                b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        };
        const auto put16 = [&](std::uint32_t v) {
            b.push_back(static_cast<std::uint8_t>(v));
            b.push_back(static_cast<std::uint8_t>(v >> 8));
        };
        put32(static_cast<std::uint32_t>(8 + 2 * samples.size()));
        for (std::uint16_t s : samples)
            put16(s);
        struct Entry {
            std::uint16_t tag, type;
            std::uint32_t value;
            std::uint32_t count = 1;
        };
        std::vector<Entry> entries = {
            {256, 4, width},       {257, 4, height},      {258, 3, bits}, {259, 3, 1},
            {262, 3, photometric}, {273, 4, stripOffset}, {277, 3, 1},    {278, 4, rowsPerStrip},
            {279, 4, stripBytes},  {339, 3, format}};
        if (tile != 0)
            entries = {{256, 4, width},       {257, 4, height},     {258, 3, bits},  {259, 3, 1},
                       {262, 3, photometric}, {277, 3, 1},          {322, 4, tile},  {323, 4, tile},
                       {324, 4, stripOffset}, {325, 4, stripBytes}, {339, 3, format}};
        if (!noData.empty()) {
            std::uint32_t text = 0;
            std::memcpy(&text, noData.data(), std::min<std::size_t>(noData.size(), 4));
            entries.push_back({42113, 2, text, static_cast<std::uint32_t>(noData.size())});
        }
        put16(static_cast<std::uint32_t>(entries.size()));
        for (const Entry& e : entries) {
            put16(e.tag);
            put16(e.type);
            put32(e.count);
            if (e.type == 3) {
                put16(e.value);
                put16(0);
            } else {
                put32(e.value);
            }
        }
        put32(0);
        return b;
    }
};

// GDAL's NoData text, with or without its NUL: a text that fills its count without one is read to
// the count and no further (the fuzzer found a read past it). libtiff itself puts a NUL in the
// last byte of a text that ends without one.
TEST(Tiff, GdalNoDataText)
{
    struct Case {
        std::string stored;
        std::string read;
    };
    const Case cases[] = {{"-999", "-99"},
                          {std::string("-9\0\0", 4), "-9"},
                          {std::string("-9\0", 3), "-9"},
                          {"0", ""},
                          {" 7 ", "7"}};
    for (const Case& c : cases) {
        TinyTiff t;
        t.noData = c.stored;
        const SampleImage image = decodeTiff(t.bytes(), "t.tif");
        EXPECT_EQ(image.ground.noData, c.read) << c.stored;
        EXPECT_EQ(image.samples, t.samples);
    }
}

TEST(Tiff, ReadsATinyFile)
{
    const Bytes file = TinyTiff{}.bytes();
    EXPECT_TRUE(isTiff(file, file.size()));
    EXPECT_EQ(sniffFormat(file, file.size()), ImageFormat::Tiff);
    const SampleImage image = decodeTiff(file, "t.tif");
    EXPECT_EQ(image.width, 3);
    EXPECT_EQ(image.height, 2);
    EXPECT_EQ(image.depth, 16);
    EXPECT_EQ(image.channels, 1);
    EXPECT_EQ(image.samples, TinyTiff{}.samples);
    const auto facts = tiffHeaderFacts(file, file.size());
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->width, 3);
    EXPECT_EQ(facts->depth, 16);
}

// Damaged and hostile files: each refused with what is wrong, naming the file, before anything
// of the size it claims is allocated.
TEST(Tiff, DamagedFiles)
{
    struct Case {
        const char* what;
        Bytes bytes;
        std::string message;
    };
    const auto with = [](auto change) {
        TinyTiff t;
        change(t);
        return t.bytes();
    };
    Bytes cut = TinyTiff{}.bytes();
    cut.resize(20);  // inside the samples, before the directory
    Bytes noDirectory = TinyTiff{}.bytes();
    noDirectory.resize(noDirectory.size() - 10);
    const Case cases[] = {
        {"cut before its directory", cut, "not a TIFF file libtiff can open"},
        {"directory cut short", noDirectory, "not a TIFF file libtiff can open"},
        {"empty", Bytes{}, "not a TIFF file libtiff can open"},
        {"strip past the end", with([](TinyTiff& t) { t.stripOffset = 4000; }),
         "a strip at row 0 cannot be read whole"},
        {"absurd size", with([](TinyTiff& t) { t.width = t.height = 1u << 20; }),
         "is beyond the limits"},
        {"width 0", with([](TinyTiff& t) { t.width = 0; }), "libtiff"},
        // within the size limits, but far more samples than 140 bytes can hold (the fuzzer
        // found such a file making the reader allocate 1.8 GB)
        {"a size the file cannot hold",
         with([](TinyTiff& t) { t.width = t.height = t.rowsPerStrip = 16000; }),
         "bytes, are more than a file of"},
        {"a tile far larger than the image", with([](TinyTiff& t) { t.tile = 32768; }),
         "its tiles, 32768 x 32768, are larger than the image"},
        {"a tile whose data the file does not hold", with([](TinyTiff& t) { t.tile = 16; }),
         "a tile at row 0 cannot be read whole"},
        {"12-bit samples", with([](TinyTiff& t) { t.bits = 12; }),
         "12-bit unsigned samples are not read"},
        {"signed samples", with([](TinyTiff& t) { t.format = 2; }),
         "16-bit signed or other samples are not read"},
    };
    for (const Case& c : cases) {
        try {
            decodeTiff(c.bytes, "t.tif");
            ADD_FAILURE() << c.what << ": read";
        } catch (const EInvalidGraphic& e) {
            EXPECT_EQ(e.file(), "t.tif") << c.what;
            EXPECT_NE(e.detail().find(c.message), std::string::npos)
                << c.what << ": " << e.detail();
        }
    }
    // A single uncompressed strip whose byte count lies (one byte short, or far past the file's
    // end) is measured again by libtiff from the image's size: the samples the file holds are
    // read, and nothing of the size the count claims is allocated.
    for (const std::uint32_t count : {11u, 13u, 1u << 30})
        EXPECT_EQ(decodeTiff(with([&](TinyTiff& t) { t.stripBytes = count; }), "t.tif").samples,
                  TinyTiff{}.samples)
            << count;
}

}  // namespace
}  // namespace orvane
