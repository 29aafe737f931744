/*
 * Tests the BMP reader on a suite of sample files and on small files built in memory. The suite
 * tests compare the red channel with reference images or expect a certain error code. The others
 * start from a base such as rgb24() or pal8(), change a few fields through with(), and compare all
 * pixel words or the exact error text. Many of those texts contain byte positions and lengths that
 * follow from the sizes of the base images, so a change to a base changes the expected texts too.
 * Most inputs go through decodeBmp, and some also through readBmp to show that both agree.
 */
#include "bmp.h"

#include "bitmaps.h"
#include "scratch_files.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace orvane {
namespace {

namespace fs = std::filesystem;

// The build has to define the macro as a string. The good, bad and ref folders are looked up below
// it.
const std::string kSuite = ORVANE_BMPSUITE_DIR;

using test_support::readBytes;
using test_support::TempDir;

std::string writeTemp(const TempDir& dir, const std::string& name,
                      const std::vector<std::uint8_t>& bytes)
{
    const std::string path = dir.file(name);
    test_support::writeBytes(path, bytes);
    return path;
}

// A binary PGM (P5, maxval 255): the suite's red-channel references.
struct Gray {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> levels;
};

// Any failure gives an empty Gray, whether the file is missing, is of another kind or ends early.
// The caller tells this from levels being empty, as a valid image has at least one sample.
Gray readPgm(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::string magic;
    int maxval = 0;
    Gray g;
    in >> magic >> g.width >> g.height >> maxval;
    in.get();  // the one whitespace byte before the samples
    if (magic != "P5" || maxval != 255 || g.width <= 0 || g.height <= 0)
        return {};
    g.levels.resize(static_cast<std::size_t>(g.width) * static_cast<std::size_t>(g.height));
    in.read(reinterpret_cast<char*>(g.levels.data()),
            static_cast<std::streamsize>(g.levels.size()));
    // A short read sets the stream's fail state, so a half-filled image is dropped instead of
    // being compared as if its missing samples were 0.
    return in ? g : Gray{};
}

// Pixel words are 0x00RRGGBB, so 0x112233 gives 0x11.
unsigned redOfWord(std::uint32_t w)
{
    return (w >> 16) & 0xFFu;
}

// Builds small BMP files field by field, so that each case states only what it changes. Cases
// name only those fields in designated initialisers; g++ 12 would warn about every other one,
// although each has its default.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
struct Bmp {
    // Selects the layout in bytes(): 12 writes 2-byte sizes, anything else the 4-byte fields of
    // the 40-byte header, as far as the header has room for them.
    std::uint32_t headerSize = 40;
    // Wider than the file's field so that a case can state -2 or 100000 as it is; bytes() stores
    // the low 2 or 4 bytes.
    std::int64_t width = 2;
    std::int64_t height = 2;
    std::uint32_t planes = 1;
    std::uint32_t bpp = 24;
    std::uint32_t compression = 0;
    std::uint32_t colorsUsed = 0;
    std::vector<std::uint32_t> masks;   // after a 40-byte header, else inside it from byte 40
    std::vector<std::uint8_t> palette;  // raw entries, 3 or 4 bytes each
    std::vector<std::uint8_t> pixels;
    std::optional<std::uint32_t> offset;  // default: right after the palette

