// TGA decoding and encoding. The files read are built here from a picture of pixel values, in
// every type, depth, origin and packing, so each case knows what it stored.
#include "format_table.h"
#include "image.h"
#include "scratch_files.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <random>

namespace orvane {
namespace {

// A TGA image: `pixels` holds each pixel's stored value (colour bits or map index) in display
// order, top-left first.
struct TestTga {
    int type = 2, width = 7, height = 5, pixelBits = 24;
    int mapBits = 0, mapFirst = 0;
    std::vector<std::uint32_t> map;  // stored entry values
    bool topDown = false, rightToLeft = false, rleAcrossRows = true;
    std::string id;
    bool footer = false;
    std::vector<std::uint32_t> pixels;

    static void putValue(std::vector<std::uint8_t>& f, std::uint32_t v, int bits)
    {
        for (int i = 0; i < (bits + 7) / 8; ++i)
            f.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }

    // Pixel values in the order the file stores them.
    std::vector<std::uint32_t> fileOrder() const
    {
        std::vector<std::uint32_t> v;
        for (int r = 0; r < height; ++r)
            for (int c = 0; c < width; ++c) {
                const int y = topDown ? r : height - 1 - r;
                const int x = rightToLeft ? width - 1 - c : c;
                v.push_back(pixels[static_cast<std::size_t>(y) * width + x]);
            }
        return v;
    }

    std::vector<std::uint8_t> bytes() const
    {
        std::vector<std::uint8_t> f(18, 0);
        f[0] = static_cast<std::uint8_t>(id.size());
        f[1] = map.empty() ? 0 : 1;
        f[2] = static_cast<std::uint8_t>(type);
        f[3] = static_cast<std::uint8_t>(mapFirst);
        f[4] = static_cast<std::uint8_t>(mapFirst >> 8);
        f[5] = static_cast<std::uint8_t>(map.size());
        f[6] = static_cast<std::uint8_t>(map.size() >> 8);
        f[7] = static_cast<std::uint8_t>(mapBits);
        f[12] = static_cast<std::uint8_t>(width);
        f[13] = static_cast<std::uint8_t>(width >> 8);
        f[14] = static_cast<std::uint8_t>(height);
        f[15] = static_cast<std::uint8_t>(height >> 8);
        f[16] = static_cast<std::uint8_t>(pixelBits);
        f[17] = static_cast<std::uint8_t>((topDown ? 0x20 : 0) | (rightToLeft ? 0x10 : 0) |
                                          (pixelBits == 32   ? 8
                                           : pixelBits == 16 ? 1
                                                             : 0));
        for (char ch : id)
            f.push_back(static_cast<std::uint8_t>(ch));
        for (std::uint32_t e : map)
            putValue(f, e, mapBits);
        const std::vector<std::uint32_t> stream = fileOrder();
        if (type < 9) {
            for (std::uint32_t v : stream)
                putValue(f, v, pixelBits);
        } else {
            // Runs of equal values as run packets, the rest as raw packets, at most 128 each;
            // packets stop at row ends unless rleAcrossRows.
            const std::size_t w = static_cast<std::size_t>(width);
            for (std::size_t i = 0; i < stream.size();) {
                const std::size_t limit =
                    std::min<std::size_t>(128, rleAcrossRows ? stream.size() - i : w - i % w);
                std::size_t n = 1;
                while (n < limit && stream[i + n] == stream[i])
                    ++n;
                if (n >= 2) {
                    f.push_back(static_cast<std::uint8_t>(0x80 | (n - 1)));
                    putValue(f, stream[i], pixelBits);
                } else {
                    while (n < limit && stream[i + n] != stream[i + n - 1])
                        ++n;
                    f.push_back(static_cast<std::uint8_t>(n - 1));
                    for (std::size_t k = 0; k < n; ++k)
                        putValue(f, stream[i + k], pixelBits);
                }
                i += n;
            }
        }
        if (footer) {
            const std::string dev = "developer area";
            f.insert(f.end(), dev.begin(), dev.end());
            for (int i = 0; i < 8; ++i)
                f.push_back(0);
            const std::string sig = "TRUEVISION-XFILE.";
            f.insert(f.end(), sig.begin(), sig.end());
            f.push_back(0);
        }
        return f;
    }

