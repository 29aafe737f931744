#include "normalmap.h"
#include "Maths.h"
#include "normalmap_detail.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace orvane {
namespace {

using Image = std::vector<std::uint32_t>;

Image makeImage(int w, int h, const std::function<unsigned(int, int)>& red)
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

// Fast path on one and two threads must give exactly the reference's bits.
void expectSameAsReference(const Image& src, int w, int h, const std::string& what)
{
    const Image ref = reference(src, w, h);
    for (unsigned threads : {1u, 2u, 3u}) {
        const Image got = fast(src, w, h, threads);
        for (std::size_t i = 0; i < ref.size(); ++i) {
            if (got[i] != ref[i]) {
                ADD_FAILURE() << what << ", " << threads << " thread(s): pixel (" << i % w << ", "
                              << i / w << ") fast " << rgb(got[i]) << " reference " << rgb(ref[i]);
                return;
            }
        }
    }
}

struct WorkedValue {
    const char* situation;
    int width;
    int height;
    std::function<unsigned(int, int)> red;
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

// Exactness of the fast path against the long double reference.

TEST(FastPath, EveryFlatLevel)
{
    for (unsigned level = 0; level < 256; ++level) {
        const Image flat = makeImage(5, 4, [=](int, int) { return level; });
        expectSameAsReference(flat, 5, 4, "flat " + std::to_string(level));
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

TEST(FastPath, RandomMapsOfOddSizes)
{
    std::mt19937 rng(2024);
    const int sizes[][2] = {{1, 1}, {1, 7},   {7, 1},     {2, 2},
                            {3, 5}, {17, 13}, {255, 257}, {301, 123}};
    for (const auto& s : sizes) {
        for (unsigned spread : {2u, 9u, 256u}) {
            const Image src = makeImage(s[0], s[1], [&](int, int) { return 100 + rng() % spread; });
            expectSameAsReference(src, s[0], s[1],
                                  std::to_string(s[0]) + "x" + std::to_string(s[1]) + " spread " +
                                      std::to_string(spread));
        }
    }
}

// A 3 x 3 map whose centre pixel has the Sobel sums 255 gh = h and 255 gv = v (h and v of equal
// parity, as every pair the filter meets is), if there is one.
// With corners ul, ur, dl, dr, sides cl, cr and middles um, dm:
//   h = (ur - dl) + (dr - ul) + 2 (cr - cl),   v = (ur - dl) - (dr - ul) + 2 (um - dm).
std::optional<std::array<unsigned, 9>> neighbourhoodWithSums(int h, int v)
{
    const int s = (h + v) / 2;
    const int d = (h - v) / 2;
    for (int a = -255; a <= 255; ++a) {  // a = ur - dl
        const int t = s - a;
        // u = d - b with b = dr - ul; p = (t + u) / 2 = cr - cl and q = (t - u) / 2 = um - dm.
        // |p|, |q| <= 255 bound u by t; |b| <= 255 bounds it by d; p needs t + u even.
        const int low = std::max({-510 - t, t - 510, d - 255});
        const int high = std::min({510 - t, t + 510, d + 255});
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

// The pairs of sums the float step decides with the least room, i.e. the pixels nearest a
// truncation boundary that the fast path still trusts, built as maps and checked end to end.
TEST(FastPath, PixelsNearestATruncationBoundary)
{
    struct Near {
        float room;
        int sx, sy;
    };
    std::vector<Near> nearest;
    for (int sx = -1020; sx <= 1020; ++sx) {
        for (int sy = -1020 + ((sx + 1020) & 1); sy <= 1020; sy += 2) {  // equal parity only
            // Only sums some neighbourhood has: with s and d as in neighbourhoodWithSums,
            // |s - p - q| <= 255 and |d - p + q| <= 255 need |p| + |q| small enough.
            const int hs = std::abs(sx + sy) / 2;
            const int hd = std::abs(sx - sy) / 2;
            if (std::max(0, hs - 255) + std::max(0, hd - 255) > 510)
                continue;
            std::uint32_t colour = 0;
            if (detail::fastEncode(sx, sy, colour))
                continue;
            const float len = std::sqrt(float(sx * sx + sy * sy + 65025));
            float room = 1;
            for (float f : {sx / len * 127 + 128, sy / len * 127 + 128, 255 / len * 127 + 128})
                room = std::min(room, std::fabs(f - std::nearbyint(f)));
            nearest.push_back({room, sx, sy});
        }
    }
    std::partial_sort(nearest.begin(), nearest.begin() + 400, nearest.end(),
                      [](const Near& a, const Near& b) { return a.room < b.room; });
    nearest.resize(400);
    for (const Near& n : nearest) {
        const auto levels = neighbourhoodWithSums(-n.sx, -n.sy);
        ASSERT_TRUE(levels) << n.sx << ", " << n.sy;
        // The same sums at other heights carry other rounding residues.
        const unsigned top = *std::max_element(levels->begin(), levels->end());
        for (unsigned lift : {0u, 37u, 255u}) {
            const unsigned raise = std::min(lift, 255 - top);
            const Image map =
                makeImage(3, 3, [&](int x, int y) { return (*levels)[y * 3 + x] + raise; });
            expectSameAsReference(map, 3, 3,
                                  "sums " + std::to_string(n.sx) + ", " + std::to_string(n.sy));
        }
        if (HasFailure())
            return;
    }
}

// The float step's claim, checked for every pair of sums the filter can produce: wherever it
// does not ask for the long double path, its channel equals the truncation of the exact value,
// and that exact value is far enough from an integer that the long double rounding residue
// (below 1e-15) cannot move it across one.
TEST(FastPath, FloatBoundHoldsForEveryPairOfSums)
{
    long long decided = 0;
    for (int sx = -1020; sx <= 1020; ++sx) {
        for (int sy = -1020; sy <= 1020; ++sy) {
            std::uint32_t colour = 0;
            if (detail::fastEncode(sx, sy, colour))
                continue;
            ++decided;
            const long double len = std::sqrt(static_cast<long double>(sx) * sx +
                                              static_cast<long double>(sy) * sy + 65025.0L);
            const long double exact[3] = {sx / len * 127 + 128, sy / len * 127 + 128,
                                          255 / len * 127 + 128};
            const unsigned got[3] = {(colour >> 16) & 0xFF, (colour >> 8) & 0xFF, colour & 0xFF};
            for (int c = 0; c < 3; ++c) {
                const long double dist = std::fabs(exact[c] - std::nearbyint(exact[c]));
                if (got[c] != static_cast<unsigned>(std::floor(exact[c])) || dist < 1e-9L) {
                    ADD_FAILURE() << "sums " << sx << ", " << sy << " channel " << c << ": float "
                                  << got[c] << " exact " << static_cast<double>(exact[c]);
                    return;
                }
            }
        }
    }
    // Nearly every pair is decided in single precision; the fallback is for the few near an
    // integer and the zero sums.
    EXPECT_GT(decided, 2041LL * 2041LL * 99 / 100);
}

}  // namespace
}  // namespace orvane
