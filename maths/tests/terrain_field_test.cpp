#include "terrain_field.h"
#include "Maths.h"
#include "normalmap.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <vector>

namespace orvane {
namespace {

// The definition written out plainly, pixel by pixel: what terrain_field.h says, with the heights
// given as long doubles (NaN for NoData).
std::vector<std::uint32_t> plainMap8(const std::vector<long double>& heights, int w, int h,
                                     const TerrainOptions& o)
{
    std::vector<std::uint32_t> out(heights.size());
    const auto wrap = [](int i, int n) { return (i % n + n) % n; };
    const auto clamp = [](int i, int n) { return i < 0 ? 0 : i >= n ? n - 1 : i; };
    const auto component = [](long double c) {
        const long double v = c * 127.0L + 128.0L;
        return v >= 0.0L && v < 256.0L ? static_cast<unsigned>(v) : 0u;
    };
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const long double centre = heights[static_cast<std::size_t>(y * w + x)];
            long double gh = 0.0L;
            long double gv = 0.0L;
            if (!std::isnan(centre)) {
                const auto at = [&](int dx, int dy) {
                    const bool wr = o.filter.edges == Edges::Wrap;
                    const int px = wr ? wrap(x + dx, w) : clamp(x + dx, w);
                    const int py = wr ? wrap(y + dy, h) : clamp(y + dy, h);
                    const long double v = heights[static_cast<std::size_t>(py * w + px)];
                    return std::isnan(v) ? centre : v;
                };
                gv = -at(-1, 1) - 2.0L * at(0, 1) - at(1, 1) + at(-1, -1) + 2.0L * at(0, -1) +
                     at(1, -1);
                gh = -at(-1, -1) - 2.0L * at(-1, 0) - at(-1, 1) + at(1, -1) + 2.0L * at(1, 0) +
                     at(1, 1);
                if (o.physical) {
                    gh *= o.factorH;
                    gv *= o.factorV;
                }
            }
            gh *= o.filter.strength;
            gv *= o.filter.strength;
            const TVector3 n = Normalize({-gh, o.filter.directx ? gv : -gv, 1.0L});
            out[static_cast<std::size_t>(y * w + x)] =
                (component(n.x) << 16) | (component(n.y) << 8) | component(n.z);
        }
    return out;
}

std::vector<std::uint32_t> terrain8(const TerrainField& f, const TerrainOptions& o,
                                    unsigned threads = 0)
{
    std::vector<std::uint32_t> out(
        static_cast<std::size_t>(f.width) * static_cast<std::size_t>(f.height), 0xDEADBEEF);
    terrainNormalMap8(f, o, out.data(), threads);
    return out;
}

// 8- and 16-bit fields with no units and no NoData give the bits of the integer filter.
TEST(TerrainField, IntegerFieldsWithoutUnitsAreTheIntegerFilter)
{
    std::mt19937 rng(7);
    const int w = 23;
    const int h = 17;
    for (const int depth : {8, 16})
        for (const Edges edges : {Edges::Wrap, Edges::Clamp})
            for (const long double strength : {1.0L, 0.3L, 17.0L}) {
                std::vector<std::uint16_t> v(static_cast<std::size_t>(w * h));
                for (std::size_t i = 0; i < v.size(); ++i) {
                    v[i] = static_cast<std::uint16_t>(rng() % (depth == 8 ? 256u : 65536u));
                }
                const HeightField field{v.data(), w, h, depth};
                TerrainOptions o;
                o.filter = {strength, strength > 1.0L, edges};
                std::vector<std::uint32_t> want8(v.size());
                std::vector<std::uint16_t> want16(3 * v.size());
                normalMap8Reference(field, o.filter, want8.data());
                normalMap16Reference(field, o.filter, want16.data());
                const TerrainField t{v.data(), depth == 8 ? SampleKind::UInt8 : SampleKind::UInt16,
                                     w, h};
                EXPECT_EQ(terrain8(t, o), want8) << depth << " bits, strength " << double(strength);
                std::vector<std::uint16_t> got16(3 * v.size());
                terrainNormalMap16(t, o, got16.data(), 2);
                EXPECT_EQ(got16, want16) << depth << " bits, strength " << double(strength);
            }
}

// Random float fields over many magnitudes, with and without units and strength, against the
// plain definition; the result the same on any number of threads.
TEST(TerrainField, FloatFieldsMatchThePlainDefinition)
{
    std::mt19937 rng(11);
    const int w = 31;
    const int h = 19;
    struct Case {
        float spread;
        bool physical;
        long double factorH, factorV, strength;
        bool directx;
        Edges edges;
    };
    const long double f1 = physicalFactor(600.0L, 1.0L, 1000.0L / 1024.0L);
    const Case cases[] = {
        {1.0f, false, 1, 1, 1, false, Edges::Wrap},
        {1000.0f, false, 1, 1, 1, false, Edges::Clamp},
        {1e-6f, false, 1, 1, 3e5L, true, Edges::Wrap},
        {1.0f, true, f1, f1, 1, false, Edges::Wrap},
        {2500.0f, true, physicalFactor(1, 0.3048L, 30), physicalFactor(1, 0.3048L, 25), 2.0L, false,
         Edges::Clamp},
        {1e30f, true, 1e-31L, 3e-31L, 1, true, Edges::Wrap},
    };
    for (const Case& c : cases) {
        std::vector<float> f(static_cast<std::size_t>(w * h));
        std::uniform_real_distribution<float> d(-c.spread, c.spread);
        for (float& v : f)
            v = d(rng);
        std::vector<long double> heights(f.begin(), f.end());
        TerrainOptions o;
        o.filter = {c.strength, c.directx, c.edges};
        o.physical = c.physical;
        o.factorH = c.factorH;
        o.factorV = c.factorV;
        const TerrainField t{f.data(), SampleKind::Float32, w, h};
        const auto want = plainMap8(heights, w, h, o);
        for (const unsigned threads : {1u, 2u, 5u})
            EXPECT_EQ(terrain8(t, o, threads), want) << "spread " << c.spread << ", " << threads;
    }
}

// The factor is formed as (R * K) / (8 * X): with R = 3, K = 1/3 rounded and X = 1 it is not 1/8.
TEST(TerrainField, PhysicalFactorIsFormedInItsOrder)
{
    const long double k = 1.0L / 3.0L;
    EXPECT_EQ(physicalFactor(3.0L, k, 1.0L), (3.0L * k) / 8.0L);
    EXPECT_EQ(physicalFactor(10.0L, 0.1L, 0.1L), (10.0L * 0.1L) / (8.0L * 0.1L));
    EXPECT_EQ(physicalFactor(1000.0L, 1.0L, 2.0L), 62.5L);
}

// A plane rising one unit every pixel of 0.5 units is a slope of 2; with a 45 degree slope the
// normal is (-1, 0, 1) / sqrt 2.
TEST(TerrainField, UnitsGiveTheSlopeOfAPlane)
{
    const int w = 8;
    const int h = 4;
    std::vector<float> f(static_cast<std::size_t>(w * h));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            f[static_cast<std::size_t>(y * w + x)] = 0.5f * static_cast<float>(x);
    TerrainOptions o;
    o.filter.edges = Edges::Clamp;
    o.physical = true;
    o.factorH = physicalFactor(1.0L, 1.0L, 0.5L);
    o.factorV = o.factorH;
    const auto map = terrain8({f.data(), SampleKind::Float32, w, h}, o);
    // trunc(-0.7071 * 127 + 128) = 38, trunc(0.7071 * 127 + 128) = 217.
    EXPECT_EQ(map[1 * w + 3], (38u << 16) | (128u << 8) | 217u);
}

// NoData: NaN, infinities and the --nodata value; a neighbour reads as the centre, a centre is
// flat.
TEST(TerrainField, NoData)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const int w = 5;
    const int h = 5;
    struct Case {
        const char* name;
        float hole;
        bool hasNoData;
        long double noData;
    };
    const Case cases[] = {{"NaN", nan, false, 0},
                          {"+inf", inf, false, 0},
                          {"-inf", -inf, false, 0},
                          {"value", -9999.0f, true, -9999.0L},
                          {"value 0.1", 0.1f, true, static_cast<long double>(0.1f)}};
    std::mt19937 rng(3);
    for (const Case& c : cases) {
        std::vector<float> f(static_cast<std::size_t>(w * h));
        for (float& v : f)
            v = static_cast<float>(rng() % 100) / 7.0f;
        f[12] = c.hole;  // the centre (2, 2)
        TerrainOptions o;
        o.hasNoData = c.hasNoData;
        o.noData = c.noData;
        const auto map = terrain8({f.data(), SampleKind::Float32, w, h}, o);
        EXPECT_EQ(map[12], 0x8080FFu) << c.name;
        // Its neighbour (1, 1) reads the hole as its own height.
        std::vector<float> g = f;
        g[12] = f[6];
        const auto filled = terrain8({g.data(), SampleKind::Float32, w, h}, TerrainOptions{});
        EXPECT_EQ(map[6], filled[6]) << c.name;
        // And (3, 3) as its own.
        g[12] = f[18];
        EXPECT_EQ(map[18], terrain8({g.data(), SampleKind::Float32, w, h}, TerrainOptions{})[18])
            << c.name;
        // A value that is not NoData is a height like any other.
        EXPECT_NE(map[6], terrain8({f.data(), SampleKind::Float32, w, h},
                                   TerrainOptions{{}, false, 1, 1, true, 12345.0L})[12])
            << c.name;
    }
    // A 16-bit field with --nodata 0: the zero samples are holes.
    std::vector<std::uint16_t> s = {100, 200, 300, 0, 500, 600, 700, 800, 900};
    TerrainOptions o;
    o.hasNoData = true;
    o.noData = 0.0L;
    const auto map = terrain8({s.data(), SampleKind::UInt16, 3, 3}, o);
    EXPECT_EQ(map[3], 0x8080FFu);
    std::vector<long double> heights;
    for (auto v : s)
        heights.push_back(v == 0 ? std::nanl("") : static_cast<long double>(v) / 65535.0L);
    EXPECT_EQ(map, plainMap8(heights, 3, 3, TerrainOptions{}));
}