    // A stored colour as samples, computed independently of the decoder.
    static void samples(std::uint32_t v, int bits, std::vector<std::uint16_t>& out)
    {
        auto five = [](std::uint32_t f) {
            return static_cast<std::uint16_t>(std::lround((f & 31) * 255.0 / 31.0));
        };
        switch (bits) {
            case 8:
                out.push_back(static_cast<std::uint16_t>(v));
                break;
            case 15:
            case 16:
                out.insert(out.end(), {five(v >> 10), five(v >> 5), five(v)});
                break;
            default:
                for (int s : {16, 8, 0})
                    out.push_back(static_cast<std::uint16_t>((v >> s) & 255));
                if (bits == 32)
                    out.push_back(static_cast<std::uint16_t>(v >> 24));
        }
    }

    SampleImage expected() const
    {
        const bool mapped = type == 1 || type == 9;
        const int colourBits = mapped ? mapBits : pixelBits;
        SampleImage e{width, height, colourBits == 8 ? 1 : colourBits == 32 ? 4 : 3, 8, {}};
        for (std::uint32_t v : pixels)
            samples(mapped ? map[v - static_cast<std::uint32_t>(mapFirst)] : v, colourBits,
                    e.samples);
        return e;
    }
};

// Values drawn from a few, in runs, so that run-length packets of both kinds occur.
TestTga makeTga(int type, int pixelBits, int mapBits = 0, int width = 23, int height = 9)
{
    TestTga t;
    t.type = type;
    t.pixelBits = pixelBits;
    t.mapBits = mapBits;
    t.width = width;
    t.height = height;
    std::mt19937 rng(static_cast<unsigned>(type * 100 + pixelBits + mapBits));
    const std::uint32_t valueMask = pixelBits >= 32 ? 0xFFFFFFFFu : (1u << pixelBits) - 1;
    if (mapBits) {
        t.mapFirst = 5;
        for (int i = 0; i < 40; ++i)
            t.map.push_back(rng() & (mapBits == 32 ? 0xFFFFFFFFu : (1u << mapBits) - 1));
    }
    std::vector<std::uint32_t> few;
    for (int i = 0; i < 4; ++i)
        few.push_back(mapBits ? static_cast<std::uint32_t>(t.mapFirst) + rng() % 40
                              : rng() & valueMask);
    while (t.pixels.size() < static_cast<std::size_t>(width) * height) {
        const std::uint32_t v = rng() % 3 == 0
                                    ? few[rng() % 4]
                                    : (mapBits ? static_cast<std::uint32_t>(t.mapFirst) + rng() % 40
                                               : rng() & valueMask);
        for (std::uint32_t n = rng() % 4 == 0 ? rng() % 150 + 1 : 1; n > 0; --n)
            t.pixels.push_back(v);
    }
    t.pixels.resize(static_cast<std::size_t>(width) * height);
    // The extremes of the first map entry and the last
    if (mapBits) {
        t.pixels.front() = static_cast<std::uint32_t>(t.mapFirst);
        t.pixels.back() = static_cast<std::uint32_t>(t.mapFirst) + 39;
    }
    return t;
}

void expectSamples(const SampleImage& got, const SampleImage& want)
{
    ASSERT_EQ(got.width, want.width);
    ASSERT_EQ(got.height, want.height);
    ASSERT_EQ(got.channels, want.channels);
    ASSERT_EQ(got.depth, 8);
    ASSERT_EQ(got.samples.size(), want.samples.size());
    for (std::size_t i = 0; i < want.samples.size(); ++i)
        ASSERT_EQ(got.samples[i], want.samples[i]) << "sample " << i;
}

TestTga with(TestTga t, const std::function<void(TestTga&)>& change)
{
    change(t);
    return t;
}

TEST(TgaReader, EveryTypeDepthAndOriginReadsToItsSamples)
{
    const struct {
        const char* name;
        TestTga tga;
    } cases[] = {
        {"truecolour 24, bottom-left", makeTga(2, 24)},
        {"truecolour 24, top-left", with(makeTga(2, 24), [](TestTga& t) { t.topDown = true; })},
        {"truecolour 32, top-right",
         with(makeTga(2, 32), [](TestTga& t) { t.topDown = t.rightToLeft = true; })},
        {"truecolour 32, bottom-right",
         with(makeTga(2, 32), [](TestTga& t) { t.rightToLeft = true; })},
        {"truecolour 16", makeTga(2, 16)},
        {"truecolour 15", makeTga(2, 15)},
        {"grey 8", makeTga(3, 8)},
        {"mapped, 24-bit map", makeTga(1, 8, 24)},
        {"mapped, 16-bit map, top-left",
         with(makeTga(1, 8, 16), [](TestTga& t) { t.topDown = true; })},
        {"mapped, 15-bit map", makeTga(1, 8, 15)},
        {"mapped, 32-bit map", makeTga(1, 8, 32)},
        {"truecolour with an unused colour map", with(makeTga(2, 24),
                                                      [](TestTga& t) {
                                                          t.mapBits = 24;
                                                          t.map = {1, 2, 3};
                                                      })},
        {"run-length 24, packets across rows", makeTga(10, 24)},
        {"run-length 24, top-left, packets within rows", with(makeTga(10, 24),
                                                              [](TestTga& t) {
                                                                  t.topDown = true;
                                                                  t.rleAcrossRows = false;
                                                              })},
        {"run-length 32, right-to-left",
         with(makeTga(10, 32), [](TestTga& t) { t.rightToLeft = true; })},
        {"run-length 16", makeTga(10, 16)},
        {"run-length mapped", makeTga(9, 8, 24)},
        {"run-length grey", makeTga(11, 8)},
        {"run-length grey, one long row", makeTga(11, 8, 0, 1000, 1)},
        {"image ID and footer", with(makeTga(10, 24),
                                     [](TestTga& t) {
                                         t.id = "made by a test";
                                         t.footer = true;
                                     })},
        {"1 x 1", makeTga(2, 24, 0, 1, 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto bytes = c.tga.bytes();
        expectSamples(decodeTga(bytes, "t.tga"), c.tga.expected());
        EXPECT_EQ(sniffFormat(bytes, bytes.size()), ImageFormat::Tga);
    }
}

TEST(TgaReader, FiveBitFieldsExpandToRoundedLevels)
{
    // 5-bit fields 0..31 in red, green and blue of one row; round(v * 255 / 31) spelled out
    // for a few.
    TestTga t = makeTga(2, 16, 0, 32, 1);
    for (std::uint32_t v = 0; v < 32; ++v)
        t.pixels[v] = (v << 10) | (v << 5) | v | 0x8000u;  // the attribute bit changes nothing
    const SampleImage got = decodeTga(t.bytes(), "t.tga");
    const std::pair<int, int> spot[] = {{0, 0},    {1, 8},    {2, 16},  {15, 123},
                                        {16, 132}, {30, 247}, {31, 255}};
    for (const auto& [v, level] : spot)
        for (int c = 0; c < 3; ++c)
            EXPECT_EQ(got.samples[static_cast<std::size_t>(v) * 3 + c], level) << v;
}

TEST(TgaReader, DamagedFilesAreRefused)
{
    using C = TgaErrorCode;
    auto cut = [](std::vector<std::uint8_t> f, std::size_t n) {
        f.resize(n);
        return f;
    };
    auto patch = [](std::vector<std::uint8_t> f, std::size_t at, std::uint8_t v) {
        f.at(at) = v;
        return f;
    };
    const auto rgb = makeTga(2, 24).bytes();
    const auto mapped = makeTga(1, 8, 24).bytes();
    const auto rle = makeTga(10, 24, 0, 4, 2).bytes();  // 8 pixels
    // 2 x 2: one run of 3, then a run of 5 where 1 is left
    const std::vector<std::uint8_t> runPast = {0, 0, 10, 0,  0, 0,    0, 0, 0, 0,    0, 0, 2,
                                               0, 2, 0,  24, 0, 0x82, 1, 2, 3, 0x84, 4, 5, 6};
    // a raw packet of 2 pixels with the bytes of one
    const std::vector<std::uint8_t> rawPast = {0, 0, 10, 0, 0,  0, 0,    0, 0, 0, 0, 0,
                                               1, 0, 2,  0, 24, 0, 0x01, 1, 2, 3, 4};
    // packets for 2 of 4 pixels, then the file ends (long enough for the size check)
    const std::vector<std::uint8_t> endsEarly = {0, 0, 11, 0, 0, 0, 0, 0, 0,    0,
                                                 0, 0, 2,  0, 2, 0, 8, 0, 0x81, 7};
    const std::size_t mapStart = 18;
    const struct {
        const char* name;
        std::vector<std::uint8_t> bytes;
        TgaErrorCode code;
    } cases[] = {
        {"empty", {}, C::EmptyFile},
        {"shorter than the header", cut(rgb, 10), C::Truncated},
        {"image type 4", patch(rgb, 2, 4), C::UnsupportedType},
        {"image type 32 (Huffman)", patch(rgb, 2, 32), C::UnsupportedType},
        {"colour map type 2", patch(rgb, 1, 2), C::UnsupportedType},
        {"mapped without a map", patch(patch(mapped, 1, 0), 5, 0), C::BadColorMap},
        {"map of 8-bit entries", patch(mapped, 7, 8), C::BadColorMap},
        {"map of 0 entries", patch(mapped, 5, 0), C::BadColorMap},
        {"truecolour of 12 bits", patch(rgb, 16, 12), C::BadPixelDepth},
        {"grey of 16 bits", patch(makeTga(3, 8).bytes(), 16, 16), C::BadPixelDepth},
        {"mapped with 16-bit indices", patch(mapped, 16, 16), C::BadPixelDepth},
        {"width 0", patch(patch(rgb, 12, 0), 13, 0), C::BadDimensions},
        {"height 0", patch(patch(rgb, 14, 0), 15, 0), C::BadDimensions},
        {"65535 x 65535", patch(patch(patch(patch(rgb, 12, 255), 13, 255), 14, 255), 15, 255),
         C::TooLarge},
        {"image ID past the end", patch(cut(rgb, 30), 0, 200), C::Truncated},
        {"cut in the colour map", cut(mapped, mapStart + 40), C::Truncated},
        {"cut in the pixels", cut(rgb, rgb.size() - 1), C::Truncated},
        {"run-length too short for its pixels", cut(rle, 20), C::Truncated},
        {"run past the image", runPast, C::BadRle},
        {"raw packet past the file", rawPast, C::BadRle},
        {"packets end before the image", endsEarly, C::BadRle},
        {"index past the map", patch(mapped, mapStart + 40 * 3 + 7, 5 + 40), C::BadColorMapIndex},
        {"index below the map's first", patch(mapped, mapStart + 40 * 3 + 7, 4),
         C::BadColorMapIndex},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            decodeTga(c.bytes, "damaged.tga");
            ADD_FAILURE() << "accepted";
        } catch (const TgaError& e) {
            EXPECT_EQ(static_cast<int>(e.code()), static_cast<int>(c.code)) << e.what();
            EXPECT_EQ(e.kind(), ErrorKind::DamagedImage);
            EXPECT_EQ(e.file(), "damaged.tga");
            EXPECT_FALSE(e.detail().empty());
        }
    }
}

// Packets at the image's end, in a 2 x 2 24-bit image (bottom-left origin, so file order is the
// bottom row then the top row): the last packet ends exactly on the last pixel, or one pixel
// past it with the bytes of that pixel in the file, so that only the image's end can stop it.
TEST(TgaReader, PacketsEndingAtTheImageEnd)
{
    const std::vector<std::uint8_t> header = {0, 0, 10, 0, 0, 0, 0, 0,  0,
                                              0, 0, 0,  2, 0, 2, 0, 24, 0};
    // Pixel colours as B, G, R bytes.
    const std::uint8_t a[] = {1, 2, 3}, b[] = {4, 5, 6}, c[] = {7, 8, 9}, d[] = {10, 11, 12};
    auto file = [&](std::initializer_list<std::vector<std::uint8_t>> packets) {
        std::vector<std::uint8_t> f = header;
        for (const auto& p : packets)
            f.insert(f.end(), p.begin(), p.end());
        return f;
    };
    auto run = [](int count, const std::uint8_t* px) {
        return std::vector<std::uint8_t>{static_cast<std::uint8_t>(0x80 | (count - 1)), px[0],
                                         px[1], px[2]};
    };
    auto raw = [](std::initializer_list<const std::uint8_t*> pixels) {
        std::vector<std::uint8_t> p = {static_cast<std::uint8_t>(pixels.size() - 1)};
        for (const std::uint8_t* px : pixels)
            p.insert(p.end(), px, px + 3);
        return p;
    };
    // Samples R, G, B of the top row, then the bottom row.
    auto rgb = [](std::initializer_list<const std::uint8_t*> pixels) {
        std::vector<std::uint16_t> s;
        for (const std::uint8_t* px : pixels)
            s.insert(s.end(), {px[2], px[1], px[0]});
        return s;
    };
    const struct {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::vector<std::uint16_t> samples;  // empty: refused
    } cases[] = {
        {"run of 3, run of 1: ends on the last pixel", file({run(3, a), run(1, b)}),
         rgb({a, b, a, a})},
        {"run of 3, run of 2: one pixel past", file({run(3, a), run(2, b)}), {}},
        {"one run of 4", file({run(4, c)}), rgb({c, c, c, c})},
        {"one run of 5: one pixel past", file({run(5, c)}), {}},
        {"run of 1, raw packet of 3: ends on the last pixel", file({run(1, a), raw({b, c, d})}),
         rgb({c, d, a, b})},
        {"run of 1, raw packet of 4: one pixel past", file({run(1, a), raw({b, c, d, a})}), {}},
        {"raw packet of 4", file({raw({a, b, c, d})}), rgb({c, d, a, b})},
        {"raw packet of 5: one pixel past", file({raw({a, b, c, d, a})}), {}},
        {"run of 3, raw packet of 2: one pixel past", file({run(3, d), raw({a, b})}), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.samples.empty()) {
            expectSamples(decodeTga(c.bytes, "t.tga"), SampleImage{2, 2, 3, 8, c.samples});
            continue;
        }
        try {
            decodeTga(c.bytes, "t.tga");
            ADD_FAILURE() << "accepted";
        } catch (const TgaError& e) {
            EXPECT_EQ(e.code(), TgaErrorCode::BadRle);
            EXPECT_NE(e.detail().find("runs past the 4 pixels of the image"), std::string::npos)
                << e.detail();
        }
    }
}

TEST(TgaReader, UnreadableFilesAreOpenErrors)
{
    test_support::TempDir dir;
    for (const std::string& path : {dir.file("missing.tga"), dir.path()}) {
        try {
            readTga(path);
            ADD_FAILURE() << path << " read";
        } catch (const EFOpenError& e) {
            EXPECT_EQ(e.kind(), ErrorKind::CannotOpen);
            EXPECT_EQ(e.file(), path);
        }
    }
}

TEST(TgaWriter, WritesBottomUp24BitReadBackByUsAndImageMagick)
{
    const int w = 5, h = 3;
    std::vector<std::uint32_t> words;
    for (int i = 0; i < w * h; ++i)
        words.push_back(static_cast<std::uint32_t>(0x010203 * (i + 1) + (i << 20)) & 0xFFFFFFu);
    const auto bytes = encodeTga24(words.data(), w, h);

    // The header, and the bottom-left pixel first as B, G, R.
    const std::vector<std::uint8_t> header = {0, 0, 2, 0, 0, 0, 0, 0,  0,
                                              0, 0, 0, w, 0, h, 0, 24, 0};
    ASSERT_EQ(bytes.size(), 18u + w * h * 3);
    EXPECT_TRUE(std::equal(header.begin(), header.end(), bytes.begin()));
    const std::uint32_t bottomLeft = words[(h - 1) * w];
    EXPECT_EQ(bytes[18], bottomLeft & 0xFF);
    EXPECT_EQ(bytes[19], (bottomLeft >> 8) & 0xFF);
    EXPECT_EQ(bytes[20], bottomLeft >> 16);

    SampleImage want{w, h, 3, 8, {}};
    for (std::uint32_t v : words)
        TestTga::samples(v, 24, want.samples);
    expectSamples(decodeTga(bytes, "w.tga"), want);

    // ImageMagick 6 reads TGA rows in file order whatever the origin says, so it checks the
    // rows' content here, and the bytes above check the order.
    if (std::system("command -v convert >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "ImageMagick's convert is not installed: read back by our decoder only";
    test_support::TempDir dir;
    test_support::writeBytes(dir.file("w.tga"), bytes);
    ASSERT_EQ(
        std::system(("convert '" + dir.file("w.tga") + "' -depth 8 rgb:'" + dir.file("w.rgb") + "'")
                        .c_str()),
        0);
    const auto raw = test_support::readBytes(dir.file("w.rgb"));
    ASSERT_EQ(raw.size(), want.samples.size());
    auto rowOf = [&](const std::vector<std::uint8_t>& r, int y) {
        return std::vector<std::uint16_t>(r.begin() + y * w * 3, r.begin() + (y + 1) * w * 3);
    };
    std::vector<std::vector<std::uint16_t>> magickRows, wantRows;
    for (int y = 0; y < h; ++y) {
        magickRows.push_back(rowOf(raw, y));
        wantRows.emplace_back(want.samples.begin() + y * w * 3,
                              want.samples.begin() + (y + 1) * w * 3);
    }
    std::vector<std::vector<std::uint16_t>> flipped(wantRows.rbegin(), wantRows.rend());
    EXPECT_TRUE(magickRows == wantRows || magickRows == flipped);
}

}  // namespace
}  // namespace orvane
