/*
 * Checks how packed normal maps, colour words and height samples become opaque 0xFFRRGGBB words. A
 * normal map goes into a NormalField, which resamples it to the view's size; shade lights that
 * field and levels gathers the grey bytes, so shading results compare as plain vectors. The
 * expected values come from tables worked by hand, from exactLevel's formula, or from a
 * single-threaded run that other thread counts must repeat. paintColours, paintHeights and
 * blendWords write their words without a NormalField and are compared word for word. The random
 * maps use fixed seeds, so a failure shows up again on the next run.
 */
#include "shading.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <stdexcept>
#include <vector>

namespace orvane {
namespace {

std::uint32_t word(unsigned r, unsigned g, unsigned b)
{
    // Red sits in bits 16 to 23 and the top byte stays 0. Each argument must be 0 to 255, as a
    // larger one would spill into the channel above it.
    return (r << 16) | (g << 8) | b;
}

// The grey level one pixel should get, straight from the formula in double precision; also
// returns the unrounded value so callers can avoid exact ties.
double exactLevel(std::uint32_t w, LightDirection l, bool flipGreen)
{
    // Byte 128 is 0, 255 is 1 and 1 is -1; byte 0 falls just below -1, at -128/127. The cast comes
    // before the subtraction because the masked byte is unsigned: 10 - 128 would wrap round
    // instead of giving -118.
    const double r = (static_cast<double>((w >> 16) & 0xFF) - 128) / 127;
    double g = (static_cast<double>((w >> 8) & 0xFF) - 128) / 127;
    const double b = (static_cast<double>(w & 0xFF) - 128) / 127;
    if (flipGreen)
        g = -g;
    const double length = std::sqrt(r * r + g * g + b * b);
    // A zero vector would give 0 / 0, a NaN; taking the dot product as 0 leaves the ambient light,
    // so word(128, 128, 128) gives 51.
    const double dot = length == 0 ? 0 : (r * l.x + g * l.y + b * l.z) / length;
    // The ambient share alone is 255 * 0.2 = 51 and a normal facing the light gets 255. Negative
    // dot products are cut to 0, so a surface turned away never drops below 51. At 45 degrees the
    // level is 255 * (0.2 + 0.8 * 0.7071) = 195.25, hence the 195 in the tables.
    return 255 * (0.2 + 0.8 * std::max(0.0, dot));
}

// Shades a width x height view of `map` and returns the grey levels, checking that every word
// is opaque grey.
std::vector<unsigned> levels(const NormalField& field, LightDirection light, unsigned threads = 1)
{
    // The cast makes the product a size_t one, so it cannot overflow int for a large view.
    std::vector<std::uint32_t> out(static_cast<std::size_t>(field.width()) * field.height());
    // The stride equals the width, so the rows are packed and index y * width + x finds a pixel in
    // the result.
    shade(field, light, out.data(), field.width(), threads);
    std::vector<unsigned> result;
    for (std::uint32_t w : out) {
        const unsigned level = w & 0xFF;
        // One byte can stand for the whole word below because this checks that the other two
        // channels repeat it and that the top byte is 0xFF.
        EXPECT_EQ(w, 0xFF000000u | level << 16 | level << 8 | level);
        result.push_back(level);
    }
    return result;
}

unsigned shadeOne(std::uint32_t w, LightDirection light, bool flipGreen)
{
    // A map of one pixel seen in a view of one pixel, not tiled: resampling has nothing to mix, so
    // the level depends on this normal, the light and the flip alone.
    const NormalField field(&w, 1, 1, 1, 1, 1, flipGreen);
    return levels(field, light)[0];
}

// Sine and cosine of 45 degrees, so {kHalf, 0, kHalf} is a light direction of length 1.
constexpr float kHalf = std::numbers::sqrt2_v<float> / 2;

// Worked by hand: normal, light, expected grey level.
TEST(Shading, KnownNormalsAndLights)
{
    // The less obvious rows, traced: byte 191 is 63/127, so equal x and z normalise to 0.7071
    // each; the dot product with (0.866, 0, 0.5) is 0.966 and the level 248.04. Byte 64 is -64/127
    // = -0.504; flipped, the dot product is 0.7071 * (0.504 + 1) / 1.12 = 0.950, level 244.7,
    // while unflipped it is 0.313, level 114.9.
    const struct {
        const char* name;
        std::uint32_t normal;
        LightDirection light;
        bool flipGreen;
        unsigned level;
    } table[] = {
        {"flat, light straight above", word(128, 128, 255), {0, 0, 1}, false, 255},
        {"flat, light at 45 degrees", word(128, 128, 255), {kHalf, 0, kHalf}, false, 195},
        {"facing +x, light from +x", word(255, 128, 128), {1, 0, 0}, false, 255},
        {"facing +x, light from -x: ambient only", word(255, 128, 128), {-1, 0, 0}, false, 51},
        {"facing up the picture, light from above it", word(128, 255, 128), {0, 1, 0}, false, 255},
        {"the same read as DirectX faces away", word(128, 255, 128), {0, 1, 0}, true, 51},
        {"facing down, flipped, faces the light", word(128, 1, 128), {0, 1, 0}, true, 255},
        {"diagonal, normalised before the dot", word(255, 255, 128), {1, 0, 0}, false, 195},
        {"zero vector: ambient only", word(128, 128, 128), {0, 0, 1}, false, 51},
        {"tilted 45 degrees, light at 30 degrees",
         word(191, 128, 191),
         {std::sqrt(3.0f) / 2, 0, 0.5f},
         false,
         248},
        {"DirectX map, green flipped", word(128, 64, 255), {0, kHalf, kHalf}, true, 245},
        {"DirectX map read unflipped", word(128, 64, 255), {0, kHalf, kHalf}, false, 115},
        {"odd normal, odd light", word(10, 200, 30), {-0.48f, 0.6f, 0.64f}, false, 96},
        {"odd normal flipped: clamped", word(10, 200, 30), {-0.48f, 0.6f, 0.64f}, true, 51},
        {"light from below the surface", word(128, 128, 255), {0.6f, 0, -0.8f}, false, 51},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(shadeOne(row.normal, row.light, row.flipGreen), row.level);
    }
}

// Every kind of word against the double-precision formula, with lights all round; exact except
// within a hair of a rounding tie.
TEST(Shading, MatchesTheFormula)
{
    std::mt19937 rng(7);
    std::vector<std::uint32_t> map(4096);
    for (auto& w : map)
        w = rng() & 0xFFFFFFu;
    for (bool flip : {false, true}) {
        // View and map are both 64 x 64 with one tile, so pixel i of the view is word i of the map
        // and can be checked against exactLevel(map[i]).
        const NormalField field(map.data(), 64, 64, 64, 64, 1, flip);
        for (int a = 0; a < 12; ++a) {
            for (double elevation : {0.0, 0.3, 0.785, 1.2, std::numbers::pi / 2}) {
                const LightDirection light = lightFrom(a * std::numbers::pi / 6, elevation);
                const auto got = levels(field, light);
                for (std::size_t i = 0; i < map.size(); ++i) {
                    const double exact = exactLevel(map[i], light, flip);
                    // Measures how far the fraction is from one half. A level of 96.4996 is
                    // skipped, since a tiny difference in precision could round it either way;
                    // 96.498 is compared and must give 96.
                    if (std::abs(exact - std::floor(exact) - 0.5) < 1e-3)
                        continue;
                    // Adding 0.5 and taking the floor rounds to the nearest level. ASSERT ends the
                    // test at the first mismatch rather than reporting thousands of pixels.
                    ASSERT_EQ(got[i], static_cast<unsigned>(std::floor(exact + 0.5)))
                        << std::hex << map[i] << std::dec << " azimuth " << a << " elevation "
                        << elevation << " flip " << flip;
                }
            }
        }
    }
}

// Fixes the axes: azimuth 0 points along +x and turns towards +y, and elevation lifts the light
// from the picture plane towards +z.
TEST(Shading, LightFromAzimuthAndElevation)
{
    const struct {
        double azimuth, elevation;
        LightDirection want;
    } table[] = {
        {0, 0, {1, 0, 0}},
        {std::numbers::pi / 2, 0, {0, 1, 0}},  // up the picture
        {std::numbers::pi, std::numbers::pi / 4, {-kHalf, 0, kHalf}},
        {0, std::numbers::pi / 2, {0, 0, 1}},
    };
    for (const auto& row : table) {
        const LightDirection l = lightFrom(row.azimuth, row.elevation);
        // A tolerance is needed because pi / 2 is itself rounded: its cosine comes out near 6e-17,
        // not 0.
        EXPECT_NEAR(l.x, row.want.x, 1e-6);
        EXPECT_NEAR(l.y, row.want.y, 1e-6);
        EXPECT_NEAR(l.z, row.want.z, 1e-6);
    }
}

// With one normal throughout, no choice of boxes or tiles may alter the result. The 5 x 3 map does
// not fit the 7 x 4 view evenly, either once or repeated to 10 x 6. The normal is +z, so the
// second light's azimuth of 2.0 has no effect: its height of 45 degrees alone gives 195.
TEST(Shading, FlatMapLitFromAboveIsUniform)
{
    const std::vector<std::uint32_t> flat(5 * 3, word(128, 128, 255));
    for (int tiles : {1, 2}) {
        const NormalField field(flat.data(), 5, 3, 7, 4, tiles, false);
        EXPECT_EQ(levels(field, {0, 0, 1}), std::vector<unsigned>(7 * 4, 255));
        EXPECT_EQ(levels(field, lightFrom(2.0, std::numbers::pi / 4)),
                  std::vector<unsigned>(7 * 4, 195));
    }
}

// Resampling: enlarging repeats map pixels, tiling repeats the map, shrinking averages boxes.
TEST(Shading, FieldResamplesTheMap)
{
    const std::uint32_t a = word(255, 128, 128);  // +x
    const std::uint32_t b = word(128, 255, 128);  // +y
    const std::uint32_t c = word(128, 128, 255);  // +z
    // Copies row 0 of the x plane, whose width() floats lie side by side from x(0).
    auto xs = [](const NormalField& f) {
        std::vector<float> v(f.x(0), f.x(0) + f.width());
        return v;
    };
    auto ys = [](const NormalField& f) {
        std::vector<float> v(f.y(0), f.y(0) + f.width());
        return v;
    };

    const std::uint32_t ab[] = {a, b};
    const NormalField enlarged(ab, 2, 1, 4, 1, 1, false);
    // Exact comparison works here because bytes 255 and 128 stand for exactly 1 and 0.
    EXPECT_EQ(xs(enlarged), (std::vector<float>{1, 1, 0, 0}));
    EXPECT_EQ(ys(enlarged), (std::vector<float>{0, 0, 1, 1}));

    const NormalField tiled(ab, 2, 1, 4, 1, 2, false);
    EXPECT_EQ(xs(tiled), (std::vector<float>{1, 0, 1, 0}));

    // The view's one row covers both map rows: (a + b) and (c + c), normalised.
    const std::uint32_t map[] = {a, c, b, c};  // 2 x 2
    const NormalField shrunk(map, 2, 2, 2, 1, 1, false);
    // ASSERT, because the checks below read index 1 of a row.
    ASSERT_EQ(shrunk.width(), 2);
    EXPECT_NEAR(shrunk.x(0)[0], kHalf, 1e-6);
    EXPECT_NEAR(shrunk.y(0)[0], kHalf, 1e-6);
    EXPECT_NEAR(shrunk.z(0)[0], 0, 1e-6);
    EXPECT_NEAR(shrunk.z(0)[1], 1, 1e-6);

    // Opposite normals cancel: the sum has no direction and gets the ambient light only.
    const std::uint32_t opposite[] = {word(255, 128, 128), word(1, 128, 128)};
    // The opposite of byte 255 is 1, not 0: (1 - 128) / 127 is exactly -1, whereas 0 would give
    // -128/127 and leave a small sum that still has a direction.
    const NormalField cancelled(opposite, 2, 1, 1, 1, 1, false);
    EXPECT_EQ(levels(cancelled, {1, 0, 0}), std::vector<unsigned>{51});

    // A flipped field negates y only.
    const NormalField flipped(ab, 2, 1, 2, 1, 1, true);
    EXPECT_EQ(xs(flipped), (std::vector<float>{1, 0}));
    // Negating the first y may give -0.0f, which compares equal to 0.
    EXPECT_EQ(ys(flipped), (std::vector<float>{0, -1}));
}

TEST(Shading, ThreadsAndStrideChangeNothing)
{
    std::mt19937 rng(3);
    std::vector<std::uint32_t> map(23 * 17);
    for (auto& w : map)
        w = rng() & 0xFFFFFFu;
    const NormalField field(map.data(), 23, 17, 37, 29, 2, false);
    const LightDirection light = lightFrom(0.7, 0.6);
    const auto one = levels(field, light, 1);
    // 0 must be accepted as a thread count, and 64 is more than the view's 29 rows, so some
    // threads could have no row to do.
    for (unsigned threads : {0u, 2u, 3u, 64u})
        EXPECT_EQ(levels(field, light, threads), one) << threads;

    // Rows `stride` words apart; the words between rows are left alone.
    const std::ptrdiff_t stride = 40;
    // The fill's top byte is not 0xFF, so no opaque word written by shade can be mistaken for an
    // untouched one.
    std::vector<std::uint32_t> out(static_cast<std::size_t>(stride) * 29, 0x12345678u);
    shade(field, light, out.data(), stride, 2);
    for (int y = 0; y < 29; ++y)
        for (int x = 0; x < stride; ++x) {
            // Columns 0 to 36 are the view, compared with the packed result at y * 37 + x; columns
            // 37 to 39 must still hold the fill, including those after the last row.
            const std::uint32_t w = out[static_cast<std::size_t>(y * stride + x)];
            if (x < 37)
                ASSERT_EQ(w & 0xFF, one[static_cast<std::size_t>(y * 37 + x)]) << x << "," << y;
            else
                ASSERT_EQ(w, 0x12345678u) << x << "," << y;
        }
}

TEST(Shading, BadSizesAreRefused)
{
    // Each refused call has one bad argument: map width 0, view width 0, view height past the
    // limit, 3 tiles. The last call shows that kMaxSide itself is allowed.
    const std::uint32_t w = word(128, 128, 255);
    EXPECT_THROW(NormalField(&w, 0, 1, 1, 1, 1, false), std::invalid_argument);
    EXPECT_THROW(NormalField(&w, 1, 1, 0, 1, 1, false), std::invalid_argument);
    EXPECT_THROW(NormalField(&w, 1, 1, 1, NormalField::kMaxSide + 1, 1, false),
                 std::invalid_argument);
    EXPECT_THROW(NormalField(&w, 1, 1, 1, 1, 3, false), std::invalid_argument);
    EXPECT_NO_THROW(NormalField(&w, 1, 1, NormalField::kMaxSide, 1, 2, false));
}

// The view's rows are shared among threads in bands of 16: views ending exactly at a band's end,
// one row past it and one row short give the same planes whatever the number of threads.
TEST(Shading, NormalFieldThreadsChangeNothing)
{
    std::mt19937 rng(5);
    std::vector<std::uint32_t> map(31 * 45);
    for (auto& w : map)
        w = rng() & 0xFFFFFFu;
    // 1 and 15 stay within one band, 16 and 32 fill whole bands, 17 and 33 leave one row over, and
    // 70 makes four bands and 6 rows.
    for (int height : {1, 15, 16, 17, 32, 33, 70}) {
        SCOPED_TRACE(height);
        const NormalField one(map.data(), 31, 45, 19, height, 2, true, 1);
        for (unsigned threads : {0u, 2u, 3u, 64u}) {
            const NormalField many(map.data(), 31, 45, 19, height, 2, true, threads);
            ASSERT_EQ(many.height(), height);
            for (int r = 0; r < height; ++r)
                for (int c = 0; c < 19; ++c) {
                    // Equal to the bit, not merely near: the way rows are shared out must not
                    // change any sum. A NaN in either plane would fail too, as it never equals
                    // itself.
                    ASSERT_EQ(many.x(r)[c], one.x(r)[c]) << threads << " " << r << "," << c;
                    ASSERT_EQ(many.y(r)[c], one.y(r)[c]) << threads << " " << r << "," << c;
                    ASSERT_EQ(many.z(r)[c], one.z(r)[c]) << threads << " " << r << "," << c;
                }
        }
    }
}

// Each byte is averaged by itself and, unlike normals, the mean is not scaled to length 1.
TEST(Shading, ColoursAreTheMeansOfTheBoxes)
{
    const std::uint32_t map[] = {word(0, 10, 255), word(255, 11, 1), word(3, 4, 5),
                                 word(7, 8, 9)};  // 2 x 2
    struct Case {
        int width, height, tiles;
        std::vector<std::uint32_t> expected;
    };
    const Case cases[] = {
        // One map pixel a view pixel: the bytes themselves.
        {2, 2, 1, {map[0], map[1], map[2], map[3]}},
        // Rows of two pixels averaged, halves rounded up: (0 + 255) / 2 = 127.5 gives 128.
        {1, 2, 1, {word(128, 11, 128), word(5, 6, 7)}},
        // All four: (0+255+3+7)/4 = 66.25, (10+11+4+8)/4 = 8.25, (255+1+5+9)/4 = 67.5.
        {1, 1, 1, {word(66, 8, 68)}},
        // Repeated 2 x 2 into 4 x 1: each view pixel one column of the four rows, the map's
        // rows 0, 1, 0, 1; (0 + 3) / 2 = 1.5 gives 2, (11 + 8) / 2 = 9.5 gives 10.
        {4, 1, 2, {word(2, 7, 130), word(131, 10, 5), word(2, 7, 130), word(131, 10, 5)}},
        // Enlarged: each map pixel repeated.
        {4, 2, 1, {map[0], map[0], map[1], map[1], map[2], map[2], map[3], map[3]}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " tiles " << c.tiles);
        // The buffer is sized by the expected words, so a case must list width * height of them,
        // row by row, or paintColours would write past its end.
        std::vector<std::uint32_t> out(c.expected.size());
        paintColours(map, 2, 2, c.width, c.height, c.tiles, out.data(), c.width);
        for (std::size_t i = 0; i < out.size(); ++i)
            EXPECT_EQ(out[i], 0xFF000000u | c.expected[i]) << i;
    }
}

TEST(Shading, HeightsAreGreyLevelsOfTheBoxMeans)
{
    struct Case {
        std::vector<std::uint16_t> samples;  // a row
        int depth;
        int width;
        std::vector<unsigned> levels;
    };
    // Full scale is 255 or 65535 by depth, and 65535 = 255 * 257, so 16-bit multiples of 257 fall
    // on whole levels: 257 gives 1 and 32896 gives 128. The mean is taken before rounding: 128,
    // 128, 129 average 128.33 and give 128.
    const Case cases[] = {
        {{0, 255, 128, 1}, 8, 4, {0, 255, 128, 1}},
        {{0, 65535, 257, 32896}, 16, 4, {0, 255, 1, 128}},
        // 32767.5 of 65535 is exactly level 127.5: rounded up.
        {{0, 65535}, 16, 1, {128}},
        // 128.5 of 255 is level 128.5.
        {{128, 129}, 8, 1, {129}},
        {{128, 128, 129}, 8, 1, {128}},
        // 65534 / 65535 * 255 = 254.996...: 255, and 128 / 65535 * 255 = 0.498: 0.
        {{65534, 128}, 16, 2, {255, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.depth << " bits, " << c.samples.size() << " to " << c.width);
        std::vector<std::uint32_t> out(static_cast<std::size_t>(c.width));
        paintHeights(c.samples.data(), static_cast<int>(c.samples.size()), 1, c.depth, c.width, 1,
                     1, out.data(), c.width);
        for (std::size_t i = 0; i < out.size(); ++i)
            EXPECT_EQ(out[i], 0xFF000000u | c.levels[i] << 16 | c.levels[i] << 8 | c.levels[i])
                << i;
    }
    std::uint16_t one = 0;
    std::uint32_t w = 0;
    // The painters refuse what NormalField refuses, with the same exception: here an empty view,
    // an empty map and 3 tiles.
    EXPECT_THROW(paintHeights(&one, 1, 1, 8, 0, 1, 1, &w, 1), std::invalid_argument);
    EXPECT_THROW(paintColours(&w, 1, 0, 1, 1, 1, &w, 1), std::invalid_argument);
    EXPECT_THROW(paintColours(&w, 1, 1, 1, 1, 3, &w, 1), std::invalid_argument);
}

// Each byte becomes (a * (100 - percent) + b * percent + 50) / 100 in whole numbers, where the 50
// rounds to nearest. The top byte is not mixed but set to 0xFF: the 0x12 of the third word is gone
// even at 0 percent.
TEST(Shading, BlendMixesEachByte)
{
    const std::uint32_t a[] = {0x00000000u, 0x00FF8001u, 0x12345678u};
    const std::uint32_t b[] = {0x00FFFFFFu, 0x00000000u, 0x00000000u};
    struct Case {
        int percent;
        std::uint32_t expected[3];
    };
    const Case cases[] = {
        {0, {0xFF000000u, 0xFFFF8001u, 0xFF345678u}},
        {100, {0xFFFFFFFFu, 0xFF000000u, 0xFF000000u}},
        // 255 * 50 + 50 = 12800: 128; 128 * 50 + 50: 64; 1 * 50 + 50: 1.
        {50, {0xFF808080u, 0xFF804001u, 0xFF1A2B3Cu}},
        // 255 * 1 + 50 = 305: 3; 255 * 99 + 50: 252.
        {1, {0xFF030303u, 0xFFFC7F01u, 0xFF335577u}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.percent);
        std::uint32_t out[3];
        blendWords(a, b, 3, c.percent, out);
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(out[i], c.expected[i]) << i;
    }
}

}  // namespace
}  // namespace orvane
