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
    return (r << 16) | (g << 8) | b;
}

// The grey level one pixel should get, straight from the formula in double precision; also
// returns the unrounded value so callers can avoid exact ties.
double exactLevel(std::uint32_t w, LightDirection l, bool flipGreen)
{
    const double r = (static_cast<double>((w >> 16) & 0xFF) - 128) / 127;
    double g = (static_cast<double>((w >> 8) & 0xFF) - 128) / 127;
    const double b = (static_cast<double>(w & 0xFF) - 128) / 127;
    if (flipGreen)
        g = -g;
    const double length = std::sqrt(r * r + g * g + b * b);
    const double dot = length == 0 ? 0 : (r * l.x + g * l.y + b * l.z) / length;
    return 255 * (0.2 + 0.8 * std::max(0.0, dot));
}

// Shades a width x height view of `map` and returns the grey levels, checking that every word
// is opaque grey.
std::vector<unsigned> levels(const NormalField& field, LightDirection light, unsigned threads = 1)
{
    std::vector<std::uint32_t> out(static_cast<std::size_t>(field.width()) * field.height());
    shade(field, light, out.data(), field.width(), threads);
    std::vector<unsigned> result;
    for (std::uint32_t w : out) {
        const unsigned level = w & 0xFF;
        EXPECT_EQ(w, 0xFF000000u | level << 16 | level << 8 | level);
        result.push_back(level);
    }
    return result;
}

unsigned shadeOne(std::uint32_t w, LightDirection light, bool flipGreen)
{
    const NormalField field(&w, 1, 1, 1, 1, 1, flipGreen);
    return levels(field, light)[0];
}

constexpr float kHalf = std::numbers::sqrt2_v<float> / 2;

// Worked by hand: normal, light, expected grey level.
TEST(Shading, KnownNormalsAndLights)
{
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
        const NormalField field(map.data(), 64, 64, 64, 64, 1, flip);
        for (int a = 0; a < 12; ++a) {
            for (double elevation : {0.0, 0.3, 0.785, 1.2, std::numbers::pi / 2}) {
                const LightDirection light = lightFrom(a * std::numbers::pi / 6, elevation);
                const auto got = levels(field, light);
                for (std::size_t i = 0; i < map.size(); ++i) {
                    const double exact = exactLevel(map[i], light, flip);
                    if (std::abs(exact - std::floor(exact) - 0.5) < 1e-3)
                        continue;
                    ASSERT_EQ(got[i], static_cast<unsigned>(std::floor(exact + 0.5)))
                        << std::hex << map[i] << std::dec << " azimuth " << a << " elevation "
                        << elevation << " flip " << flip;
                }
            }
        }
    }
}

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
        EXPECT_NEAR(l.x, row.want.x, 1e-6);
        EXPECT_NEAR(l.y, row.want.y, 1e-6);
        EXPECT_NEAR(l.z, row.want.z, 1e-6);
    }
}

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
    EXPECT_EQ(xs(enlarged), (std::vector<float>{1, 1, 0, 0}));
    EXPECT_EQ(ys(enlarged), (std::vector<float>{0, 0, 1, 1}));

    const NormalField tiled(ab, 2, 1, 4, 1, 2, false);
    EXPECT_EQ(xs(tiled), (std::vector<float>{1, 0, 1, 0}));

    // The view's one row covers both map rows: (a + b) and (c + c), normalised.
    const std::uint32_t map[] = {a, c, b, c};  // 2 x 2
    const NormalField shrunk(map, 2, 2, 2, 1, 1, false);
    ASSERT_EQ(shrunk.width(), 2);
    EXPECT_NEAR(shrunk.x(0)[0], kHalf, 1e-6);
    EXPECT_NEAR(shrunk.y(0)[0], kHalf, 1e-6);
    EXPECT_NEAR(shrunk.z(0)[0], 0, 1e-6);
    EXPECT_NEAR(shrunk.z(0)[1], 1, 1e-6);

    // Opposite normals cancel: the sum has no direction and gets the ambient light only.
    const std::uint32_t opposite[] = {word(255, 128, 128), word(1, 128, 128)};
    const NormalField cancelled(opposite, 2, 1, 1, 1, 1, false);
    EXPECT_EQ(levels(cancelled, {1, 0, 0}), std::vector<unsigned>{51});

    // A flipped field negates y only.
    const NormalField flipped(ab, 2, 1, 2, 1, 1, true);
    EXPECT_EQ(xs(flipped), (std::vector<float>{1, 0}));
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
    for (unsigned threads : {0u, 2u, 3u, 64u})
        EXPECT_EQ(levels(field, light, threads), one) << threads;

    // Rows `stride` words apart; the words between rows are left alone.
    const std::ptrdiff_t stride = 40;
    std::vector<std::uint32_t> out(static_cast<std::size_t>(stride) * 29, 0x12345678u);
    shade(field, light, out.data(), stride, 2);
    for (int y = 0; y < 29; ++y)
        for (int x = 0; x < stride; ++x) {
            const std::uint32_t w = out[static_cast<std::size_t>(y * stride + x)];
            if (x < 37)
                ASSERT_EQ(w & 0xFF, one[static_cast<std::size_t>(y * 37 + x)]) << x << "," << y;
            else
                ASSERT_EQ(w, 0x12345678u) << x << "," << y;
        }
}

TEST(Shading, BadSizesAreRefused)
{
    const std::uint32_t w = word(128, 128, 255);
    EXPECT_THROW(NormalField(&w, 0, 1, 1, 1, 1, false), std::invalid_argument);
    EXPECT_THROW(NormalField(&w, 1, 1, 0, 1, 1, false), std::invalid_argument);
    EXPECT_THROW(NormalField(&w, 1, 1, 1, NormalField::kMaxSide + 1, 1, false),
                 std::invalid_argument);
    EXPECT_THROW(NormalField(&w, 1, 1, 1, 1, 3, false), std::invalid_argument);
    EXPECT_NO_THROW(NormalField(&w, 1, 1, NormalField::kMaxSide, 1, 2, false));
}

}  // namespace
}  // namespace orvane
