#include "normalmap.h"
#include "Maths.h"
#include "heightfield.h"
#include "normalmap_internal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvane {
namespace {

using Image = std::vector<std::uint32_t>;
using LevelFn = std::function<unsigned(int, int)>;

Image makeImage(int w, int h, const LevelFn& red)
{
    Image img(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            img[static_cast<std::size_t>(y) * w + x] = packRgb(red(x, y), 0, 0);
    return img;
}

Image reference(const Image& src, int w, int h)
{
    Image out(src.size(), 0xDEADBEEF);
    normalMapReference(src.data(), w, h, out.data());
    return out;
}

Image fast(const Image& src, int w, int h, unsigned threads)
{
    Image out(src.size(), 0xDEADBEEF);
    normalMap(src.data(), w, h, out.data(), threads);
    return out;
}

std::string rgb(std::uint32_t c)
{
    return std::to_string((c >> 16) & 0xFF) + "," + std::to_string((c >> 8) & 0xFF) + "," +
           std::to_string(c & 0xFF);
}

// The instruction sets of the row loop this processor can run.
std::vector<detail::RowCode> rowCodes()
{
    std::vector<detail::RowCode> codes;
    for (auto c : {detail::RowCode::Generic, detail::RowCode::Avx2, detail::RowCode::Avx512})
        if (c <= detail::bestRowCode())
            codes.push_back(c);
    return codes;
}

// Runs f(what) on each of them, then goes back to the best.
void onEveryRowCode(const std::function<void(const std::string&)>& f)
{
    for (detail::RowCode c : rowCodes()) {
        detail::useRowCode(c);
        f(c == detail::RowCode::Generic ? " generic"
          : c == detail::RowCode::Avx2  ? " avx2"
                                        : " avx512");
    }
    detail::useRowCode(detail::bestRowCode());
}

// Fast path on one, two and three threads, and with each instruction set, must give exactly the
// reference's bits.
void expectSameAsReference(const Image& src, int w, int h, const std::string& what)
{
    const Image ref = reference(src, w, h);
    onEveryRowCode([&](const std::string& code) {
        for (unsigned threads : {1u, 2u, 3u}) {
            const Image got = fast(src, w, h, threads);
            for (std::size_t i = 0; i < ref.size(); ++i) {
                if (got[i] != ref[i]) {
                    ADD_FAILURE() << what << code << ", " << threads << " thread(s): pixel ("
                                  << i % w << ", " << i / w << ") fast " << rgb(got[i])
                                  << " reference " << rgb(ref[i]);
                    return;
                }
            }
        }
    });
}

// A height field with its samples.
struct Field {
    int width = 0;
    int height = 0;
    int depth = 8;
    std::vector<std::uint16_t> samples;
    HeightField view() const { return {samples.data(), width, height, depth}; }
};

Field makeField(int w, int h, int depth, const LevelFn& level)
{
    Field f{w, h, depth, std::vector<std::uint16_t>(static_cast<std::size_t>(w) * h)};
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            f.samples[static_cast<std::size_t>(y) * w + x] =
                static_cast<std::uint16_t>(level(x, y));
    return f;
}

// Every output of a field as triples of channels: 8-bit output unpacked, 16-bit as it is.
std::vector<unsigned> output(const Field& f, const NormalMapOptions& o, int outDepth,
                             std::optional<unsigned> threads)
{
    const std::size_t n = f.samples.size();
    std::vector<unsigned> out;
    if (outDepth == 8) {
        std::vector<std::uint32_t> words(n, 0xDEADBEEF);
        if (threads)
            normalMap8(f.view(), o, words.data(), *threads);
        else
            normalMap8Reference(f.view(), o, words.data());
        for (std::uint32_t w : words)
            out.insert(out.end(), {(w >> 16) & 0xFFu, (w >> 8) & 0xFFu, w & 0xFFu, w >> 24});
    } else {
        std::vector<std::uint16_t> triples(3 * n, 0xBEEF);
        if (threads)
            normalMap16(f.view(), o, triples.data(), *threads);
        else
            normalMap16Reference(f.view(), o, triples.data());
        for (std::size_t i = 0; i < n; ++i)
            out.insert(out.end(), {triples[3 * i], triples[3 * i + 1], triples[3 * i + 2], 0u});
    }
    return out;
}

const char* kernelName(Kernel k)
{
    switch (k) {
        case Kernel::Sobel:
            return "sobel";
        case Kernel::Scharr:
            return "scharr";
        case Kernel::Prewitt:
            return "prewitt";
        case Kernel::Central:
            return "central";
        case Kernel::Sobel5:
            return "sobel5";
    }
    return "?";
}

std::string describe(const NormalMapOptions& o, int outDepth)
{
    return std::string(kernelName(o.kernel)) + " strength " +
           std::to_string(static_cast<double>(o.strength)) + (o.directx ? " directx" : "") +
           (o.edges == Edges::Clamp ? " clamp" : " wrap") + (o.invert ? " invert" : "") +
           (o.flipX ? " flip-x" : "") + (o.normalZ == NormalZ::Unsigned ? " unsigned-z" : "") +
           (o.twoChannel ? " two-channel" : "") + ", output " + std::to_string(outDepth) + "-bit";
}

// normalMap8 and normalMap16 on one, two and three threads, and with each instruction set,
// against their references.
void expectFieldSameAsReference(const Field& f, const NormalMapOptions& o, const std::string& what)
{
    for (int outDepth : {8, 16}) {
        const auto ref = output(f, o, outDepth, std::nullopt);
        onEveryRowCode([&](const std::string& code) {
            for (unsigned threads : {1u, 2u, 3u}) {
                const auto got = output(f, o, outDepth, threads);
                for (std::size_t i = 0; i < ref.size(); i += 4) {
                    if (!std::equal(ref.begin() + i, ref.begin() + i + 4, got.begin() + i)) {
                        const std::size_t p = i / 4;
                        ADD_FAILURE()
                            << what << code << ", " << f.depth << "-bit heights, "
                            << describe(o, outDepth) << ", " << threads << " thread(s): pixel ("
                            << p % f.width << ", " << p / f.width << ") fast " << got[i] << ","
                            << got[i + 1] << "," << got[i + 2] << " reference " << ref[i] << ","
                            << ref[i + 1] << "," << ref[i + 2];
                        return;
                    }
                }
            }
        });
    }
}

NormalMapOptions withKernel(Kernel kernel, NormalMapOptions o = {})
{
    o.kernel = kernel;
    return o;
}

// Every combination of the options, with these strengths.
std::vector<NormalMapOptions> everyOption(std::initializer_list<long double> strengths)
{
    std::vector<NormalMapOptions> all;
    for (long double s : strengths)
        for (bool dx : {false, true})
            for (Edges e : {Edges::Wrap, Edges::Clamp})
                all.push_back({s, dx, e});
    return all;
}

struct WorkedValue {
    const char* situation;
    int width;
    int height;
    LevelFn red;
    int x;
    int y;
    unsigned r, g, b;
};

TEST(NormalMap, WorkedValues)
{
    const std::vector<WorkedValue> table = {
        {"flat red 0", 8, 8, [](int, int) { return 0u; }, 3, 3, 128, 128, 255},
        {"flat red 255", 8, 8, [](int, int) { return 255u; }, 3, 3, 128, 128, 255},
        {"flat red 128", 8, 8, [](int, int) { return 128u; }, 3, 3, 128, 128, 255},
        {"flat red 130", 8, 8, [](int, int) { return 130u; }, 3, 3, 127, 127, 255},
        {"1 x 1 red 0", 1, 1, [](int, int) { return 0u; }, 0, 0, 128, 128, 255},
        {"1 x 1 red 130", 1, 1, [](int, int) { return 130u; }, 0, 0, 127, 127, 255},
        {"left 0, right 1", 3, 3, [](int x, int) { return x == 2 ? 255u : 0u; }, 1, 1, 4, 128, 158},
        {"left 1, right 0", 3, 3, [](int x, int) { return x == 0 ? 255u : 0u; }, 1, 1, 251, 128,
         158},
        {"upper 1, lower 0", 3, 3, [](int, int y) { return y == 0 ? 255u : 0u; }, 1, 1, 128, 4,
         158},
        {"ramp, column 10", 256, 4, [](int x, int) { return unsigned(x); }, 10, 2, 124, 128, 254},
        {"ramp, column 0 wraps", 256, 4, [](int x, int) { return unsigned(x); }, 0, 2, 251, 128,
         158},
    };
    for (const auto& row : table) {
        const Image src = makeImage(row.width, row.height, row.red);
        const std::size_t at = static_cast<std::size_t>(row.y) * row.width + row.x;
        const std::string want =
            std::to_string(row.r) + "," + std::to_string(row.g) + "," + std::to_string(row.b);
        EXPECT_EQ(rgb(reference(src, row.width, row.height)[at]), want) << row.situation;
        EXPECT_EQ(rgb(fast(src, row.width, row.height, 0)[at]), want) << row.situation;
        // The same levels as an 8-bit height field with the default options.
        const Field f = makeField(row.width, row.height, 8, row.red);
        std::vector<std::uint32_t> words(f.samples.size());
        normalMap8(f.view(), {}, words.data());
        EXPECT_EQ(rgb(words[at]), want) << row.situation << ", height field";
    }
}

// Values worked out by hand (in exact arithmetic) for the options.
TEST(NormalMap, WorkedValuesWithOptions)
{
    struct Case {
        const char* situation;
        int width, height, depth;
        LevelFn level;
        NormalMapOptions options;
        int outDepth;
        int x, y;
        std::array<unsigned, 3> want;
    };
    const auto ramp = [](int x, int) { return unsigned(x); };
    const auto leftRight = [](int x, int) { return x == 2 ? 255u : 0u; };
    const auto upperLower = [](int, int y) { return y == 0 ? 255u : 0u; };
    const std::vector<Case> table = {
        // Clamped, the first column is its own left neighbour: gh = 4/255 instead of -4 254/255.
        {"ramp, column 0 clamped",
         256,
         4,
         8,
         ramp,
         {1, false, Edges::Clamp},
         8,
         0,
         2,
         {126, 128, 254}},
        {"ramp, column 255 clamped",
         256,
         4,
         8,
         ramp,
         {1, false, Edges::Clamp},
         8,
         255,
         2,
         {126, 128, 254}},
        {"upper 1, lower 0, directx",
         3,
         3,
         8,
         upperLower,
         {1, true, Edges::Wrap},
         8,
         1,
         1,
         {128, 251, 158}},
        {"left 0, right 1, strength 2",
         3,
         3,
         8,
         leftRight,
         {2, false, Edges::Wrap},
         8,
         1,
         1,
         {1, 128, 143}},
        {"left 0, right 1, 16-bit output", 3, 3, 8, leftRight, {}, 16, 1, 1, {979, 32768, 40715}},
        {"flat 0, 16-bit output",
         4,
         4,
         16,
         [](int, int) { return 0u; },
         {},
         16,
         2,
         2,
         {32768, 32768, 65535}},
        {"upper 1, lower 0, 16-bit, strength 0.5, directx",
         3,
         3,
         16,
         [](int, int y) { return y == 0 ? 65535u : 0u; },
         {0.5L, true, Edges::Clamp},
         16,
         1,
         1,
         {32768, 62075, 47421}},
        {"left 0, right 1 in 16 bits",
         3,
         3,
         16,
         [](int x, int) { return x == 2 ? 65535u : 0u; },
         {},
         8,
         1,
         1,
         {4, 128, 158}},
    };
    for (const auto& c : table) {
        const Field f = makeField(c.width, c.height, c.depth, c.level);
        const std::size_t at = 4 * (static_cast<std::size_t>(c.y) * c.width + c.x);
        for (std::optional<unsigned> threads : {std::optional<unsigned>{}, {0u}}) {
            const auto got = output(f, c.options, c.outDepth, threads);
            EXPECT_EQ((std::array<unsigned, 3>{got[at], got[at + 1], got[at + 2]}), c.want)
                << c.situation << (threads ? ", fast" : ", reference");
        }
    }
}

// The colour of the normal (-h, -v, 255) / |(-h, -v, 255)| for Sobel sums of h and v levels of
// 255, each component c as trunc(c * m + m + 1) with 2m + 1 the output's top value. Double
// precision is enough for the sums of CornersOfEachEdgeMode: none lies within 0.01 of a
// truncation boundary.
std::array<unsigned, 3> colourOfSums(int h, int v, int outDepth)
{
    const double m = outDepth == 8 ? 127.0 : 32767.0;
    const double n = std::sqrt(double(h) * h + double(v) * v + 255.0 * 255.0);
    auto c = [&](double component) { return static_cast<unsigned>(component / n * m + m + 1.0); };
    return {c(-h), c(-v), c(255.0)};
}

// The four corners of a 4 x 3 map with no symmetry, in each edge mode, worked by hand:
//
//        x=0  1    2    3
//   y=0   10  40   90  160
//   y=1   30  75  120  200
//   y=2   60  100 175  250
//
// With the neighbourhood  ul um ur / cl . cr / dl dm dr  (u the row above, l the column to the
// left), h = (ur + 2 cr + dr) - (ul + 2 cl + dl) and v = (ul + 2 um + ur) - (dl + 2 dm + dr).
// Wrapped, the row above row 0 is row 2 and the column left of column 0 is column 3; clamped,
// they are row 0 and column 0 themselves.
TEST(NormalMap, CornersOfEachEdgeMode)
{
    const unsigned levels[3][4] = {{10, 40, 90, 160}, {30, 75, 120, 200}, {60, 100, 175, 250}};
    struct Corner {
        Edges edges;
        int x, y;
        int h, v;  // the Sobel sums, in levels
    };
    const Corner corners[] = {
        // 250  60 100 / 160 . 40 / 200  30  75
        {Edges::Wrap, 0, 0, -515, 135},
        // 175 250  60 /  90 . 10 / 120 200  30
        {Edges::Wrap, 3, 0, -365, 185},
        // 200  30  75 / 250 . 100 / 160  10  40
        {Edges::Wrap, 0, 2, -545, 115},
        // 120 200  30 / 175 . 60 /  90 160  10
        {Edges::Wrap, 3, 2, -400, 130},
        //  10  10  40 /  10 . 40 /  30  30  75
        {Edges::Clamp, 0, 0, 135, -95},
        //  90 160 160 /  90 . 160 / 120 200 200
        {Edges::Clamp, 3, 0, 290, -150},
        //  30  30  75 /  60 . 100 /  60  60 100
        {Edges::Clamp, 0, 2, 165, -115},
        // 120 200 200 / 175 . 250 / 175 250 250
        {Edges::Clamp, 3, 2, 305, -205},
    };
    // The same map in 8-bit heights and in 16-bit heights of the same values (level * 257).
    for (int depth : {8, 16}) {
        const Field f = makeField(
            4, 3, depth, [&](int x, int y) { return levels[y][x] * (depth == 8 ? 1u : 257u); });
        for (const Corner& c : corners) {
            const NormalMapOptions o{1.0L, false, c.edges};
            const std::size_t at = 4 * (static_cast<std::size_t>(c.y) * 4 + c.x);
            for (int outDepth : {8, 16}) {
                const std::string what = "corner (" + std::to_string(c.x) + ", " +
                                         std::to_string(c.y) + "), " + std::to_string(depth) +
                                         "-bit heights, " + describe(o, outDepth);
                const std::array<unsigned, 3> want = colourOfSums(c.h, c.v, outDepth);
                auto expectAt = [&](const std::vector<unsigned>& got, const std::string& how) {
                    EXPECT_EQ((std::array<unsigned, 3>{got[at], got[at + 1], got[at + 2]}), want)
                        << what << ", " << how;
                };
                expectAt(output(f, o, outDepth, std::nullopt), "reference");
                onEveryRowCode([&](const std::string& code) {
                    for (unsigned threads : {1u, 2u, 3u})
                        expectAt(output(f, o, outDepth, threads),
                                 std::to_string(threads) + " thread(s)" + code);
                    // The corner's row alone, as one band of the row-by-row maker.
                    std::vector<unsigned> got(at, 0);
                    NormalMapRows rows(f.view(), o, outDepth, c.y, c.y + 1);
                    if (outDepth == 8) {
                        std::vector<std::uint32_t> row(4, 0xDEADBEEF);
                        rows.next(row.data());
                        const std::uint32_t w = row[static_cast<std::size_t>(c.x)];
                        got.insert(got.end(), {(w >> 16) & 0xFFu, (w >> 8) & 0xFFu, w & 0xFFu});
                    } else {
                        std::vector<std::uint16_t> row(12, 0xBEEF);
                        rows.next(row.data());
                        for (int k = 0; k < 3; ++k)
                            got.push_back(row[static_cast<std::size_t>(3 * c.x + k)]);
                    }
                    expectAt(got, "row by row" + code);
                });
            }
        }
    }
    // The pixel-word entry points, which always wrap.
    const Image src = makeImage(4, 3, [&](int x, int y) { return levels[y][x]; });
    for (const Corner& c : corners) {
        if (c.edges != Edges::Wrap)
            continue;
        const std::size_t at = static_cast<std::size_t>(c.y) * 4 + c.x;
        const std::array<unsigned, 3> want = colourOfSums(c.h, c.v, 8);
        const std::string rgbWant =
            std::to_string(want[0]) + "," + std::to_string(want[1]) + "," + std::to_string(want[2]);
        EXPECT_EQ(rgb(reference(src, 4, 3)[at]), rgbWant) << c.x << ", " << c.y;
        EXPECT_EQ(rgb(fast(src, 4, 3, 1)[at]), rgbWant) << c.x << ", " << c.y;
    }
}

TEST(NormalMap, OnlyRedCounts)
{
    std::mt19937 rng(7);
    Image src(64 * 48);
    for (auto& p : src)
        p = rng() & 0x0000FFFFu;  // random green and blue, red 0
    for (std::uint32_t c : fast(src, 64, 48, 0))
        ASSERT_EQ(rgb(c), "128,128,255");
}

TEST(NormalMap, NormalizeLeavesZeroAndNanUnchanged)
{
    const TVector3 zero = Normalize({0, 0, 0});
    EXPECT_EQ(zero.x, 0);
    EXPECT_EQ(zero.z, 0);
    const TVector3 nan = Normalize({NAN, 1, 1});
    EXPECT_TRUE(std::isnan(nan.x));
    EXPECT_EQ(nan.y, 1);
    const TVector3 unit = Normalize({3, 0, 4});
    EXPECT_EQ(unit.x, 0.6L);
    EXPECT_EQ(unit.z, 0.8L);
}

// Samples v * 257 in 16 bits are the heights v / 255 exactly, so they give the pixels of v in
// 8 bits, whatever the options; and the pixel words' red levels give those of the height field.
TEST(NormalMap, SixteenBitSamplesOfEightBitLevelsGiveTheSamePixels)
{
    std::mt19937 rng(11);
    const int w = 23;
    const int h = 19;
    const Field f8 = makeField(w, h, 8, [&](int, int) { return unsigned(rng() % 256); });
    Field f16 = f8;
    f16.depth = 16;
    for (auto& s : f16.samples)
        s = static_cast<std::uint16_t>(s * 257);
    for (const auto& o : everyOption({1.0L, 0.1L, 1e6L}))
        for (int outDepth : {8, 16})
            EXPECT_EQ(output(f8, o, outDepth, 2u), output(f16, o, outDepth, 2u))
                << describe(o, outDepth);
    Image words(f8.samples.size());
    for (std::size_t i = 0; i < words.size(); ++i)
        words[i] = packRgb(f8.samples[i], 0x5A, 0xA5);
    const Image fromWords = fast(words, w, h, 2);
    std::vector<std::uint32_t> fromField(words.size());
    normalMap8(f8.view(), {}, fromField.data(), 2);
    EXPECT_EQ(fromWords, fromField);
}

TEST(NormalMap, RefusesBadFieldsAndIgnoresEmptyOnes)
{
    const std::vector<std::uint16_t> samples = {0, 255, 256, 7};
    std::vector<std::uint32_t> words(4, 0xDEADBEEF);
    std::vector<std::uint16_t> triples(12, 0xBEEF);
    EXPECT_THROW(normalMap8({samples.data(), 2, 2, 8}, {}, words.data()), std::invalid_argument);
    EXPECT_THROW(normalMap16Reference({samples.data(), 2, 2, 12}, {}, triples.data()),
                 std::invalid_argument);
    EXPECT_NO_THROW(normalMap16({samples.data(), 2, 2, 16}, {}, triples.data()));
    words.assign(4, 0xDEADBEEF);
    normalMap8({samples.data(), 0, 2, 16}, {}, words.data());
    normalMap8({samples.data(), 2, -1, 16}, {}, words.data());
    EXPECT_EQ(words, std::vector<std::uint32_t>(4, 0xDEADBEEF));
}

// Exactness of the fast path against the long double reference.

TEST(FastPath, EveryFlatLevel)
{
    for (unsigned level = 0; level < 256; ++level) {
        const Image flat = makeImage(5, 4, [=](int, int) { return level; });
        expectSameAsReference(flat, 5, 4, "flat " + std::to_string(level));
    }
    // Every 16-bit level, each in a band three columns wide whose middle column is flat.
    constexpr int kLevelsPerMap = 4096;
    for (unsigned first = 0; first < 65536; first += kLevelsPerMap) {
        const Field f = makeField(3 * kLevelsPerMap, 3, 16,
                                  [=](int x, int) { return first + unsigned(x / 3); });
        for (const auto& o : {NormalMapOptions{}, NormalMapOptions{0.1L, true, Edges::Clamp}})
            expectFieldSameAsReference(f, o, "flat 16-bit levels from " + std::to_string(first));
        if (HasFailure())
            return;
    }
}

TEST(FastPath, EveryPairOfLevelsAcrossAnEdge)
{
    for (unsigned a = 0; a < 256; ++a) {
        // Row y holds a | a | y | y (vertical edges), and the transposed map horizontal ones:
        // every pair (a, b) meets across both kinds of edge.
        const Image vertical =
            makeImage(4, 256, [=](int x, int y) { return x < 2 ? a : unsigned(y); });
        const Image horizontal =
            makeImage(256, 4, [=](int x, int y) { return y < 2 ? a : unsigned(x); });
        expectSameAsReference(vertical, 4, 256, "vertical edge from " + std::to_string(a));
        expectSameAsReference(horizontal, 256, 4, "horizontal edge from " + std::to_string(a));
        if (HasFailure())
            return;
    }
}

// Random maps of odd sizes for every combination of the options: rough ones, and smooth ones
// (a random walk of small steps), whose small gradients bring blue close to its top value.
TEST(FastPath, RandomMapsOfOddSizesWithEveryOption)
{
    std::mt19937 rng(2024);
    const int sizes[][2] = {{1, 1}, {1, 7}, {7, 1}, {2, 2}, {3, 5}, {17, 13}, {61, 37}};
    const auto options = everyOption({1.0L, 0.1L, 3.7L, 1e-6L, 1e6L, 0x1p-41L});
    for (int depth : {8, 16}) {
        const unsigned top = (1u << depth) - 1;
        for (const auto& s : sizes) {
            for (unsigned spread : {2u, 9u, top + 1}) {
                const Field rough = makeField(s[0], s[1], depth, [&](int, int) {
                    return std::min(top, top / 3 + unsigned(rng() % spread));
                });
                int walk = static_cast<int>(top / 2);
                const Field smooth = makeField(s[0], s[1], depth, [&](int, int) {
                    walk = std::clamp(walk + int(rng() % 5) - 2, 0, int(top));
                    return unsigned(walk);
                });
                for (const auto& o : options) {
                    const std::string what = std::to_string(s[0]) + "x" + std::to_string(s[1]) +
                                             " spread " + std::to_string(spread);
                    expectFieldSameAsReference(rough, o, what);
                    expectFieldSameAsReference(smooth, o, what + " smooth");
                }
                if (HasFailure())
                    return;
            }
        }
    }
}

// Maps made a band at a time give the pixels of the whole-map entry points: bands of one row,
// uneven bands, one band of everything; the fast path and the long double one (a strength
// outside the fast range); 8- and 16-bit heights and output.
TEST(NormalMapRows, BandsGiveTheWholeMap)
{
    std::mt19937 rng(77);
    const int sizes[][2] = {{1, 1}, {7, 1}, {1, 7}, {17, 13}};
    for (int depth : {8, 16}) {
        const unsigned top = (1u << depth) - 1;
        for (const auto& s : sizes) {
            const Field f = makeField(
                s[0], s[1], depth, [&](int, int) { return top / 2 + unsigned(rng() % 40) - 20; });
            const int w = f.width, h = f.height;
            const std::vector<std::vector<int>> splits = {{0, h}, {0, h / 3, h}, [h] {
                                                              std::vector<int> every;
                                                              for (int y = 0; y <= h; ++y)
                                                                  every.push_back(y);
                                                              return every;
                                                          }()};
            for (const auto& o : everyOption({1.0L, 3.7L, 0x1p-41L})) {
                for (int outDepth : {8, 16}) {
                    const auto whole = output(f, o, outDepth, 2u);
                    for (const auto& split : splits) {
                        std::vector<unsigned> got;
                        for (std::size_t b = 0; b + 1 < split.size(); ++b) {
                            NormalMapRows rows(f.view(), o, outDepth, split[b], split[b + 1]);
                            for (int y = split[b]; y < split[b + 1]; ++y) {
                                if (outDepth == 8) {
                                    std::vector<std::uint32_t> row(w, 0xDEADBEEF);
                                    rows.next(row.data());
                                    for (std::uint32_t c : row)
                                        got.insert(got.end(), {(c >> 16) & 0xFFu, (c >> 8) & 0xFFu,
                                                               c & 0xFFu, c >> 24});
                                } else {
                                    std::vector<std::uint16_t> row(3 * w, 0xBEEF);
                                    rows.next(row.data());
                                    for (int x = 0; x < w; ++x)
                                        got.insert(got.end(), {row[3 * x], row[3 * x + 1],
                                                               row[3 * x + 2], 0u});
                                }
                            }
                        }
                        EXPECT_EQ(got, whole)
                            << w << "x" << h << ", " << depth << "-bit heights, "
                            << describe(o, outDepth) << ", " << split.size() - 1 << " band(s)";
                    }
                }
            }
        }
    }
}

// Rows read through a reader give the same map as rows in memory. The reader hands out one
// scratch row, overwritten at every call, so a pointer kept past the next call would show; and
// it is asked only for rows of the window around the band (r rows above and below, wrapped or
// clamped into the field).
TEST(NormalMapRows, RowsFromAReaderGiveTheWholeMapAndOnlyTheWindowIsAsked)
{
    std::mt19937 rng(78);
    const int sizes[][2] = {{1, 1}, {6, 1}, {1, 6}, {11, 9}};
    for (int depth : {8, 16}) {
        const unsigned top = (1u << depth) - 1;
        for (const auto& s : sizes) {
            const Field f = makeField(s[0], s[1], depth, [&](int, int) { return rng() & top; });
            const int w = f.width, h = f.height;
            const HeightField field = f.view();
            for (const auto& o : everyOption({1.0L, 0x1p-41L})) {
                const int r = kernelRadius(o.kernel);
                for (int outDepth : {8, 16}) {
                    const auto whole = output(f, o, outDepth, 1u);
                    std::vector<unsigned> got;
                    const int split[] = {0, h / 2, h};
                    for (int b = 0; b < 2; ++b) {
                        std::vector<std::uint16_t> scratch(static_cast<std::size_t>(w));
                        std::vector<bool> inWindow(static_cast<std::size_t>(h), false);
                        for (int y = split[b] - r; y < split[b + 1] + r; ++y) {
                            const int in = o.edges == Edges::Clamp ? std::clamp(y, 0, h - 1)
                                                                   : ((y % h) + h) % h;
                            inWindow[static_cast<std::size_t>(in)] = split[b] < split[b + 1];
                        }
                        bool outside = false;
                        const HeightRowReader reader = [&](int y) {
                            outside = outside || y < 0 || y >= h ||
                                      !inWindow[static_cast<std::size_t>(y)];
                            std::fill(scratch.begin(), scratch.end(), std::uint16_t{0xFFFF});
                            std::copy_n(field.samples + static_cast<std::ptrdiff_t>(y) * w, w,
                                        scratch.begin());
                            return scratch.data();
                        };
                        NormalMapRows rows(w, h, depth, reader, o, outDepth, split[b],
                                           split[b + 1]);
                        for (int y = split[b]; y < split[b + 1]; ++y) {
                            if (outDepth == 8) {
                                std::vector<std::uint32_t> row(w);
                                rows.next(row.data());
                                for (std::uint32_t c : row)
                                    got.insert(got.end(), {(c >> 16) & 0xFFu, (c >> 8) & 0xFFu,
                                                           c & 0xFFu, c >> 24});
                            } else {
                                std::vector<std::uint16_t> row(3 * w);
                                rows.next(row.data());
                                for (int x = 0; x < w; ++x)
                                    got.insert(got.end(),
                                               {row[3 * x], row[3 * x + 1], row[3 * x + 2], 0u});
                            }
                        }
                        EXPECT_FALSE(outside) << "a row outside the band's window was asked for";
                    }
                    EXPECT_EQ(got, whole) << w << "x" << h << ", " << depth << "-bit heights, "
                                          << describe(o, outDepth);
                }
            }
        }
    }
    // An 8-bit sample above 255 is refused as from memory, when its row is read.
    const std::vector<std::uint16_t> bad = {1, 256, 3};
    EXPECT_THROW(
        {
            NormalMapRows rows(
                3, 1, 8, [&](int) { return bad.data(); }, {}, 8, 0, 1);
            std::uint32_t row[3];
            rows.next(row);
        },
        std::invalid_argument);
}

TEST(NormalMapRows, RefusesWhatTheWholeMapRefusesAndMisuse)
{
    // Row 1 of this 8-bit field holds 256: a band sees it when it reads row 1, and not before
    // (the rows it has not read may still be being filled).
    const std::vector<std::uint16_t> samples = {1, 2, 256, 7, 8, 9, 10, 11};
    const HeightField field{samples.data(), 2, 4, 8};
    const NormalMapOptions clamp{1.0L, false, Edges::Clamp};
    std::uint32_t words[2] = {};
    for (long double strength : {1.0L, 0x1p-50L}) {  // the fast path and the long double one
        NormalMapRows top(field, {strength, false, Edges::Wrap}, 8, 0, 1);  // reads 3 and 0
        EXPECT_THROW(top.next(words), std::invalid_argument);               // reads 1
        NormalMapRows bottom(field, {strength, false, Edges::Clamp}, 8, 3, 4);
        EXPECT_NO_THROW(bottom.next(words));
    }
    EXPECT_THROW(NormalMapRows(field, clamp, 8, 2, 3), std::invalid_argument);  // reads 1
    EXPECT_THROW(NormalMapRows({samples.data(), 2, 4, 12}, {}, 8, 0, 4), std::invalid_argument);
    EXPECT_THROW(NormalMapRows({samples.data(), 2, 4, 16}, {}, 12, 0, 4), std::invalid_argument);
    EXPECT_THROW(NormalMapRows({samples.data(), 2, 4, 16}, {}, 8, 0, 5), std::invalid_argument);
    EXPECT_THROW(NormalMapRows({samples.data(), 2, 4, 16}, {}, 8, 3, 2), std::invalid_argument);

    NormalMapRows rows({samples.data(), 2, 4, 16}, {}, 8, 2, 3);
    std::uint16_t triple[6] = {};
    EXPECT_THROW(rows.next(triple), std::logic_error);
    rows.next(words);
    EXPECT_THROW(rows.next(words), std::logic_error);
}

// A 3 x 3 map whose centre pixel has the Sobel sums D gh = h and D gv = v (h and v of equal
// parity, as every pair the filter meets is) with levels 0..top, if there is one.
// With corners ul, ur, dl, dr, sides cl, cr and middles um, dm:
//   h = (ur - dl) + (dr - ul) + 2 (cr - cl),   v = (ur - dl) - (dr - ul) + 2 (um - dm).
std::optional<std::array<unsigned, 9>> neighbourhoodWithSums(int h, int v, int top)
{
    const int s = (h + v) / 2;
    const int d = (h - v) / 2;
    for (int a = -top; a <= top; ++a) {  // a = ur - dl
        const int t = s - a;
        // u = d - b with b = dr - ul; p = (t + u) / 2 = cr - cl and q = (t - u) / 2 = um - dm.
        // |p|, |q| <= top bound u by t; |b| <= top bounds it by d; p needs t + u even.
        const int low = std::max({-2 * top - t, t - 2 * top, d - top});
        const int high = std::min({2 * top - t, t + 2 * top, d + top});
        const int u = low + ((low + t) & 1);
        if (u > high)
            continue;
        const int b = d - u;
        const int p = (t + u) / 2;
        const int q = (t - u) / 2;
        auto hi = [](int x) { return unsigned(std::max(x, 0)); };
        auto lo = [](int x) { return unsigned(std::max(-x, 0)); };
        // Rows: ul um ur / cl c cr / dl dm dr.
        return std::array<unsigned, 9>{lo(b), hi(q), hi(a), lo(p), 0, hi(p), lo(a), lo(q), hi(b)};
    }
    return std::nullopt;
}

// Whether a pair of sums h, v of equal parity has a neighbourhood with levels 0..top: with s and
// d as in neighbourhoodWithSums, |s - p - q| <= top and |d - p + q| <= top need |p| + |q| small.
bool reachable(int h, int v, int top)
{
    const int hs = std::abs(h + v) / 2;
    const int hd = std::abs(h - v) / 2;
    return std::max(0, hs - top) + std::max(0, hd - top) <= 2 * top;
}

// How far, in units of its margin, the step's nearest channel is from being left open.
template <class Real>
double room(int h, int v, const detail::FastStep<Real>& k)
{
    const auto t = detail::fastValues(static_cast<Real>(h), static_cast<Real>(v), k);
    double least = 1e30;
    for (int c = 0; c < 3; ++c) {
        const Real value = c == 0 ? t.tx : c == 1 ? t.ty : t.tz;
        const Real margin = (c == 2 ? k.relZ : k.relXY) * std::fabs(value) + k.abs;
        least =
            std::min(least, static_cast<double>(std::fabs(value - std::nearbyint(value)) / margin));
    }
    return least;
}

struct Step {
    int depth;
    NormalMapOptions options;
    int outDepth;
};

// The pairs of sums the step decides with the least room, i.e. the pixels nearest a truncation
// boundary that the fast path still trusts, built as maps and checked end to end.
TEST(FastPath, PixelsNearestATruncationBoundary)
{
    const std::vector<Step> steps = {
        {8, {}, 8},       {8, {0.1L, true, Edges::Wrap}, 8},
        {8, {1e6L}, 8},   {8, {}, 16},
        {16, {}, 8},      {16, {0.1L}, 8},
        {16, {3.7L}, 16}, {16, {1e-6L}, 8},
    };
    for (const Step& st : steps) {
        const int top = (1 << st.depth) - 1;
        // 8-bit heights: every pair of sums; 16-bit: the small ones, where most of a smooth
        // map's pixels are.
        const int reach = st.depth == 8 ? 4 * top : 1500;
        const auto k8 = detail::fastStep8(st.depth, st.options);
        const auto k16 = detail::fastStep16(st.depth, st.options);
        struct Near {
            double room;
            int h, v;
        };
        std::vector<Near> nearest;
        for (int h = -reach; h <= reach; ++h) {
            for (int v = -reach + ((h + reach) & 1); v <= reach; v += 2) {
                if (!reachable(h, v, top))
                    continue;
                std::int32_t c[3];
                double r = 0;
                if (st.outDepth == 8) {
                    if (detail::fastChannels(float(h), float(v), k8, c[0], c[1], c[2]))
                        continue;
                    r = room(h, v, k8);
                } else {
                    if (detail::fastChannels(double(h), double(v), k16, c[0], c[1], c[2]))
                        continue;
                    r = room(h, v, k16);
                }
                nearest.push_back({r, h, v});
            }
        }
        const std::size_t keep = std::min<std::size_t>(150, nearest.size());
        std::partial_sort(nearest.begin(), nearest.begin() + keep, nearest.end(),
                          [](const Near& a, const Near& b) { return a.room < b.room; });
        nearest.resize(keep);
        for (const Near& n : nearest) {
            const auto levels = neighbourhoodWithSums(n.h, n.v, top);
            ASSERT_TRUE(levels) << n.h << ", " << n.v;
            // The same sums at other heights carry other rounding residues.
            const unsigned high = *std::max_element(levels->begin(), levels->end());
            for (unsigned lift : {0u, 37u, unsigned(top)}) {
                const unsigned raise = std::min(lift, unsigned(top) - high);
                const Field map = makeField(3, 3, st.depth, [&](int x, int y) {
                    return (*levels)[static_cast<std::size_t>(y * 3 + x)] + raise;
                });
                expectFieldSameAsReference(
                    map, st.options, "sums " + std::to_string(n.h) + ", " + std::to_string(n.v));
            }
            if (HasFailure())
                return;
        }
    }
}

// The step's claim, checked on pairs of integer sums: wherever it does not ask for the long
// double path, its channel is C + floor of the exact value, and that exact value is farther from
// an integer than the long double definition can stray from it (4 B D 2^-64 relative, B the
// kernel's sumErrorBound, and 7e-17 or 2e-14 absolute for 8- or 16-bit output; see
// normalmap_internal.h).
template <class Real>
void expectBoundHolds(const Step& st, const std::vector<std::array<int, 2>>& pairs,
                      double minDecided)
{
    const auto k = [&] {
        if constexpr (sizeof(Real) == sizeof(float))
            return detail::fastStep8(st.depth, st.options);
        else
            return detail::fastStep16(st.depth, st.options);
    }();
    const long double top = (1 << st.depth) - 1;
    const long double a = detail::kernelStrength(st.options.kernel, st.options.strength) / top;
    const long double m = k.m;
    const bool unsignedZ = st.options.normalZ == NormalZ::Unsigned;
    const long double mz = unsignedZ ? (st.outDepth == 8 ? 255.0L : 65535.0L) : m;
    const long double relative =
        4.0L * detail::sumErrorBound(detail::kernelWeights(st.options.kernel)) * top * 0x1p-64L;
    const long double absolute = st.outDepth == 8 ? 7e-17L : 2e-14L;
    long long decided = 0;
    for (const auto& [h, v] : pairs) {
        std::int32_t got[3];
        if (detail::fastChannels(static_cast<Real>(h), static_cast<Real>(v), k, got[0], got[1],
                                 got[2]))
            continue;
        ++decided;
        const long double x = (st.options.flipX ? h : -h) * a;
        const long double y = (st.options.directx ? v : -v) * a;
        const long double w = x * x + y * y;
        const long double q = w + 1;
        const long double len = std::sqrt(q);
        // Blue from whichever side keeps its relative precision.
        const bool fromTop = len < 2;
        const long double exact[3] = {m * x / len, m * y / len,
                                      fromTop ? -mz * w / (len * (len + 1)) : mz / len};
        const std::int32_t zBase = unsignedZ ? 0 : k.cInt;
        const std::int32_t zTop = unsignedZ ? static_cast<std::int32_t>(mz) : k.cInt + k.mInt;
        const std::int32_t base[3] = {k.cInt, k.cInt, fromTop ? zTop : zBase};
        for (int c = 0; c < (st.options.twoChannel ? 2 : 3); ++c) {
            const long double dist = std::fabs(exact[c] - std::nearbyint(exact[c]));
            if (got[c] != base[c] + static_cast<std::int32_t>(std::floor(exact[c])) ||
                dist <= relative * std::fabs(exact[c]) + absolute) {
                ADD_FAILURE() << st.depth << "-bit heights, " << describe(st.options, st.outDepth)
                              << ": sums " << h << ", " << v << " channel " << c << ": step "
                              << got[c] << " exact " << static_cast<double>(exact[c]);
                return;
            }
        }
    }
    // Nearly every pair is decided by the step; the fallback is for the few near an integer.
    EXPECT_GE(static_cast<double>(decided), minDecided * static_cast<double>(pairs.size()))
        << st.depth << "-bit heights, " << describe(st.options, st.outDepth);
}

TEST(FastPath, StepBoundHoldsOnEveryPairOfSums)
{
    // 8-bit heights: every pair of sums |h|, |v| <= 1020.
    std::vector<std::array<int, 2>> all8;
    for (int h = -1020; h <= 1020; ++h)
        for (int v = -1020; v <= 1020; ++v)
            all8.push_back({h, v});
    expectBoundHolds<float>({8, {}, 8}, all8, 0.99);
    expectBoundHolds<double>({8, {}, 16}, all8, 0.99);
    expectBoundHolds<float>({8, {0.1L, true}, 8}, all8, 0.99);
    std::vector<std::array<int, 2>> some8;
    for (std::size_t i = 0; i < all8.size(); i += 7)
        some8.push_back(all8[i]);
    expectBoundHolds<float>({8, {1e6L}, 8}, some8, 0.9);
    expectBoundHolds<double>({8, {3.7L, true}, 16}, some8, 0.99);
    // 16-bit heights: every small pair (smooth maps), and random pairs of any size.
    std::vector<std::array<int, 2>> small16;
    for (int h = -500; h <= 500; ++h)
        for (int v = -500; v <= 500; ++v)
            small16.push_back({h, v});
    std::mt19937 rng(16);
    std::vector<std::array<int, 2>> any16(300000);
    for (auto& p : any16)
        p = {int(rng() % 524281) - 262140, int(rng() % 524281) - 262140};
    for (long double s : {1.0L, 1e-6L}) {
        expectBoundHolds<float>({16, {s, true}, 8}, small16, s < 1e-3L ? 0.0 : 0.99);
        expectBoundHolds<double>({16, {s}, 16}, small16, s < 1e-3L ? 0.0 : 0.99);
    }
    for (long double s : {1.0L, 0.1L, 1e4L}) {
        expectBoundHolds<float>({16, {s}, 8}, any16, 0.99);
        expectBoundHolds<double>({16, {s, true}, 16}, any16, 0.99);
    }
}

// The same claim for every kernel, over the whole range of its sums (Sobel5's reach 48 D) and
// with each blue encoding: random pairs of any size and every small pair.
TEST(FastPath, StepBoundHoldsForEveryKernel)
{
    std::mt19937 rng(48);
    std::vector<std::array<int, 2>> small;
    for (int h = -120; h <= 120; ++h)
        for (int v = -120; v <= 120; ++v)
            small.push_back({h, v});
    for (Kernel kernel : detail::kEveryKernel) {
        for (int depth : {8, 16}) {
            const int reach = detail::kernelWeights(kernel).sumBound() * ((1 << depth) - 1);
            std::vector<std::array<int, 2>> any(40000);
            for (auto& p : any)
                p = {int(rng() % unsigned(2 * reach + 1)) - reach,
                     int(rng() % unsigned(2 * reach + 1)) - reach};
            for (NormalZ z : {NormalZ::Full, NormalZ::Unsigned}) {
                for (long double s : {0.1L, 37.0L}) {
                    NormalMapOptions o = withKernel(kernel, {s, s < 1});
                    o.normalZ = z;
                    o.flipX = s > 1;
                    o.twoChannel = s > 1 && z == NormalZ::Full;
                    expectBoundHolds<float>({depth, o, 8}, any, 0.9);
                    expectBoundHolds<double>({depth, o, 16}, any, 0.99);
                    expectBoundHolds<float>({depth, o, 8}, small, 0.5);
                    expectBoundHolds<double>({depth, o, 16}, small, 0.5);
                }
            }
            if (HasFailure())
                return;
        }
    }
}

// ---- The kernels and the switches --------------------------------------------------------

// Values worked out by hand (in exact arithmetic) for each kernel and switch, on a 5 x 5 map of 0
// with one pixel of 255 at (2, 2), wrapped, and on a ramp. The bump seen from (1, 2) lies one step
// to the right: Sobel's gh is 2, Scharr's 10 / 4, Prewitt's 1 * 4/3, Central's 1 * 4, Sobel5's
// 12 / 16; from (1, 1) it lies one step right and down (gh = -gv). The ramp's slope is the same for
// every kernel (each is scaled to Sobel's).
TEST(Kernels, WorkedValues)
{
    struct Case {
        const char* situation;
        NormalMapOptions options;
        int outDepth;
        int x, y;
        std::array<unsigned, 3> want;
    };
    NormalMapOptions unsignedZ;
    unsignedZ.normalZ = NormalZ::Unsigned;
    NormalMapOptions flipX;
    flipX.flipX = true;
    NormalMapOptions invert;
    invert.invert = true;
    NormalMapOptions both = flipX;
    both.invert = true;
    NormalMapOptions twoChannel;
    twoChannel.twoChannel = true;
    NormalMapOptions twoUnsigned = twoChannel;
    twoUnsigned.normalZ = NormalZ::Unsigned;
    const std::vector<Case> bump = {
        {"sobel, right", withKernel(Kernel::Sobel), 8, 1, 2, {14, 128, 184}},
        {"scharr, right", withKernel(Kernel::Scharr), 8, 1, 2, {10, 128, 175}},
        {"prewitt, right", withKernel(Kernel::Prewitt), 8, 1, 2, {26, 128, 204}},
        {"central, right", withKernel(Kernel::Central), 8, 1, 2, {4, 128, 158}},
        {"sobel5, right", withKernel(Kernel::Sobel5), 8, 1, 2, {51, 128, 229}},
        {"sobel5, two right", withKernel(Kernel::Sobel5), 8, 0, 2, {83, 128, 246}},
        {"sobel, two right", withKernel(Kernel::Sobel), 8, 0, 2, {128, 128, 255}},
        {"central, two right", withKernel(Kernel::Central), 8, 0, 2, {128, 128, 255}},
        {"sobel, right and down", withKernel(Kernel::Sobel), 8, 1, 1, {54, 201, 201}},
        {"scharr, right and down", withKernel(Kernel::Scharr), 8, 1, 1, {62, 193, 215}},
        {"prewitt, right and down", withKernel(Kernel::Prewitt), 8, 1, 1, {48, 207, 187}},
        {"central, right and down", withKernel(Kernel::Central), 8, 1, 1, {128, 128, 255}},
        {"sobel5, right and down", withKernel(Kernel::Sobel5), 8, 1, 1, {76, 179, 231}},
        {"sobel5, two right and down", withKernel(Kernel::Sobel5), 8, 0, 1, {97, 143, 250}},
        {"sobel5, right and two down", withKernel(Kernel::Sobel5), 8, 1, 0, {112, 158, 250}},
        {"sobel5, two left and two up (wrapped)",
         withKernel(Kernel::Sobel5),
         8,
         4,
         4,
         {135, 120, 254}},
        {"sobel, 16-bit", {}, 16, 1, 2, {3460, 32768, 47421}},
        {"unsigned z", unsignedZ, 8, 1, 2, {14, 128, 114}},
        {"unsigned z, 16-bit", unsignedZ, 16, 1, 2, {3460, 32768, 29308}},
        {"unsigned z, flat", unsignedZ, 8, 4, 0, {128, 128, 255}},
        {"unsigned z, flat, 16-bit", unsignedZ, 16, 4, 0, {32768, 32768, 65535}},
        {"flip-x", flipX, 8, 1, 2, {241, 128, 184}},
        {"invert", invert, 8, 1, 2, {241, 128, 184}},
        {"invert and flip-x", both, 8, 1, 2, {14, 128, 184}},
        {"two channels", twoChannel, 8, 1, 2, {14, 128, 0}},
        {"two channels, 16-bit", twoChannel, 16, 1, 2, {3460, 32768, 0}},
        {"two channels, unsigned z", twoUnsigned, 16, 4, 0, {32768, 32768, 0}},
    };
    for (int depth : {8, 16}) {
        const unsigned top = (1u << depth) - 1;
        const Field f =
            makeField(5, 5, depth, [&](int x, int y) { return x == 2 && y == 2 ? top : 0u; });
        for (const auto& c : bump) {
            const std::size_t at = 4 * (static_cast<std::size_t>(c.y) * 5 + c.x);
            for (std::optional<unsigned> threads : {std::optional<unsigned>{}, {1u}}) {
                const auto got = output(f, c.options, c.outDepth, threads);
                EXPECT_EQ((std::array<unsigned, 3>{got[at], got[at + 1], got[at + 2]}), c.want)
                    << c.situation << ", " << depth << "-bit heights"
                    << (threads ? ", fast" : ", reference");
            }
        }
    }
    const Field ramp = makeField(256, 4, 8, [](int x, int) { return unsigned(x); });
    for (Kernel k : detail::kEveryKernel) {
        for (std::optional<unsigned> threads : {std::optional<unsigned>{}, {1u}}) {
            const auto got = output(ramp, withKernel(k), 8, threads);
            const std::size_t at = 4 * (2 * 256 + 10);
            EXPECT_EQ((std::array<unsigned, 3>{got[at], got[at + 1], got[at + 2]}),
                      (std::array<unsigned, 3>{124, 128, 254}))
                << kernelName(k) << ", ramp, column 10" << (threads ? ", fast" : ", reference");
        }
    }
}

// Each kernel's weights written out in full for gh (rows top to bottom, columns left to right),
// with its scale; gv's are the same turned a quarter: gv at (i, j) is -gh at (j, i).
struct LiteralKernel {
    Kernel kernel;
    int radius;
    std::vector<std::vector<int>> gh;
    double factor;
};

const std::vector<LiteralKernel>& literalKernels()
{
    static const std::vector<LiteralKernel> all = {
        {Kernel::Sobel, 1, {{-1, 0, 1}, {-2, 0, 2}, {-1, 0, 1}}, 1.0},
        {Kernel::Scharr, 1, {{-3, 0, 3}, {-10, 0, 10}, {-3, 0, 3}}, 0.25},
        {Kernel::Prewitt, 1, {{-1, 0, 1}, {-1, 0, 1}, {-1, 0, 1}}, 4.0 / 3.0},
        {Kernel::Central, 1, {{0, 0, 0}, {-1, 0, 1}, {0, 0, 0}}, 4.0},
        {Kernel::Sobel5,
         2,
         {{-1, -2, 0, 2, 1},
          {-4, -8, 0, 8, 4},
          {-6, -12, 0, 12, 6},
          {-4, -8, 0, 8, 4},
          {-1, -2, 0, 2, 1}},
         1.0 / 16.0},
    };
    return all;
}

// Every pixel of small maps, 1 and 2 pixels wide or high among them, in both edge modes, against
// the integer sums of the literal weights above with the edges worked out here: the reference,
// the fast path and a band of each single row. Pixels whose sums are 0 (where the long double
// residue decides) or whose colour lies within 1e-6 of a truncation boundary are left out; the
// rest are most pixels.
TEST(Kernels, EveryPixelOfSmallMapsInEachEdgeMode)
{
    std::mt19937 rng(55);
    const int sizes[][2] = {{1, 1}, {1, 2}, {2, 1}, {2, 2}, {2, 3}, {3, 2}, {1, 5},
                            {5, 1}, {3, 3}, {4, 3}, {5, 5}, {6, 4}, {7, 6}};
    long long compared = 0;
    long long pixels = 0;
    for (const auto& size : sizes) {
        const int w = size[0];
        const int h = size[1];
        const Field f8 = makeField(w, h, 8, [&](int, int) { return unsigned(rng() % 256); });
        Field f16 = f8;
        f16.depth = 16;
        for (auto& v : f16.samples)
            v = static_cast<std::uint16_t>(v * 257);
        for (const LiteralKernel& lk : literalKernels()) {
            for (Edges edges : {Edges::Wrap, Edges::Clamp}) {
                const auto index = [&](int i, int n) {
                    if (edges == Edges::Clamp)
                        return i < 0 ? 0 : i >= n ? n - 1 : i;
                    while (i < 0)
                        i += n;
                    return i % n;
                };
                const NormalMapOptions o = withKernel(lk.kernel, {1.0L, false, edges});
                for (const Field* f : {&f8, static_cast<const Field*>(&f16)}) {
                    std::vector<std::vector<unsigned>> got;
                    got.push_back(output(*f, o, 8, std::nullopt));
                    got.push_back(output(*f, o, 8, 1u));
                    std::vector<unsigned> banded;
                    for (int y = 0; y < h; ++y) {
                        NormalMapRows rows(f->view(), o, 8, y, y + 1);
                        std::vector<std::uint32_t> row(static_cast<std::size_t>(w));
                        rows.next(row.data());
                        for (std::uint32_t c : row)
                            banded.insert(banded.end(),
                                          {(c >> 16) & 0xFFu, (c >> 8) & 0xFFu, c & 0xFFu, 0u});
                    }
                    got.push_back(banded);
                    for (int y = 0; y < h; ++y) {
                        for (int x = 0; x < w; ++x) {
                            ++pixels;
                            long long sh = 0;
                            long long sv = 0;
                            for (int j = -lk.radius; j <= lk.radius; ++j) {
                                for (int i = -lk.radius; i <= lk.radius; ++i) {
                                    const long long level =
                                        f8.samples[static_cast<std::size_t>(index(y + j, h)) * w +
                                                   index(x + i, w)];
                                    sh += lk.gh[j + lk.radius][i + lk.radius] * level;
                                    sv -= lk.gh[i + lk.radius][j + lk.radius] * level;
                                }
                            }
                            if (sh == 0 || sv == 0)
                                continue;
                            const double gx = -double(sh) * lk.factor / 255.0;
                            const double gy = -double(sv) * lk.factor / 255.0;
                            const double len = std::sqrt(gx * gx + gy * gy + 1.0);
                            const double t[3] = {gx / len * 127 + 128, gy / len * 127 + 128,
                                                 127 / len + 128};
                            bool near = false;
                            for (double v : t)
                                near = near || std::fabs(v - std::round(v)) < 1e-6;
                            if (near)
                                continue;
                            ++compared;
                            const std::size_t at = 4 * (static_cast<std::size_t>(y) * w + x);
                            const std::array<unsigned, 3> want = {unsigned(t[0]), unsigned(t[1]),
                                                                  unsigned(t[2])};
                            const char* how[] = {"reference", "fast", "row by row"};
                            for (std::size_t g = 0; g < got.size(); ++g)
                                EXPECT_EQ((std::array<unsigned, 3>{got[g][at], got[g][at + 1],
                                                                   got[g][at + 2]}),
                                          want)
                                    << kernelName(lk.kernel) << " " << w << "x" << h
                                    << (edges == Edges::Clamp ? " clamp" : " wrap") << " pixel ("
                                    << x << ", " << y << "), " << f->depth << "-bit heights, "
                                    << how[g];
                        }
                    }
                }
            }
        }
    }
    EXPECT_GT(compared, pixels / 2);
}

// The switches and kernels in combination, on random maps of small and odd sizes: the fast path
// on every instruction set and thread count against the reference.
std::vector<NormalMapOptions> kernelOptions(std::initializer_list<long double> strengths)
{
    std::vector<NormalMapOptions> all;
    int turn = 0;
    for (Kernel k : detail::kEveryKernel) {
        for (long double s : strengths) {
            for (Edges e : {Edges::Wrap, Edges::Clamp}) {
                for (int set = 0; set < 4; ++set) {
                    NormalMapOptions o = withKernel(k, {s, false, e});
                    // Each switch on in two of the four sets, in a different pair for each turn.
                    const int bits = (set + turn++) % 4;
                    o.invert = (bits & 1) != 0;
                    o.flipX = (bits & 2) != 0;
                    o.directx = bits == 1 || bits == 2;
                    o.normalZ = (set & 1) != 0 ? NormalZ::Unsigned : NormalZ::Full;
                    o.twoChannel = set == 2;
                    all.push_back(o);
                }
            }
        }
    }
    return all;
}

TEST(Kernels, RandomMapsWithEveryKernelAndSwitch)
{
    std::mt19937 rng(909);
    const int sizes[][2] = {{1, 1}, {2, 1}, {1, 2}, {2, 2}, {3, 4}, {5, 2}, {19, 11}};
    const auto options = kernelOptions({1.0L, 0.1L, 1e6L, 0x1p-41L});
    for (int depth : {8, 16}) {
        const unsigned top = (1u << depth) - 1;
        for (const auto& s : sizes) {
            const Field rough = makeField(s[0], s[1], depth, [&](int, int) {
                return std::min(top, top / 3 + unsigned(rng() % (depth == 8 ? 256 : 65536)));
            });
            int walk = static_cast<int>(top / 2);
            const Field smooth = makeField(s[0], s[1], depth, [&](int, int) {
                walk = std::clamp(walk + int(rng() % 5) - 2, 0, int(top));
                return unsigned(walk);
            });
            for (const auto& o : options) {
                const std::string what = std::to_string(s[0]) + "x" + std::to_string(s[1]);
                expectFieldSameAsReference(rough, o, what);
                expectFieldSameAsReference(smooth, o, what + " smooth");
            }
            if (HasFailure())
                return;
        }
    }
}

// Flat maps of every 8-bit level, and a band of 16-bit levels, with every kernel: the pixels the
// fast path hands to long double by their level alone.
TEST(Kernels, EveryFlatLevel)
{
    for (Kernel k : detail::kEveryKernel) {
        for (const NormalMapOptions& base :
             {NormalMapOptions{}, NormalMapOptions{0.1L, true, Edges::Clamp}}) {
            NormalMapOptions o = withKernel(k, base);
            o.invert = base.directx;
            const Field flat8 =
                makeField(256 * 5, 5, 8, [](int x, int) { return unsigned(x / 5); });
            expectFieldSameAsReference(flat8, o, "flat 8-bit levels");
            const Field flat16 =
                makeField(5 * 600, 5, 16, [](int x, int) { return 30000u + unsigned(x / 5); });
            expectFieldSameAsReference(flat16, o, "flat 16-bit levels");
        }
    }
}

// Inverting the heights is the same as the map of the levels D - v; it negates both sums.
TEST(Kernels, InvertIsTheMapOfTheComplementedLevels)
{
    std::mt19937 rng(3);
    for (int depth : {8, 16}) {
        const unsigned top = (1u << depth) - 1;
        const Field f = makeField(13, 9, depth, [&](int, int) { return unsigned(rng()) & top; });
        Field complement = f;
        for (auto& v : complement.samples)
            v = static_cast<std::uint16_t>(top - v);
        for (Kernel k : detail::kEveryKernel) {
            NormalMapOptions inverted = withKernel(k);
            inverted.invert = true;
            for (int outDepth : {8, 16}) {
                EXPECT_EQ(output(f, inverted, outDepth, 2u),
                          output(complement, withKernel(k), outDepth, 2u))
                    << kernelName(k) << ", " << depth << "-bit heights";
                EXPECT_EQ(output(f, inverted, outDepth, std::nullopt),
                          output(complement, withKernel(k), outDepth, std::nullopt))
                    << kernelName(k) << ", " << depth << "-bit heights, reference";
            }
        }
    }
}

// Sobel5 made a band at a time reads two rows above and below each band, wrapped or clamped:
// bands of one row, of two, uneven ones, on maps 1 to 5 rows high.
TEST(Kernels, BandsGiveTheWholeMap)
{
    std::mt19937 rng(17);
    for (int height : {1, 2, 3, 4, 5, 9}) {
        const Field f =
            makeField(6, height, 16, [&](int, int) { return 30000u + unsigned(rng() % 500); });
        for (Kernel k : {Kernel::Sobel5, Kernel::Central}) {
            for (Edges e : {Edges::Wrap, Edges::Clamp}) {
                for (long double strength : {1.0L, 0x1p-41L}) {
                    NormalMapOptions o = withKernel(k, {strength, false, e});
                    o.invert = true;
                    const auto whole = output(f, o, 16, 2u);
                    for (int bandRows : {1, 2, 3}) {
                        std::vector<unsigned> got;
                        for (int first = 0; first < height; first += bandRows) {
                            const int end = std::min(height, first + bandRows);
                            NormalMapRows rows(f.view(), o, 16, first, end);
                            for (int y = first; y < end; ++y) {
                                std::vector<std::uint16_t> row(18, 0xBEEF);
                                rows.next(row.data());
                                for (int x = 0; x < 6; ++x)
                                    got.insert(got.end(),
                                               {row[3 * x], row[3 * x + 1], row[3 * x + 2], 0u});
                            }
                        }
                        EXPECT_EQ(got, whole) << describe(o, 16) << ", height " << height
                                              << ", bands of " << bandRows;
                    }
                }
            }
        }
    }
}

// A band of Sobel5 reads, when made, the two rows above its first and the one below; each row
// asked for reads the second row below it. An 8-bit field holding 256 in one row shows when.
TEST(Kernels, Sobel5BandsReadTwoRowsAround)
{
    // Rows 0..5, two samples each; row 5 holds 256.
    const std::vector<std::uint16_t> samples = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 256, 11};
    const HeightField field{samples.data(), 2, 6, 8};
    std::uint32_t words[2] = {};
    // The fast path and the long double one (which reads a row's neighbours when it is asked).
    for (long double strength : {1.0L, 0x1p-50L}) {
        const NormalMapOptions clamp = withKernel(Kernel::Sobel5, {strength, false, Edges::Clamp});
        NormalMapRows rows(field, clamp, 8, 2, 5);              // reads 0 .. 3
        EXPECT_NO_THROW(rows.next(words));                      // row 2 reads 4
        EXPECT_THROW(rows.next(words), std::invalid_argument);  // row 3 reads 5
        NormalMapOptions wrap = clamp;
        wrap.edges = Edges::Wrap;
        NormalMapRows fromTwo(field, wrap, 8, 2, 3);  // reads 0 .. 3
        EXPECT_NO_THROW(fromTwo.next(words));         // reads 4
    }
    const NormalMapOptions clamp = withKernel(Kernel::Sobel5, {1.0L, false, Edges::Clamp});
    EXPECT_THROW(NormalMapRows(field, clamp, 8, 4, 5), std::invalid_argument);  // reads 2 .. 5
    EXPECT_NO_THROW(NormalMapRows(field, clamp, 8, 3, 4));                      // reads 1 .. 4
    NormalMapOptions wrap = clamp;
    wrap.edges = Edges::Wrap;
    EXPECT_THROW(NormalMapRows(field, wrap, 8, 1, 2), std::invalid_argument);  // reads 5, 0, 1, 2
    EXPECT_NO_THROW(NormalMapRows(field, wrap, 8, 2, 3));                      // reads 0 .. 3
}

}  // namespace
}  // namespace orvane
