#include "terrain_field.h"
#include "Maths.h"
#include "normalmap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <stdexcept>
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

namespace orvane {
namespace {

// The map of `field` with the fast path on (on `threads` threads) and off (in long double on
// one thread), 8- or 16-bit, as three channels a pixel.
struct TwoWays {
    std::vector<unsigned> fast;
    std::vector<unsigned> reference;
};

TwoWays bothWays(const TerrainField& t, const TerrainOptions& o, int outDepth, unsigned threads)
{
    const auto n = static_cast<std::size_t>(t.width) * static_cast<std::size_t>(t.height);
    TwoWays out;
    for (const bool fast : {true, false}) {
        useTerrainFastPath(fast);
        std::vector<unsigned> channels;
        if (outDepth == 8) {
            std::vector<std::uint32_t> words(n, 0xDEADBEEF);
            terrainNormalMap8(t, o, words.data(), fast ? threads : 1);
            for (const std::uint32_t w : words)
                channels.insert(channels.end(), {w >> 16, (w >> 8) & 0xFF, w & 0xFF});
        } else {
            std::vector<std::uint16_t> triples(3 * n, 0xBEEF);
            terrainNormalMap16(t, o, triples.data(), fast ? threads : 1);
            channels.assign(triples.begin(), triples.end());
        }
        (fast ? out.fast : out.reference) = std::move(channels);
    }
    useTerrainFastPath(true);
    return out;
}

// Every kernel and switch, both edges and both outputs, on float fields of many kinds and on
// integer fields with units and NoData: the fast path against the long double computation.
TEST(TerrainField, FastPathIsTheLongDoubleComputationForEveryKernelAndSwitch)
{
    std::mt19937 rng(31);
    const int w = 17;
    const int h = 11;
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct FloatKind {
        const char* name;
        std::function<float(int, int)> value;
    };
    const FloatKind floatKinds[] = {
        {"metres", [&](int, int) { return 8848.0f * unit(rng); }},
        {"steep",
         [&](int x, int y) { return 1e6f * static_cast<float>(x * x - 3 * y) + unit(rng); }},
        {"huge", [&](int, int) { return 3e38f * unit(rng); }},
        {"tiny and subnormal", [&](int, int) { return 1e-39f * unit(rng); }},
        {"small integers", [&](int, int) { return static_cast<float>(rng() % 3); }},
        // Neighbourhoods whose sums may or may not round in double.
        {"mixed magnitudes",
         [&](int, int) { return unit(rng) * std::ldexp(1.0f, -static_cast<int>(rng() % 40)); }},
        // 4096 beside heights near 2^-17 (units of 2^-40): the sums of 4096 and 2 * 4096 with
        // them need 54 bits, and the 4096s cancel in gv.
        {"cancelling",
         [&](int x, int) { return x % 2 == 0 ? 4096.0f : std::ldexp(1.0f + unit(rng), -17); }},
        {"two magnitudes",
         [&](int x, int y) {
             return (x + y) % 4 == 0 ? 1.0f + unit(rng) : std::ldexp(1.0f + unit(rng), -28);
         }},
        {"holes",
         [&](int, int) {
             const unsigned r = rng() % 8;
             return r == 0   ? nan
                    : r == 1 ? -std::numeric_limits<float>::infinity()
                    : r == 2 ? -9999.0f
                             : 100.0f * unit(rng);
         }},
    };
    struct Switches {
        Kernel kernel;
        bool directx, invert, flipX, twoChannel;
        NormalZ normalZ;
        long double strength;
    };
    const Switches switches[] = {
        {Kernel::Sobel, false, false, false, false, NormalZ::Full, 1},
        {Kernel::Scharr, true, true, false, false, NormalZ::Unsigned, 3},
        {Kernel::Prewitt, false, false, true, true, NormalZ::Full, 0.25L},
        {Kernel::Central, true, false, true, false, NormalZ::Unsigned, 1},
        {Kernel::Sobel5, false, true, false, false, NormalZ::Full, 7},
        {Kernel::Sobel5, true, false, true, true, NormalZ::Unsigned, 0.5L},
    };
    const long double units = physicalFactor(600, 1, 1000.0L / 1024);
    const auto optionsOf = [&](const Switches& s, Edges edges, bool physical) {
        TerrainOptions o;
        o.filter.strength = s.strength;
        o.filter.directx = s.directx;
        o.filter.edges = edges;
        o.filter.kernel = s.kernel;
        o.filter.invert = s.invert;
        o.filter.flipX = s.flipX;
        o.filter.normalZ = s.normalZ;
        o.filter.twoChannel = s.twoChannel;
        o.physical = physical;
        o.factorH = units;
        o.factorV = units * 3;
        return o;
    };
    for (const Switches& s : switches)
        for (const Edges edges : {Edges::Wrap, Edges::Clamp})
            for (const int outDepth : {8, 16}) {
                for (const FloatKind& kind : floatKinds) {
                    std::vector<float> f(static_cast<std::size_t>(w * h));
                    for (int y = 0; y < h; ++y)
                        for (int x = 0; x < w; ++x)
                            f[static_cast<std::size_t>(y * w + x)] = kind.value(x, y);
                    TerrainOptions o = optionsOf(s, edges, kind.name[0] == 'm');
                    o.hasNoData = true;
                    o.noData = -9999.0L;
                    const auto got =
                        bothWays({f.data(), SampleKind::Float32, w, h}, o, outDepth, 2);
                    EXPECT_EQ(got.fast, got.reference)
                        << kind.name << ", kernel " << int(s.kernel) << ", out " << outDepth;
                }
                // Integer samples with units and --nodata 0.
                std::vector<std::uint16_t> s8(static_cast<std::size_t>(w * h));
                std::vector<std::uint16_t> s16(s8.size());
                std::vector<std::uint32_t> s32(s8.size());
                for (std::size_t i = 0; i < s8.size(); ++i) {
                    s8[i] = static_cast<std::uint16_t>(rng() % 256);
                    s16[i] = static_cast<std::uint16_t>(rng() % 65536);
                    // Large steps, and small ones whose sums fall below 2^17.
                    s32[i] = i % 3 == 0 ? static_cast<std::uint32_t>(rng())
                                        : 2000000000u + static_cast<std::uint32_t>(rng() % 5000);
                }
                TerrainOptions o = optionsOf(s, edges, true);
                o.hasNoData = true;
                o.noData = 0.0L;
                s8[5] = 0;
                s16[5] = 0;
                s32[5] = 0;
                const TerrainField fields[] = {{s8.data(), SampleKind::UInt8, w, h},
                                               {s16.data(), SampleKind::UInt16, w, h},
                                               {s32.data(), SampleKind::UInt32, w, h}};
                for (const TerrainField& t : fields) {
                    const auto got = bothWays(t, o, outDepth, 3);
                    EXPECT_EQ(got.fast, got.reference) << "kind " << int(t.kind) << ", kernel "
                                                       << int(s.kernel) << ", out " << outDepth;
                }
            }
}

// 8- and 16-bit fields without units or NoData are the integer filter with every kernel and
// switch (the terrain path once read them all with Sobel and no switches).
TEST(TerrainField, IntegerFieldsFollowEveryKernelAndSwitch)
{
    std::mt19937 rng(17);
    const int w = 9;
    const int h = 7;
    for (const Kernel kernel : {Kernel::Scharr, Kernel::Prewitt, Kernel::Central, Kernel::Sobel5})
        for (const int depth : {8, 16}) {
            std::vector<std::uint16_t> v(static_cast<std::size_t>(w * h));
            for (auto& s : v)
                s = static_cast<std::uint16_t>(rng() % (depth == 8 ? 256u : 65536u));
            NormalMapOptions filter;
            filter.kernel = kernel;
            filter.invert = kernel == Kernel::Prewitt;
            filter.flipX = kernel == Kernel::Central;
            filter.twoChannel = depth == 16;
            filter.normalZ = kernel == Kernel::Sobel5 ? NormalZ::Unsigned : NormalZ::Full;
            filter.edges = depth == 8 ? Edges::Clamp : Edges::Wrap;
            const HeightField field{v.data(), w, h, depth};
            std::vector<std::uint32_t> want8(v.size());
            std::vector<std::uint16_t> want16(3 * v.size());
            normalMap8Reference(field, filter, want8.data());
            normalMap16Reference(field, filter, want16.data());
            TerrainOptions o;
            o.filter = filter;
            const TerrainField t{v.data(), depth == 8 ? SampleKind::UInt8 : SampleKind::UInt16, w,
                                 h};
            for (const bool fast : {true, false}) {
                useTerrainFastPath(fast);
                std::vector<std::uint16_t> got16(3 * v.size());
                terrainNormalMap16(t, o, got16.data(), 2);
                EXPECT_EQ(terrain8(t, o), want8) << int(kernel) << " " << depth << " " << fast;
                EXPECT_EQ(got16, want16) << int(kernel) << " " << depth << " " << fast;
            }
            useTerrainFastPath(true);
        }
}

// A float slope g = hi + lo put within a few units of 2^-50 (16-bit output) or 2^-26 (8-bit) of
// the slope where red or blue crosses from one integer to the next: the fast path must leave
// such pixels to long double. A 3 x 3 field with clamped edges: the left column 0, the right
// column q, m, q with 2q + 2m = g, so gh = g and gv = 0 at the centre.
TEST(TerrainField, FastPathNearEveryKindOfBoundary)
{
    struct Case {
        int outDepth;
        bool blue;
        NormalZ normalZ;
        double step;  // the relative nudge
    };
    const Case cases[] = {
        {8, false, NormalZ::Full, 0x1p-26},    {8, true, NormalZ::Full, 0x1p-26},
        {8, true, NormalZ::Unsigned, 0x1p-26}, {16, false, NormalZ::Full, 0x1p-48},
        {16, true, NormalZ::Full, 0x1p-48},    {16, true, NormalZ::Unsigned, 0x1p-48}};
    int decided = 0;
    for (const Case& c : cases) {
        const long double m = c.outDepth == 8 ? 127 : 32767;
        const long double top = c.outDepth == 8 ? 255 : 65535;
        const long double centre = m + 1;
        for (int n = 3; n < top; n += c.outDepth == 8 ? 5 : 1297) {
            // The exact slope at which the channel reaches n: red = C - M g / sqrt(1 + g^2);
            // blue = C + M / sqrt(1 + g^2) (Full) or top / sqrt(1 + g^2) (Unsigned).
            long double g = 0;
            if (!c.blue) {
                const long double r = (centre - n) / m;
                if (std::fabs(r) >= 1)
                    continue;
                g = r / std::sqrt(1 - r * r);
            } else {
                const long double z = c.normalZ == NormalZ::Full ? (n - centre) / m : n / top;
                if (z <= 0 || z >= 1)
                    continue;
                g = std::sqrt(1 / (z * z) - 1);
            }
            for (int k = -6; k <= 6; ++k) {
                const long double nudged = g * (1 + k * static_cast<long double>(c.step));
                const auto hi = static_cast<float>(nudged);
                const auto lo = static_cast<float>(nudged - static_cast<long double>(hi));
                const float q = hi / 2;
                const float mid = lo / 2;
                const std::vector<float> f = {0, 0, q, 0, 0, mid, 0, 0, q};
                TerrainOptions o;
                o.filter.edges = Edges::Clamp;
                o.filter.normalZ = c.normalZ;
                const auto got = bothWays({f.data(), SampleKind::Float32, 3, 3}, o, c.outDepth, 1);
                EXPECT_EQ(got.fast, got.reference)
                    << "out " << c.outDepth << (c.blue ? " blue " : " red ") << n << " nudge " << k;
                ++decided;
            }
        }
    }
    EXPECT_GT(decided, 500);
}

// 32-bit samples with small sums at strengths that bring red within 2 * 10^-11 .. 2 * 10^-10
// (relative) of a truncation boundary: there the definition's rounding of v / (2^32 - 1) can
// decide the channel, so sums below 2^17 must be left to long double. A 3 x 3 field with clamped
// edges, rows v0 + 1, v0 + 1, v0 + a + 1 / v0, v0, v0 + a / v0 - 1, v0 - 1, v0 + a - 1: the
// integer sums at the centre are H = 4a and V = 8.
TEST(TerrainField, SmallSumsOfThirtyTwoBitSamples)
{
    std::mt19937 rng(77);
    std::uniform_real_distribution<double> shift(2e-11, 2e-10);
    const long double top = 4294967295.0L;
    for (int trial = 0; trial < 3000; ++trial) {
        const std::uint32_t v0 = 0x80000000u + (static_cast<std::uint32_t>(rng()) >> 2);
        const std::uint32_t a = 1 + static_cast<std::uint32_t>(trial % 3);
        const std::vector<std::uint32_t> s = {v0 + 1, v0 + 1, v0 + a + 1, v0,        v0,
                                              v0 + a, v0 - 1, v0 - 1,     v0 + a - 1};
        // red = 32768 + 32767 u with u = -4a q / sqrt(1 + q^2 (16 a^2 + 64)), q = k / top: for
        // u < 0, q = |u| / sqrt(16 a^2 - u^2 (16 a^2 + 64)).
        const long double aa = a;
        const long double u = -static_cast<long double>(1 + rng() % 12000) / 32767.0L;
        const long double q = -u / std::sqrt(16 * aa * aa - u * u * (16 * aa * aa + 64));
        const long double nudge = (trial % 2 == 0 ? 1 : -1) * static_cast<long double>(shift(rng));
        TerrainOptions o;
        o.filter.edges = Edges::Clamp;
        o.filter.strength = q * top * (1 + nudge);
        const auto got = bothWays({s.data(), SampleKind::UInt32, 3, 3}, o, 16, 1);
        ASSERT_EQ(got.fast, got.reference) << "trial " << trial;
    }
}

// Rows of a map one at a time: a band ending exactly at the last row, the whole field, single
// rows at both ends; asking past the band's end, or for a band past the field's, throws.
TEST(TerrainField, RowsOneAtATime)
{
    std::mt19937 rng(9);
    const int w = 7;
    const int h = 6;
    std::vector<float> f(static_cast<std::size_t>(w * h));
    for (float& v : f)
        v = static_cast<float>(rng() % 1000) / 8.0f;
    const TerrainField t{f.data(), SampleKind::Float32, w, h};
    TerrainOptions o;
    o.filter.kernel = Kernel::Sobel5;
    const auto whole = terrain8(t, o, 1);
    struct Band {
        int begin, end;
    };
    for (const Band b : {Band{0, h}, Band{2, h}, Band{h - 1, h}, Band{0, 1}, Band{3, 4}}) {
        TerrainRows rows(t, o, 8, b.begin, b.end);
        std::vector<std::uint32_t> row(static_cast<std::size_t>(w));
        for (int y = b.begin; y < b.end; ++y) {
            rows.next(row.data());
            EXPECT_TRUE(std::equal(row.begin(), row.end(),
                                   whole.begin() + static_cast<std::ptrdiff_t>(y * w)))
                << "row " << y << " of band " << b.begin;
        }
        EXPECT_THROW(rows.next(row.data()), std::logic_error);
        std::vector<std::uint16_t> triple(3 * static_cast<std::size_t>(w));
        TerrainRows wrongDepth(t, o, 8, b.begin, b.end);
        EXPECT_THROW(wrongDepth.next(triple.data()), std::logic_error);
    }
    EXPECT_THROW(TerrainRows(t, o, 8, 0, h + 1), std::invalid_argument);
    EXPECT_THROW(TerrainRows(t, o, 8, -1, 2), std::invalid_argument);
    EXPECT_NO_THROW(TerrainRows(t, o, 8, h, h));
}

}  // namespace
}  // namespace orvane