// 32-bit unsigned samples are v / (2^32 - 1).
TEST(TerrainField, UnsignedThirtyTwoBitHeights)
{
    std::vector<std::uint32_t> s = {0u, 4294967295u, 123456789u, 7u, 3000000000u, 1u};
    const TerrainField t{s.data(), SampleKind::UInt32, 3, 2};
    std::vector<long double> heights;
    for (std::size_t i = 0; i < s.size(); ++i) {
        EXPECT_EQ(terrainHeight(t, i), static_cast<long double>(s[i]) / 4294967295.0L);
        heights.push_back(terrainHeight(t, i));
    }
    TerrainOptions o;
    o.filter.strength = 5.0L;
    EXPECT_EQ(terrain8(t, o), plainMap8(heights, 3, 2, o));
}

}  // namespace
}  // namespace orvane

namespace orvane {
namespace {

// The float fast path against every pixel in long double: random fields of many kinds, with
// units, NoData, both outputs, both edges; flat areas and exact zeros; mixed magnitudes whose
// sums round in double (and must be left to long double).
TEST(TerrainField, FloatFastPathIsTheLongDoubleComputation)
{
    std::mt19937 rng(23);
    const int w = 37;
    const int h = 29;
    struct Kind {
        const char* name;
        std::function<float()> value;
    };
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    std::uniform_int_distribution<int> small(0, 3);
    const Kind kinds[] = {
        {"unit", [&] { return unit(rng); }},
        {"metres", [&] { return 8848.0f * unit(rng); }},
        {"small integers", [&] { return static_cast<float>(small(rng)); }},
        {"steps of 1/64", [&] { return static_cast<float>(small(rng)) / 64.0f; }},
        {"mixed magnitudes", [&] { return unit(rng) * std::ldexp(1.0f, -int(rng() % 60)); }},
        {"huge", [&] { return 1e35f * unit(rng); }},
        {"tiny", [&] { return 1e-40f * unit(rng); }},
        {"holes",
         [&] {
             const unsigned r = rng() % 10;
             return r == 0   ? std::numeric_limits<float>::quiet_NaN()
                    : r == 1 ? -9999.0f
                             : 100.0f * unit(rng);
         }},
    };
    struct Options {
        bool physical;
        long double fh, fv, strength;
        bool directx;
        Edges edges;
    };
    const Options options[] = {
        {false, 1, 1, 1, false, Edges::Wrap},
        {false, 1, 1, 50, true, Edges::Clamp},
        {true, physicalFactor(600, 1, 1000.0L / 1024), physicalFactor(600, 1, 1000.0L / 1024), 1,
         false, Edges::Wrap},
        {true, physicalFactor(1, 0.3048L, 30), physicalFactor(1, 0.3048L, 10), 3, true,
         Edges::Clamp},
        {false, 1, 1, 1e-30L, false, Edges::Wrap},
    };
    for (const Kind& kind : kinds)
        for (const Options& opt : options) {
            std::vector<float> f(static_cast<std::size_t>(w * h));
            for (float& v : f)
                v = kind.value();
            // A flat patch: every sum 0 there.
            for (int y = 3; y < 9; ++y)
                for (int x = 3; x < 9; ++x)
                    f[static_cast<std::size_t>(y * w + x)] = 2.5f;
            TerrainOptions o;
            o.filter = {opt.strength, opt.directx, opt.edges};
            o.physical = opt.physical;
            o.factorH = opt.fh;
            o.factorV = opt.fv;
            o.hasNoData = true;
            o.noData = -9999.0L;
            const TerrainField t{f.data(), SampleKind::Float32, w, h};
            std::vector<std::uint16_t> want16(3 * f.size()), got16(3 * f.size());
            useTerrainFastPath(false);
            const auto want8 = terrain8(t, o, 1);
            terrainNormalMap16(t, o, want16.data(), 1);
            useTerrainFastPath(true);
            EXPECT_EQ(terrain8(t, o, 2), want8)
                << kind.name << ", strength " << double(opt.strength);
            terrainNormalMap16(t, o, got16.data(), 3);
            EXPECT_EQ(got16, want16) << kind.name << ", strength " << double(opt.strength);
        }
}

// Pixels next to a truncation boundary: planes whose slope puts the exact red channel within a
// hair of an integer, on both sides.
TEST(TerrainField, FloatFastPathNearTruncationBoundaries)
{
    const int w = 6;
    const int h = 3;
    for (int target = 1; target < 255; target += 3) {
        // red = 128 - 127 x / sqrt(1 + x^2) = target: x = c / sqrt(1 - c^2), c = (128 - target) /
        // 127.
        const long double c = (128.0L - target) / 127.0L;
        if (std::fabs(c) >= 1)
            continue;
        const long double slope = c / std::sqrt(1 - c * c);
        for (const long double nudge : {-1e-7L, 0.0L, 1e-7L}) {
            // gh = 8 * step for a plane rising `step` a pixel; x = -gh.
            const auto step = static_cast<float>(-(slope + nudge) / 8);
            std::vector<float> f(static_cast<std::size_t>(w * h));
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x)
                    f[static_cast<std::size_t>(y * w + x)] = step * static_cast<float>(x);
            TerrainOptions o;
            o.filter.edges = Edges::Clamp;
            const TerrainField t{f.data(), SampleKind::Float32, w, h};
            useTerrainFastPath(false);
            const auto want = terrain8(t, o, 1);
            useTerrainFastPath(true);
            EXPECT_EQ(terrain8(t, o, 1), want) << target << " " << double(nudge);
        }
    }
}

}  // namespace
}  // namespace orvane