    std::vector<std::uint8_t> bytes() const
    {
        // The 14 bytes are the file header, in front of the info header. Starting from zeros means
        // that a field no one sets, such as the resolution, reads as 0.
        std::vector<std::uint8_t> b(14 + headerSize, 0);
        // Fields the header is too short for are left out, as in a short OS/2 2.x header.
        auto put = [&b](std::size_t at, std::uint64_t v, int n) {
            // Writes the low n bytes of v with the lowest first, the order BMP uses: -2 in four
            // bytes becomes FE FF FF FF.
            for (int i = 0; i < n && at + static_cast<std::size_t>(i) < b.size(); ++i)
                b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
        };
        b[0] = 'B';
        b[1] = 'M';
        put(14, headerSize, 4);
        if (headerSize == 12) {
            put(18, static_cast<std::uint64_t>(width), 2);
            put(20, static_cast<std::uint64_t>(height), 2);
            put(22, planes, 2);
            put(24, bpp, 2);
        } else {
            put(18, static_cast<std::uint64_t>(width), 4);
            put(22, static_cast<std::uint64_t>(height), 4);
            put(26, planes, 2);
            put(28, bpp, 2);
            put(30, compression, 4);
            put(46, colorsUsed, 4);
        }
        // After a 40-byte header the masks are extra bytes, so room is made for them. In a longer
        // header the same place, byte 54 = 14 + 40, already lies inside it, and growing would move
        // the palette.
        if (headerSize == 40)
            b.resize(b.size() + 4 * masks.size());
        for (std::size_t i = 0; i < masks.size(); ++i)
            put(54 + 4 * i, masks[i], 4);
        b.insert(b.end(), palette.begin(), palette.end());
        // Taken before the pixels are appended, when the size so far is where they will begin. For
        // pal8() that is 14 + 40 + 2 * 4 = 62.
        put(10, offset.value_or(static_cast<std::uint32_t>(b.size())), 4);
        b.insert(b.end(), pixels.begin(), pixels.end());
        // The total file size is known only now, so this field is filled in last.
        put(2, b.size(), 4);
        return b;
    }
};

// Palette entries B, G, R, 0 from words 0x00RRGGBB.
std::vector<std::uint8_t> palette(std::initializer_list<std::uint32_t> words, int entrySize = 4)
{
    std::vector<std::uint8_t> p;
    for (std::uint32_t w : words) {
        // The low byte of the word is blue, so taking bytes from the bottom up gives the file's
        // order: 0x112233 becomes 33 22 11.
        p.push_back(static_cast<std::uint8_t>(w));
        p.push_back(static_cast<std::uint8_t>(w >> 8));
        p.push_back(static_cast<std::uint8_t>(w >> 16));
        // Entries in a file with the 12-byte header have no fourth byte.
        if (entrySize == 4)
            p.push_back(0);
    }
    return p;
}

// Entry i of `count` is 0x00ii00ii for i < 256 and 0x00FFFFFF past it: an index reads back as
// itself, and an entry past 255 stands out.
std::vector<std::uint8_t> countingPalette(int count)
{
    std::vector<std::uint8_t> p;
    for (int i = 0; i < count; ++i) {
        // Entry 7 is 0x070007 and entry 256 is 0x00FFFFFF. Green is 0 in the first 256, so any
        // green in a result shows that a later entry was used.
        const auto v = static_cast<std::uint8_t>(i < 256 ? i : 255);
        const auto g = static_cast<std::uint8_t>(i < 256 ? 0 : 255);
        p.push_back(v);
        p.push_back(g);
        p.push_back(v);
        p.push_back(0);
    }
    return p;
}

// Copies the pixels into one list, row after row from the top, so that a whole image can be
// compared with a table of words.
std::vector<std::uint32_t> wordsOf(const TBitmap& b)
{
    return {b.words(),
            b.words() + static_cast<std::size_t>(b.Width()) * static_cast<std::size_t>(b.Height())};
}

// ---- the BMP suite ----

TEST(BmpSuite, GoodFilesMatchTheirReference)
{
    // Files that share a reference hold the same picture in another encoding: pal4rle is pal4 with
    // run-length data, and pal8topdown is pal8 with its rows stored the other way up.
    const struct {
        const char* file;
        const char* ref;
    } cases[] = {
        {"good/pal1.bmp", "pal1"},
        {"good/pal1wb.bmp", "pal1"},
        {"good/pal1bg.bmp", "pal1bg"},
        {"good/pal4.bmp", "pal4"},
        {"good/pal4rle.bmp", "pal4"},
        {"good/pal4gs.bmp", "pal4gs"},
        {"good/pal8.bmp", "pal8"},
        {"good/pal8-0.bmp", "pal8"},
        {"good/pal8rle.bmp", "pal8"},
        {"good/pal8topdown.bmp", "pal8"},
        {"good/pal8os2.bmp", "pal8"},
        {"good/pal8v4.bmp", "pal8"},
        {"good/pal8v5.bmp", "pal8"},
        {"good/pal8gs.bmp", "pal8gs"},
        {"good/pal8w124.bmp", "pal8w124"},
        {"good/pal8w125.bmp", "pal8w125"},
        {"good/pal8w126.bmp", "pal8w126"},
        {"good/pal8nonsquare.bmp", "pal8nonsquare-e"},
        {"good/rgb16.bmp", "rgb16"},
        {"good/rgb16bfdef.bmp", "rgb16"},
        {"good/rgb16-565.bmp", "rgb16-565"},
        {"good/rgb16-565pal.bmp", "rgb16-565"},
        {"good/rgb24.bmp", "rgb24"},
        {"good/rgb24pal.bmp", "rgb24"},
        {"good/rgb32.bmp", "rgb24"},
        {"good/rgb32bf.bmp", "rgb24"},
        {"good/rgb32bfdef.bmp", "rgb24"},
        // Of the damaged files we choose to read these: a missing blue field reads as 0, and
        // wrong size, resolution and file-size fields are not needed to decode.
        {"bad/rgb16-880.bmp", "rgb16-880"},
        {"bad/badbitssize.bmp", "pal1"},
        {"bad/baddens1.bmp", "pal1"},
        {"bad/baddens2.bmp", "pal1"},
        {"bad/badfilesize.bmp", "pal1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = kSuite + "/" + c.file;
        const Gray ref = readPgm(kSuite + "/ref/" + c.ref + ".red.pgm");
        // An empty reference means a missing or unreadable file in the suite folder. ASSERT leaves
        // the whole test here, not just this case.
        ASSERT_FALSE(ref.levels.empty()) << c.ref;
        const TBitmap b = readBmp(path);
        // The sizes have to match before the loop below, which uses the bitmap's x and y to index
        // the reference's samples.
        ASSERT_EQ(b.Width(), ref.width);
        ASSERT_EQ(b.Height(), ref.height);
        int wrong = 0;
        for (int y = 0; y < b.Height(); ++y)
            for (int x = 0; x < b.Width(); ++x) {
                const unsigned want = ref.levels[static_cast<std::size_t>(y) * ref.width + x];
                // The counter moves only on a mismatch, as && stops before it otherwise. The first
                // three wrong pixels are printed, and the rest are still counted for the total
                // below.
                if (redOfWord(b.row(y)[x]) != want && ++wrong <= 3)
                    ADD_FAILURE() << "red at (" << x << ", " << y << ") is "
                                  << redOfWord(b.row(y)[x]) << ", reference " << want;
            }
        EXPECT_EQ(wrong, 0);
        // The memory path is the fuzzed one: it must agree with the file path on every word.
        EXPECT_EQ(decodeBmp(readBytes(path), path), b);
    }
}

TEST(BmpSuite, DamagedFilesAreRefused)
{
    // Each file is tied to one code, so a file refused for a different reason than its own damage
    // fails the test as well.
    const struct {
        const char* file;
        BmpErrorCode code;
    } cases[] = {
        {"badbitcount.bmp", BmpErrorCode::BadBitCount},
        {"badheadersize.bmp", BmpErrorCode::BadHeaderSize},
        {"badpalettesize.bmp", BmpErrorCode::BadPaletteSize},
        {"badplanes.bmp", BmpErrorCode::BadPlanes},
        {"badwidth.bmp", BmpErrorCode::BadDimensions},
        {"reallybig.bmp", BmpErrorCode::TooLarge},
        {"shortfile.bmp", BmpErrorCode::Truncated},
        // Broken run-length data: runs past the row or the image, or no end before the file's.
        {"badrle.bmp", BmpErrorCode::BadRle},
        {"badrlebis.bmp", BmpErrorCode::BadRle},
        {"badrleter.bmp", BmpErrorCode::BadRle},
        {"badrle4.bmp", BmpErrorCode::BadRle},
        {"badrle4bis.bmp", BmpErrorCode::BadRle},
        {"badrle4ter.bmp", BmpErrorCode::BadRle},
        {"rletopdown.bmp", BmpErrorCode::BadDimensions},
    };
    for (const auto& c : cases) {
        const std::string path = kSuite + "/bad/" + c.file;
        try {
            readBmp(path);
            // Reached only when readBmp returns. ADD_FAILURE records it and lets the loop go on
            // with the next file.
            ADD_FAILURE() << c.file << " loaded";
        } catch (const BmpError& e) {
            EXPECT_EQ(e.code(), c.code) << c.file << ": " << e.what();
            EXPECT_EQ(e.kind(), ErrorKind::DamagedBitmap);
            EXPECT_EQ(e.file(), path);
            // Here a detail only has to be present; the exact wording is checked with the small
            // files in DamagedInputIsRefused.
            EXPECT_FALSE(e.detail().empty());
        }
    }
}

// Indices past a short palette read black, the same on every load.
TEST(BmpSuite, IndicesPastThePaletteReadBlack)
{
    const std::string path = kSuite + "/bad/pal8badindex.bmp";
    const std::vector<std::uint8_t> bytes = readBytes(path);
    const TBitmap b = readBmp(path);
    // Loading twice shows that the result does not depend on whatever memory happens to hold past
    // the palette.
    EXPECT_EQ(readBmp(path), b);
    EXPECT_EQ(decodeBmp(bytes, path), b);
    // 8-bit rows of 128 bytes, bottom-up, from offset 458; 101 colours in the palette.
    ASSERT_EQ(b.Width(), 127);
    int pastPalette = 0;
    for (int y = 0; y < b.Height(); ++y)
        for (int x = 0; x < b.Width(); ++x) {
            // Goes to the index in the file itself, without the reader. Rows of 127 pixels are
            // padded to 128 bytes, and of the 64 rows the top one is stored last: for y = 0 the
            // row begins at 458 + 63 * 128 = 8522. The 458 is 14 + 40 + 101 * 4.
            const std::uint8_t index = bytes[458 + static_cast<std::size_t>(63 - y) * 128 + x];
            if (index >= 101) {
                ++pastPalette;
                EXPECT_EQ(b.row(y)[x], 0u) << x << ", " << y;
            }
        }
    // Without an index past the palette the loop would check nothing and still pass.
    EXPECT_GT(pastPalette, 0);
}

// ---- small files built here ----

// A 2 x 2 24-bit image: 8 bytes a row with padding.
Bmp rgb24()
{
    // Two pixels take 6 bytes, padded to 8, so two rows need 16 and the file has 54 + 16 = 70
    // bytes. The expected texts below count on these numbers.
    return {.pixels = std::vector<std::uint8_t>(16, 0x40)};
}
// A 4 x 2 8-bit image with two colours.
Bmp pal8()
{
    // Rows of 4 bytes need no padding. Every index is 1, the white entry, and the pixels start at
    // byte 62, which the run-length cases below count from.
    return {.width = 4,
            .bpp = 8,
            .colorsUsed = 2,
            .palette = palette({0, 0xFFFFFF}),
            .pixels = std::vector<std::uint8_t>(8, 1)};
}
// A 2 x 2 bit-field image with masks after its 40-byte header.
Bmp bitfields(std::uint32_t bpp, std::vector<std::uint32_t> masks)
{
    // The 16 bytes are exactly what 32 bits per pixel need; at 16 bits two padded rows take 8, so
    // the rest is left over.
    return {.bpp = bpp,
            .compression = 3,
            .masks = std::move(masks),
            .pixels = std::vector<std::uint8_t>(16, 0)};
}
// A 4 x 2 RLE8 image whose stream is `stream`.
Bmp rle8(std::vector<std::uint8_t> stream)
{
    // Only the compression and the data change, so the stream is for 4 x 2 pixels with indices 0
    // and 1 and begins at byte 62.
    Bmp b = pal8();
    b.compression = 1;
    b.pixels = std::move(stream);
    return b;
}

// The image comes by value, so `change` works on a copy, and a case can alter several fields
// inside one expression in a table.
template <typename F>
std::vector<std::uint8_t> with(Bmp b, F change)
{
    change(b);
    return b.bytes();
}

// The headers keep the values of the full file, so a shorter size makes a file that promises more
// than it holds.
std::vector<std::uint8_t> cut(std::vector<std::uint8_t> bytes, std::size_t size)
{
    bytes.resize(size);
    return bytes;
}

TEST(BmpReader, DamagedInputIsRefused)
{
    using C = BmpErrorCode;
    std::vector<std::uint8_t> notBm = rgb24().bytes();
    notBm[0] = 'P';
    notBm[1] = 'K';
    // The numbers in the texts follow from the bases. A width of 60000 needs 60000 * 3 * 2 =
    // 360000 bytes of pixels. Three masks end at 54 + 12 = 66, and the fourth of compression 6 at
    // 70. In pal8() 16 bytes follow the headers, palette and pixels together, which is why 16
    // colours, or 64 bytes, are too many.
    const struct {
        const char* name;
        std::vector<std::uint8_t> bytes;
        // Cases may share a code and differ in the text. Under BadBitfields, 0xF0F00 has a gap
        // between its set bits, while 0x1F800 is contiguous but reaches bit 16, which a 16-bit
        // pixel does not have.
        BmpErrorCode code;
        // The whole detail text. Positions in the run-length cases count from the start of the
        // file and name the pair of bytes at fault: in {2, 1, 0, 3, ...} the run of 3 begins two
        // bytes after 62, at 64. For data without an end it is the file's end: {4, 1, 0, 0} stops
        // at 66.
        std::string what;
    } cases[] = {
        {"empty", {}, C::EmptyFile, "empty file"},
        {"one byte", {'B'}, C::Truncated, "file is truncated: header needs 18 bytes, 1 available"},
        {"not BM", notBm, C::BadSignature, "not a BMP file (it does not start with \"BM\")"},
        {"cut in file header", cut(rgb24().bytes(), 10), C::Truncated,
         "file is truncated: header needs 18 bytes, 10 available"},
        {"header size 65", with(rgb24(), [](Bmp& b) { b.headerSize = 65; }), C::BadHeaderSize,
         "header size 65 is invalid"},
        {"header size 4", with(rgb24(), [](Bmp& b) { b.headerSize = 4; }), C::BadHeaderSize,
         "header size 4 is invalid"},
        {"cut in info header", cut(rgb24().bytes(), 30), C::Truncated,
         "file is truncated: header needs 54 bytes, 30 available"},
        {"planes 0", with(rgb24(), [](Bmp& b) { b.planes = 0; }), C::BadPlanes,
         "planes 0 is invalid (must be 1)"},
        {"2 bpp", with(rgb24(), [](Bmp& b) { b.bpp = 2; }), C::BadBitCount,
         "bits per pixel 2 is invalid"},
        {"RLE8 at 24 bpp", with(rgb24(), [](Bmp& b) { b.compression = 1; }), C::BadBitCount,
         "bits per pixel 24 is invalid with compression RLE8"},
        {"RLE4 at 8 bpp", with(pal8(), [](Bmp& b) { b.compression = 2; }), C::BadBitCount,
         "bits per pixel 8 is invalid with compression RLE4"},
        {"bit fields at 24 bpp", bitfields(24, {4, 2, 1}).bytes(), C::BadBitCount,
         "bits per pixel 24 is invalid with compression bit fields"},
        {"compression 6 at 24 bpp",
         with(bitfields(24, {4, 2, 1, 8}), [](Bmp& b) { b.compression = 6; }), C::BadBitCount,
         "bits per pixel 24 is invalid with compression bit fields with alpha"},
        {"compression 6 masks cut off",
         cut(with(bitfields(32, {4, 2, 1, 8}), [](Bmp& b) { b.compression = 6; }), 66),
         C::Truncated, "file is truncated: bit-field masks need 70 bytes, 66 available"},
        {"compression 6 in an OS/2 2.x header",
         with(bitfields(16, {}),
              [](Bmp& b) {
                  // In this header compression numbers have meanings of their own: 3 is Huffman
                  // coding there but bit fields in the 40-byte header. Both 3 and 6 are therefore
                  // expected to be refused as unsupported, not read as masks.
                  b.headerSize = 64;
                  b.compression = 6;
              }),
         C::UnsupportedCompression, "unsupported compression 6"},
        {"compression 7", with(rgb24(), [](Bmp& b) { b.compression = 7; }),
         C::UnsupportedCompression, "unsupported compression 7"},
        {"OS/2 Huffman", with(bitfields(16, {}), [](Bmp& b) { b.headerSize = 64; }),
         C::UnsupportedCompression, "unsupported compression 3"},
        {"width 0", with(rgb24(), [](Bmp& b) { b.width = 0; }), C::BadDimensions,
         "width 0 is invalid"},
        {"width -2", with(rgb24(), [](Bmp& b) { b.width = -2; }), C::BadDimensions,
         "width -2 is invalid"},
        {"height 0", with(rgb24(), [](Bmp& b) { b.height = 0; }), C::BadDimensions,
         "height 0 is invalid"},
        {"OS/2 1.x width 0",
         with(rgb24(),
              [](Bmp& b) {
                  // The 12-byte header keeps the width in two bytes, so this case covers a
                  // different reading of the field than the width 0 case above.
                  b.headerSize = 12;
                  b.width = 0;
              }),
         C::BadDimensions, "width 0 is invalid"},
        {"top-down RLE", with(rle8({0, 1}), [](Bmp& b) { b.height = -2; }), C::BadDimensions,
         "top-down rows are not allowed with run-length compression"},
        {"100000 x 100000", with(rgb24(), [](Bmp& b) { b.width = b.height = 100000; }), C::TooLarge,
         "dimensions 100000 x 100000 exceed the limit"},
        {"too many pixels", with(rgb24(), [](Bmp& b) { b.width = b.height = 65535; }), C::TooLarge,
         "dimensions 65535 x 65535 exceed the limit"},
        {"height -2^31", with(rgb24(), [](Bmp& b) { b.height = INT32_MIN; }), C::TooLarge,
         "dimensions 2 x 2147483648 exceed the limit"},
        {"RLE too many pixels",
         with(rle8({0, 1}),
              [](Bmp& b) {
                  // Each side fits in 16 bits, but together they make 4294836225 pixels.
                  // Run-length data has no length that follows from the size, so the refusal has
                  // to come from the dimensions and not from missing pixel bytes.
                  b.width = 65535;
                  b.height = 65535;
              }),
         C::TooLarge, "dimensions 65535 x 65535 exceed the limit"},
        {"257 colours, 2 stored", with(pal8(), [](Bmp& b) { b.colorsUsed = 257; }),
         C::BadPaletteSize, "palette of 257 colours needs 1028 bytes, 16 available"},
        {"palette past the end", with(pal8(), [](Bmp& b) { b.colorsUsed = 16; }), C::BadPaletteSize,
         "palette of 16 colours needs 64 bytes, 16 available"},
        {"masks all 0", bitfields(32, {0, 0, 0}).bytes(), C::BadBitfields,
         "bit-field masks are all zero"},
        {"masks overlap", bitfields(32, {0xFF00, 0x0FF0, 0xF}).bytes(), C::BadBitfields,
         "bit-field masks overlap"},
        {"mask with a gap", bitfields(32, {0xF0F00, 0xF0, 0xF}).bytes(), C::BadBitfields,
         "bit-field mask 0x000F0F00 is not contiguous"},
        {"16-bit mask over 16 bits", bitfields(16, {0x1F800, 0x7E0, 0x1F}).bytes(), C::BadBitfields,
         "bit-field mask 0x0001F800 does not fit in 16 bits per pixel"},
        {"masks cut off", cut(bitfields(32, {4, 2, 1}).bytes(), 60), C::Truncated,
         "file is truncated: bit-field masks need 66 bytes, 60 available"},
        {"offset past the end", with(rgb24(), [](Bmp& b) { b.offset = 1000; }), C::BadPixelOffset,
         "pixel data offset 1000 is past the end of the file (70 bytes)"},
        {"offset in the header", with(rgb24(), [](Bmp& b) { b.offset = 20; }), C::BadPixelOffset,
         "pixel data offset 20 points inside the headers"},
        {"pixel data short by a byte", cut(rgb24().bytes(), 69), C::Truncated,
         "file is truncated: pixel data needs 16 bytes, 15 available"},
        {"pixel data of a wide image", with(rgb24(), [](Bmp& b) { b.width = 60000; }), C::Truncated,
         "file is truncated: pixel data needs 360000 bytes, 16 available"},
        {"RLE run past the row", rle8({5, 1, 0, 1}).bytes(), C::BadRle,
         "bad run-length data at byte 62: a run of 5 goes past the end of row 0"},
        {"RLE absolute run past the row", rle8({2, 1, 0, 3, 1, 1, 1, 0, 0, 1}).bytes(), C::BadRle,
         "bad run-length data at byte 64: a run of 3 goes past the end of row 0"},
        {"RLE delta out of the image", rle8({0, 2, 1, 3, 0, 1}).bytes(), C::BadRle,
         "bad run-length data at byte 62: a move of 1, 3 leaves the image"},
        {"RLE without an end", rle8({4, 1, 0, 0}).bytes(), C::BadRle,
         "bad run-length data at byte 66: the data ends before the end of the bitmap"},
        {"RLE absolute run cut off", rle8({0, 4, 1, 1}).bytes(), C::BadRle,
         "bad run-length data at byte 62: the file ends inside it"},
        {"RLE offset at the end", with(rle8({}), [](Bmp& b) { b.offset = 62; }), C::BadRle,
         "bad run-length data at byte 62: the data ends before the end of the bitmap"},
    };
    TempDir dir;
    for (const auto& c : cases) {
        // Both entry points share the parser; the file one reads through its own source.
        const std::string path = writeTemp(dir, "damaged.bmp", c.bytes);
        for (bool fromFile : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (fromFile ? " (file)" : " (memory)"));
            // An error has to name its source: the path for a file, and for memory the name the
            // caller passed in.
            const std::string name = fromFile ? path : "x.bmp";
            try {
                // The result is dropped, since returning at all is the failure reported on the
                // next line.
                fromFile ? readBmp(path) : decodeBmp(c.bytes, name);
                ADD_FAILURE() << "loaded";
            } catch (const BmpError& e) {
                EXPECT_EQ(e.code(), c.code);
                EXPECT_EQ(e.kind(), ErrorKind::DamagedBitmap);
                EXPECT_EQ(e.file(), name);
                // The same text is expected from both entry points, so positions and byte counts
                // may not depend on how the bytes are read.
                EXPECT_EQ(e.detail(), c.what);
            }
        }
    }
}

TEST(BmpReader, SmallFilesDecodeToKnownPixels)
{
    // Fields narrower or wider than 8 bits are scaled to 0..255 and rounded. In the 5-5-5 case the
    // second pixel is 0x0C03, red 3 and blue 3, and 3 * 255 / 31 = 24.7 gives 25, or 0x19. In
    // 5-6-5, 0x0820 has red 1 and green 1, which give 8 and 4. In 10-10-10, 512 * 255 / 1023 =
    // 127.6 gives 128, while a blue of 1 rounds down to 0.
    const struct {
        const char* name;
        // Within a byte the leftmost pixel is in the highest bits. In the 4-bit case 0x21 0x30
        // holds the indices 2, 1 and 3. In the 1-bit case the row 0x80 0x80 sets pixels 0 and 8,
        // and the 0xFF 0xFF after it is padding that must not show.
        std::vector<std::uint8_t> bytes;
        int width;
        // The file's rows run the other way unless the height is negative, so in the 9-wide case
        // the last nine words belong to the first four pixel bytes.
        std::vector<std::uint32_t> words;  // top-down
    } cases[] = {
        {"1 bpp, 9 wide: bits past the width are padding",
         Bmp{.width = 9,
             .bpp = 1,
             .palette = palette({0x102030, 0xA0B0C0}),
             .pixels = {0x80, 0x80, 0xFF, 0xFF, 0x55, 0x00, 0x00, 0x00}}
             .bytes(),
         9,
         {0x102030, 0xA0B0C0, 0x102030, 0xA0B0C0, 0x102030, 0xA0B0C0, 0x102030, 0xA0B0C0, 0x102030,
          0xA0B0C0, 0x102030, 0x102030, 0x102030, 0x102030, 0x102030, 0x102030, 0x102030,
          0xA0B0C0}},
        {"4 bpp, 3 wide, 3 colours: index 3 reads black",
         Bmp{.width = 3,
             .height = 1,
             .bpp = 4,
             .colorsUsed = 3,
             .palette = palette({0x010101, 0x020202, 0x030303}),
             .pixels = {0x21, 0x30, 0, 0}}
             .bytes(),
         3,
         {0x030303, 0x020202, 0}},
        {"8 bpp with 300 colours: the first 256 count, the pixel data follows all 300",
         Bmp{.width = 3,
             .height = 1,
             .bpp = 8,
             .colorsUsed = 300,
             .palette = countingPalette(300),
             .pixels = {255, 0, 7, 0}}
             .bytes(),
         3,
         {0xFF00FF, 0x000000, 0x070007}},
        {"1 bpp with 3 colours: the first 2 count",
         Bmp{.width = 2,
             .height = 1,
             .bpp = 1,
             .colorsUsed = 3,
             .palette = countingPalette(3),
             .pixels = {0x40, 0, 0, 0}}
             .bytes(),
         2,
         {0x000000, 0x010001}},
        {"OS/2 1.x: 3-byte palette entries, cut short by the pixel offset",
         Bmp{.headerSize = 12,
             .width = 2,
             .height = 1,
             .bpp = 8,
             .palette = palette({0x112233, 0x445566}, 3),
             .pixels = {1, 2, 0, 0}}
             .bytes(),
         2,
         {0x445566, 0}},
        {"OS/2 2.x, 16-byte header",
         Bmp{.headerSize = 16,
             .width = 1,
             .height = 2,
             .bpp = 8,
             .palette = palette({0xABCDEF, 0x123456}),
             .pixels = {1, 0, 0, 0, 0, 0, 0, 0}}
             .bytes(),
         1,
         {0xABCDEF, 0x123456}},
        {"OS/2 2.x, 64-byte header, 24 bpp",
         Bmp{.headerSize = 64, .width = 1, .height = 1, .pixels = {0x33, 0x22, 0x11, 0}}.bytes(),
         1,
         {0x112233}},
        {"24 bpp top-down",
         Bmp{.width = 1, .height = -2, .pixels = {1, 2, 3, 0, 4, 5, 6, 0}}.bytes(),
         1,
         {0x030201, 0x060504}},
        {"16 bpp 5-5-5: 31 reads 255, 3 reads 25, the top bit is ignored",
         Bmp{.width = 2, .height = 1, .bpp = 16, .pixels = {0xFF, 0xFF, 0x03, 0x0C}}.bytes(),
         2,
         {0xFFFFFF, 0x190019}},
        {"16 bpp 5-6-5 in a 56-byte header",
         Bmp{.headerSize = 56,
             .width = 1,
             .height = 1,
             .bpp = 16,
             .compression = 3,
             .masks = {0xF800, 0x07E0, 0x001F},
             .pixels = {0x20, 0x08, 0, 0}}
             .bytes(),
         1,
         {0x080400}},
        {"16 bpp 4-4-4 in a 124-byte header",
         Bmp{.headerSize = 124,
             .width = 1,
             .height = 1,
             .bpp = 16,
             .compression = 3,
             .masks = {0x0F00, 0x00F0, 0x000F},
             .pixels = {0x1F, 0x08, 0, 0}}
             .bytes(),
         1,
         {0x8811FF}},
        {"16 bpp with no blue field",
         Bmp{.width = 1,
             .height = 1,
             .bpp = 16,
             .compression = 3,
             .masks = {0xFF00, 0x00FF, 0},
             .pixels = {0x80, 0x7F, 0, 0}}
             .bytes(),
         1,
         {0x7F8000}},
        {"32 bpp 10-10-10 fields after a 40-byte header: 1023 reads 255, 512 reads 128",
         Bmp{.width = 2,
             .height = 1,
             .bpp = 32,
             .compression = 3,
             .masks = {0x3FF00000, 0x000FFC00, 0x000003FF},
             .pixels = {0x01, 0xFC, 0xFF, 0x3F, 0x00, 0x00, 0x00, 0x20}}
             .bytes(),
         2,
         {0xFFFF00, 0x800000}},
        {"32 bpp, compression 6: four masks after a 40-byte header, alpha dropped",
         Bmp{.width = 2,
             .height = 1,
             .bpp = 32,
             .compression = 6,
             .masks = {0x0000FF00, 0x00FF0000, 0xFF000000, 0x000000FF},
             .pixels = {0x80, 0x01, 0x02, 0x03, 0x00, 0x10, 0x20, 0x30}}
             .bytes(),
         2,
         {0x010203, 0x102030}},
        {"16 bpp 4-4-4-4, compression 6 in a 56-byte header",
         Bmp{.headerSize = 56,
             .width = 1,
             .height = 1,
             .bpp = 16,
             .compression = 6,
             .masks = {0x0F00, 0x00F0, 0x000F, 0xF000},
             .pixels = {0x1F, 0xF8, 0, 0}}
             .bytes(),
         1,
         {0x8811FF}},
        {"32 bpp without masks: the fourth byte is dropped",
         Bmp{.width = 1, .height = 1, .bpp = 32, .pixels = {1, 2, 3, 0xFF}}.bytes(),
         1,
         {0x030201}},
        {"RLE8: runs, delta and end of line; skipped pixels take palette entry 0",
         with(pal8(),
              [](Bmp& b) {
                  b.height = 3;
                  b.compression = 1;
                  b.colorsUsed = 3;
                  // Entry 0 is deliberately not black here: a skipped pixel filled with it can be
                  // told from one left at 0.
                  b.palette = palette({0x0A0A0A, 0x0B0B0B, 0x0C0C0C});
                  // Step by step from the bottom row: one pixel of 1; a move of 2 right and 1 up,
                  // to x = 3 in the middle row; one pixel of 2; end of line; three literal pixels
                  // 2, 1, 2 with a 0 that pads them to an even count; end of bitmap.
                  b.pixels = {1, 1, 0, 2, 2, 1, 1, 2, 0, 0, 0, 3, 2, 1, 2, 0, 0, 1};
              }),
         4,
         {0x0C0C0C, 0x0B0B0B, 0x0C0C0C, 0x0A0A0A,  // absolute run 2 1 2, padded
          0x0A0A0A, 0x0A0A0A, 0x0A0A0A, 0x0C0C0C,  // delta (2, 1) then one pixel 2
          0x0B0B0B, 0x0A0A0A, 0x0A0A0A, 0x0A0A0A}},
        {"RLE4: alternating run, absolute run of 3 bytes with padding",
         with(pal8(),
              [](Bmp& b) {
                  // An odd width makes the run stop in the middle of its pair of colours, and the
                  // literal pixels in the middle of a byte.
                  b.width = 5;
                  b.height = 2;
                  b.bpp = 4;
                  b.compression = 2;
                  b.colorsUsed = 3;
                  b.palette = palette({0x0A0A0A, 0x0B0B0B, 0x0C0C0C});
                  // The run of 5 with 0x12 alternates 1 2 1 2 1. After the end of line come five
                  // literal pixels from 0x21 0x02 0x10, that is 2 1 0 2 1; the last half byte is
                  // unused. Three bytes are odd, so a 0 pads them before the end of bitmap.
                  b.pixels = {5, 0x12, 0, 0, 0, 5, 0x21, 0x02, 0x10, 0, 0, 1};
              }),
         5,
         {0x0C0C0C, 0x0B0B0B, 0x0A0A0A, 0x0C0C0C, 0x0B0B0B,  // absolute run 2 1 0 2 1
          0x0B0B0B, 0x0C0C0C, 0x0B0B0B, 0x0C0C0C, 0x0B0B0B}},
        {"RLE8 ends at the top row's end of line without end of bitmap",
         rle8({4, 1, 0, 0, 2, 1, 0, 0, 7, 7}).bytes(),
         4,
         {0xFFFFFF, 0xFFFFFF, 0, 0, 0xFFFFFF, 0xFFFFFF, 0xFFFFFF, 0xFFFFFF}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TBitmap b = decodeBmp(c.bytes, "x.bmp");
        // The list of words has no shape of its own: 9 x 2 and 2 x 9 give the same count. The
        // width is checked first, and the count below then fixes the height.
        ASSERT_EQ(b.Width(), c.width);
        ASSERT_EQ(static_cast<std::size_t>(b.Width()) * static_cast<std::size_t>(b.Height()),
                  c.words.size());
        // In the last case this also shows that reading stops once the top row is ended: the bytes
        // 7, 7 behind it would be a run too long for any row.
        EXPECT_EQ(wordsOf(b), c.words);
    }
}

// A 4 x 2 RLE4 image whose stream is `stream`.
std::vector<std::uint8_t> rle4(std::vector<std::uint8_t> stream)
{
    // Both fields have to change together, since compression 2 is refused at 8 bits per pixel.
    // Width, height, palette and the stream's start at byte 62 stay those of pal8().
    return with(pal8(), [&](Bmp& b) {
        b.bpp = 4;
        b.compression = 2;
        b.pixels = std::move(stream);
    });
}

// Runs, absolute runs and moves that end exactly at the end of a row or of the image are read;
// one pixel further is refused. The images are 4 x 2 with palette {black, white}: skipped pixels
// stay black. Rows are stored bottom-up, so the last pixel of the image's stream is the top
// row's last; the bottom row's last is the last word in memory.
TEST(BmpReader, RunsEndingAtTheEndOfTheImage)
{
    constexpr std::uint32_t W = 0xFFFFFF;
    // Eight words are the full 4 x 2 image.
    const std::vector<std::uint32_t> white(8, W);
    // Cases come in pairs, one that just fits and one a step too far. A move may stop at column 4
    // or row 2, right behind the last pixel, because nothing is drawn there: {4, 1, 0, 2, 0, 2}
    // fills the bottom row, moves up 2 and ends the image. With a move of 3 it is refused.
    const struct {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::vector<std::uint32_t> words;  // top-down; empty: refused with `what`
        // Rows in the text are counted as stored, so row 1 is the top one. In {4, 1, 0, 0, 2, 1,
        // 3, 1, 0, 1} the run of 3 is the fourth pair, at 62 + 6 = 68, and begins at column 2,
        // where two pixels are left.
        const char* what;
    } cases[] = {
        {"RLE8 runs of 4 in each row", rle8({4, 1, 0, 0, 4, 1, 0, 1}).bytes(), white, ""},
        {"RLE8 runs of 2 and 3 in the top row",
         rle8({4, 1, 0, 0, 2, 1, 3, 1, 0, 1}).bytes(),
         {},
         "bad run-length data at byte 68: a run of 3 goes past the end of row 1"},
        {"RLE8 run of 1, absolute run of 3 in each row",
         rle8({1, 1, 0, 3, 1, 1, 1, 0, 0, 0, 1, 1, 0, 3, 1, 1, 1, 0, 0, 1}).bytes(), white, ""},
        {"RLE8 run of 2, absolute run of 3 in the top row",
         rle8({4, 1, 0, 0, 2, 1, 0, 3, 1, 1, 1, 0, 0, 1}).bytes(),
         {},
         "bad run-length data at byte 68: a run of 3 goes past the end of row 1"},
        {"RLE8 absolute run of 5 in the top row",
         rle8({4, 1, 0, 0, 0, 5, 1, 1, 1, 1, 1, 0, 0, 1}).bytes(),
         {},
         "bad run-length data at byte 66: a run of 5 goes past the end of row 1"},
        {"RLE8 move right to the end of the bottom row",
         rle8({0, 2, 4, 0, 0, 0, 4, 1, 0, 1}).bytes(),
         {W, W, W, W, 0, 0, 0, 0},
         ""},
        {"RLE8 move right one past the bottom row",
         rle8({0, 2, 5, 0, 0, 0, 4, 1, 0, 1}).bytes(),
         {},
         "bad run-length data at byte 62: a move of 5, 0 leaves the image"},
        {"RLE8 move up to just above the top row",
         rle8({4, 1, 0, 2, 0, 2}).bytes(),
         {0, 0, 0, 0, W, W, W, W},
         ""},
        {"RLE8 move up one further",
         rle8({4, 1, 0, 2, 0, 3}).bytes(),
         {},
         "bad run-length data at byte 64: a move of 0, 3 leaves the image"},
        {"RLE4 runs of 4 in each row", rle4({4, 0x11, 0, 0, 4, 0x11, 0, 1}), white, ""},
        {"RLE4 runs of 2 and 3 in the top row",
         rle4({4, 0x11, 0, 0, 2, 0x11, 3, 0x11, 0, 1}),
         {},
         "bad run-length data at byte 68: a run of 3 goes past the end of row 1"},
        // Three pixels in two bytes: the second byte's low half is not a pixel.
        {"RLE4 run of 1, absolute run of 3 in each row",
         rle4({1, 0x10, 0, 3, 0x11, 0x10, 0, 0, 1, 0x10, 0, 3, 0x11, 0x10, 0, 1}), white, ""},
        {"RLE4 run of 2, absolute run of 3 in the top row",
         rle4({4, 0x11, 0, 0, 2, 0x11, 0, 3, 0x11, 0x10, 0, 1}),
         {},
         "bad run-length data at byte 68: a run of 3 goes past the end of row 1"},
        {"RLE4 absolute run of 5 in the top row",
         rle4({4, 0x11, 0, 0, 0, 5, 0x11, 0x11, 0x10, 0, 0, 1}),
         {},
         "bad run-length data at byte 66: a run of 5 goes past the end of row 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            const TBitmap b = decodeBmp(c.bytes, "x.bmp");
            if (c.words.empty()) {
                ADD_FAILURE() << "loaded";
                // Skips the checks on size and words, which have nothing to compare with when a
                // refusal was expected.
                continue;
            }
            ASSERT_EQ(b.Width(), 4);
            EXPECT_EQ(wordsOf(b), c.words);
        } catch (const BmpError& e) {
            // A case that lists words should have loaded, so an exception there is a failure; the
            // detail is printed to show why.
            EXPECT_TRUE(c.words.empty()) << e.detail();
            EXPECT_EQ(e.code(), BmpErrorCode::BadRle);
            EXPECT_EQ(e.detail(), c.what);
        }
    }
}

TEST(BmpReader, WrittenBitmapsReadBack)
{
    TempDir dir;
    // The last size spans more than one block of rows in the file reader.
    for (auto [w, h] : {std::pair{1, 1}, std::pair{3, 2}, std::pair{257, 3}, std::pair{700, 600}}) {
        SCOPED_TRACE(std::to_string(w) + " x " + std::to_string(h));
        const TBitmap b = test_support::randomBitmap(w, h, static_cast<unsigned>(w));
        // A round trip shows only that writer and reader agree with each other. That the reader
        // follows the format is shown by the fixed bytes in the tests above.
        EXPECT_EQ(decodeBmp(encodeBmp(b), "x.bmp"), b);
        writeBmp(b, dir.file("b.bmp"));
        // The same bitmap through a file, which reads in blocks of rows, must come out equal to
        // the one written.
        EXPECT_EQ(readBmp(dir.file("b.bmp")), b);
    }
}

TEST(BmpReader, UnreadableFilesAreOpenErrors)
{
    TempDir dir;
    // The reasons are the system's own error texts, so they hold for its untranslated messages. An
    // empty name stands for the folder itself; Linux lets a folder be opened for reading and fails
    // at the first read, yet the same CannotOpen is expected for it.
    const struct {
        std::string path;
        std::string reason;
    } cases[] = {
        {dir.file("missing.bmp"), "No such file or directory"},
        {dir.file(""), "Is a directory"},
    };
    for (const auto& c : cases) {
        try {
            readBmp(c.path);
            ADD_FAILURE() << c.path << " loaded";
        } catch (const EFOpenError& e) {
            EXPECT_EQ(e.kind(), ErrorKind::CannotOpen);
            EXPECT_EQ(e.file(), c.path);
            EXPECT_EQ(e.detail(), c.reason);
        }
    }
}

}  // namespace
}  // namespace orvane
