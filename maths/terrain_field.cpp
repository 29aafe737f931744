#include "terrain_field.h"

#include "normalmap_internal.h"
#include "workers.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <exception>
#include <thread>
#include <vector>

namespace orvane {

namespace {

// A sample's height, and whether it is NoData.
struct Sample {
    long double h;
    bool noData;
};

Sample sampleAt(const TerrainField& f, const TerrainOptions& o, int x, int y)
{
    const std::size_t i = static_cast<std::size_t>(y) * static_cast<std::size_t>(f.width) +
                          static_cast<std::size_t>(x);
    return {terrainHeight(f, i), terrainNoData(f, o, i)};
}

int before(int i, int n, Edges edges)
{
    return edges == Edges::Wrap ? (i - 1 + n) % n : std::max(i - 1, 0);
}

int after(int i, int n, Edges edges)
{
    return edges == Edges::Wrap ? (i + 1) % n : std::min(i + 1, n - 1);
}

// The two sums of pixel (x, y), scaled to physical slopes when asked: 0 and 0 for a NoData
// centre.
void pixelSums(const TerrainField& f, const TerrainOptions& o, int x, int y, long double& gh,
               long double& gv)
{
    const Edges edges = o.filter.edges;
    const Sample centre = sampleAt(f, o, x, y);
    if (centre.noData) {
        gh = 0.0L;
        gv = 0.0L;
        return;
    }
    const int yu = before(y, f.height, edges);
    const int yd = after(y, f.height, edges);
    const int xl = before(x, f.width, edges);
    const int xr = after(x, f.width, edges);
    const auto h = [&](int px, int py) {
        const Sample s = sampleAt(f, o, px, py);
        return s.noData ? centre.h : s.h;
    };
    const long double ul = h(xl, yu), um = h(x, yu), ur = h(xr, yu);
    const long double cl = h(xl, y), cr = h(xr, y);
    const long double dl = h(xl, yd), dm = h(x, yd), dr = h(xr, yd);
    // The sums of heightfield.h, term by term in its order.
    gv = -1.0L * dl - 2.0L * dm - 1.0L * dr + 1.0L * ul + 2.0L * um + 1.0L * ur;
    gh = -1.0L * ul - 2.0L * cl - 1.0L * dl + 1.0L * ur + 2.0L * cr + 1.0L * dr;
    if (o.physical) {
        gh = gh * o.factorH;
        gv = gv * o.factorV;
    }
}

// The colour of pixel (x, y).
detail::Colour pixelColour(const TerrainField& f, const TerrainOptions& o,
                           const detail::Encoding& encoding, int x, int y)
{
    long double gh = 0;
    long double gv = 0;
    pixelSums(f, o, x, y, gh, gv);
    return detail::encodeNormal(gh, gv, encoding);
}

// Whether the float fast path is switched off (useTerrainFastPath), for the tests.
std::atomic<bool> fastPathOff{false};

bool fastOff()
{
    return fastPathOff.load(std::memory_order_relaxed);
}

detail::Encoding encodingOf(const TerrainOptions& o, int outDepth)
{
    return {o.filter.strength, o.filter.directx, outDepth};
}

// One row of float heights as the fast path reads it: the heights in double (exact), whether
// each is NoData, and the largest magnitude and smallest unit in the last place among the
// finite non-zero ones.
struct FloatRow {
    std::vector<double> h;
    std::vector<std::uint8_t> hole;
    double largest = 0;
    double finest = INFINITY;

    int y = -1;  // the row held; -1: none

    void load(const TerrainField& f, const TerrainOptions& o, int row)
    {
        y = row;
        const auto w = static_cast<std::size_t>(f.width);
        h.resize(w);
        hole.resize(w);
        float big = 0;
        int finestExponent = 1000;  // of the unit in the last place, 2^e
        const float* src = static_cast<const float*>(f.samples) + static_cast<std::size_t>(row) * w;
        for (std::size_t x = 0; x < w; ++x) {
            const float v = src[x];
            std::uint32_t bits = 0;
            std::memcpy(&bits, &v, 4);
            const auto biased = static_cast<int>((bits >> 23) & 0xFFu);
            const bool isHole = biased == 0xFF || (o.hasNoData && v == o.noData);
            hole[x] = isHole;
            h[x] = isHole ? 0.0 : v;
            if (!isHole && (bits & 0x7FFFFFFFu) != 0) {
                big = std::max(big, std::fabs(v));
                // A float's unit in the last place is 2^(biased - 150), 2^-149 for subnormals.
                finestExponent = std::min(finestExponent, std::max(biased, 1) - 150);
            }
        }
        largest = big;
        finest = finestExponent == 1000 ? INFINITY : std::ldexp(1.0, finestExponent);
    }
};

// The colours of rows [rowBegin, rowEnd) of a float field. Where the three rows a pixel reads
// hold finite heights whose Sobel sums are exact in double (every partial sum is below 8 times
// the largest magnitude, and a multiple of the finest unit, so exact whenever that is below
// 2^53 of them; then the long double sums are exact too and equal them), the colour comes from
// the double step of normalmap_internal.h with x = gh * fl(factorH * strength) and
// y = gv * fl(factorV * strength): its bound holds for exact sums and |x|, |y| within
// [2^-56, 2^42], and it falls back to long double for a pixel it cannot decide. A sum that is 0
// gives its channel C exactly, as the definition's exact 0 does. Every other pixel (NoData in its
// neighbourhood, sums that may round, values out of that range) is computed in long double.
template <class Store>
void floatRows(const TerrainField& f, const TerrainOptions& o, int outDepth, int rowBegin,
               int rowEnd, Store store)
{
    const detail::Encoding encoding = encodingOf(o, outDepth);
    const long double kh = (o.physical ? o.factorH : 1.0L) * o.filter.strength;
    const long double kv = (o.physical ? o.factorV : 1.0L) * o.filter.strength;
    const auto ah = static_cast<double>(kh);
    const auto av = static_cast<double>(kv);
    detail::FastStep<double> k{};
    k.ax = -ah;
    k.ay = o.filter.directx ? av : -av;
    k.m = outDepth == 8 ? 127.0 : 32767.0;
    k.mInt = outDepth == 8 ? 127 : 32767;
    k.cInt = outDepth == 8 ? 128 : 32768;
    k.relXY = 0x1p-36;
    k.relZ = 0x1p-36;
    k.abs = 0x1p-40;
    const bool scalesUsable = std::isfinite(ah) && std::isfinite(av) && ah > 0 && av > 0;
    const auto inRange = [](double v) {
        const double a = std::fabs(v);
        return a >= 0x1p-56 && a <= 0x1p42;
    };
    const Edges edges = o.filter.edges;
    const auto w = static_cast<std::size_t>(f.width);
    // The last three rows loaded, each loaded once as the rows move down.
    FloatRow slots[3];
    std::vector<std::size_t> left(w), right(w);
    for (std::size_t x = 0; x < w; ++x) {
        left[x] = static_cast<std::size_t>(before(static_cast<int>(x), f.width, edges));
        right[x] = static_cast<std::size_t>(after(static_cast<int>(x), f.width, edges));
    }
    for (int y = rowBegin; y < rowEnd; ++y) {
        const int yu = before(y, f.height, edges);
        const int yd = after(y, f.height, edges);
        // A row is loaded into a slot that holds none of the three rows wanted.
        const auto load = [&](int yy) -> FloatRow& {
            for (FloatRow& slot : slots)
                if (slot.y == yy)
                    return slot;
            for (FloatRow& slot : slots)
                if (slot.y != yu && slot.y != y && slot.y != yd) {
                    slot.load(f, o, yy);
                    return slot;
                }
            return slots[0];  // not reached: three slots, at most two others wanted
        };
        FloatRow& up = load(yu);
        FloatRow& mid = load(y);
        FloatRow& down = load(yd);
        const double largest = std::max({up.largest, mid.largest, down.largest});
        const double finest = std::min({up.finest, mid.finest, down.finest});
        const bool exact = scalesUsable && 8.0 * largest < 0x1p53 * finest;
        const std::size_t row = static_cast<std::size_t>(y - rowBegin) * w;
        for (std::size_t x = 0; x < w; ++x) {
            const auto xi = static_cast<int>(x);
            const std::size_t l = left[x];
            const std::size_t r = right[x];
            const bool holes = up.hole[l] | up.hole[x] | up.hole[r] | mid.hole[l] | mid.hole[x] |
                               mid.hole[r] | down.hole[l] | down.hole[x] | down.hole[r];
            if (exact && !holes) {
                const double gv = -1.0 * down.h[l] - 2.0 * down.h[x] - 1.0 * down.h[r] +
                                  1.0 * up.h[l] + 2.0 * up.h[x] + 1.0 * up.h[r];
                const double gh = -1.0 * up.h[l] - 2.0 * mid.h[l] - 1.0 * down.h[l] +
                                  1.0 * up.h[r] + 2.0 * mid.h[r] + 1.0 * down.h[r];
                const double hx = gh * k.ax;
                const double vy = gv * k.ay;
                if ((gh == 0 || inRange(hx)) && (gv == 0 || inRange(vy))) {
                    const detail::FastValues<double> t = detail::fastValues(gh, gv, k);
                    std::int32_t fx = 0;
                    std::int32_t fy = 0;
                    std::int32_t fz = 0;
                    const bool openX = gh != 0 && detail::floorIsOpen(t.tx, k.relXY, k.abs, fx);
                    const bool openY = gv != 0 && detail::floorIsOpen(t.ty, k.relXY, k.abs, fy);
                    const bool openZ =
                        (gh != 0 || gv != 0) && detail::floorIsOpen(t.tz, k.relZ, k.abs, fz);
                    if (!(openX | openY | openZ)) {
                        const auto red = static_cast<unsigned>(k.cInt + (gh == 0 ? 0 : fx));
                        const auto green = static_cast<unsigned>(k.cInt + (gv == 0 ? 0 : fy));
                        const auto blue = gh == 0 && gv == 0
                                              ? static_cast<unsigned>(k.cInt + k.mInt)
                                              : static_cast<unsigned>(
                                                    (t.fromTop ? k.cInt + k.mInt : k.cInt) + fz);
                        store(row + x, detail::makeColour(red, green, blue));
                        continue;
                    }
                }
            }
            store(row + x, pixelColour(f, o, encoding, xi, y));
        }
    }
}

template <class Store>
void rowsOf(const TerrainField& f, const TerrainOptions& o, int outDepth, int rowBegin, int rowEnd,
            Store store)
{
    if (f.kind == SampleKind::Float32 && !fastOff()) {
        floatRows(f, o, outDepth, rowBegin, rowEnd, store);
        return;
    }
    const detail::Encoding encoding = encodingOf(o, outDepth);
    for (int y = rowBegin; y < rowEnd; ++y)
        for (int x = 0; x < f.width; ++x)
            store(static_cast<std::size_t>(y - rowBegin) * static_cast<std::size_t>(f.width) +
                      static_cast<std::size_t>(x),
                  pixelColour(f, o, encoding, x, y));
}

std::uint32_t wordOf(detail::Colour c)
{
    return (detail::channelOf(c, 0) << 16) | (detail::channelOf(c, 1) << 8) |
           detail::channelOf(c, 2);
}

// Runs rows(begin, end) over bands of the field's rows on `threads` threads.
template <class Rows>
void onThreads(int height, unsigned threads, const Rows& rows)
{
    if (threads == 0)
        threads = std::max(1u, std::thread::hardware_concurrency());
    constexpr int kBand = 16;
    const int bands = (height + kBand - 1) / kBand;
    threads = std::min<unsigned>(threads, static_cast<unsigned>(bands));
    std::atomic<int> next{0};
    std::vector<std::exception_ptr> errors(static_cast<std::size_t>(bands));
    runOnThreads(threads, [&] {
        for (int b = next++; b < bands; b = next++) {
            try {
                rows(b * kBand, std::min(height, (b + 1) * kBand));
            } catch (...) {
                errors[static_cast<std::size_t>(b)] = std::current_exception();
            }
        }
    });
    for (const auto& e : errors)
        if (e)
            std::rethrow_exception(e);
}

}  // namespace

void useTerrainFastPath(bool on)
{
    fastPathOff = !on;
}

long double physicalFactor(long double range, long double scale, long double pixel)
{
    return (range * scale) / (8.0L * pixel);
}

long double terrainHeight(const TerrainField& f, std::size_t i)
{
    switch (f.kind) {
        case SampleKind::UInt8:
            return static_cast<long double>(static_cast<const std::uint16_t*>(f.samples)[i]) /
                   255.0L;
        case SampleKind::UInt16:
            return static_cast<long double>(static_cast<const std::uint16_t*>(f.samples)[i]) /
                   65535.0L;
        case SampleKind::UInt32:
            return static_cast<long double>(static_cast<const std::uint32_t*>(f.samples)[i]) /
                   4294967295.0L;
        case SampleKind::Float32:
            return static_cast<long double>(static_cast<const float*>(f.samples)[i]);
    }
    return 0.0L;
}

bool terrainNoData(const TerrainField& f, const TerrainOptions& o, std::size_t i)
{
    long double stored = 0.0L;
    switch (f.kind) {
        case SampleKind::UInt8:
            stored = static_cast<const std::uint16_t*>(f.samples)[i];
            break;
        case SampleKind::UInt16:
            stored = static_cast<const std::uint16_t*>(f.samples)[i];
            break;
        case SampleKind::UInt32:
            stored = static_cast<const std::uint32_t*>(f.samples)[i];
            break;
        case SampleKind::Float32: {
            const float v = static_cast<const float*>(f.samples)[i];
            if (!std::isfinite(v))
                return true;
            stored = v;
            break;
        }
    }
    return o.hasNoData && stored == o.noData;
}

void terrainRows8(const TerrainField& field, const TerrainOptions& options, int rowBegin,
                  int rowEnd, std::uint32_t* dst)
{
    rowsOf(field, options, 8, rowBegin, rowEnd,
           [dst](std::size_t i, detail::Colour c) { dst[i] = wordOf(c); });
}

void terrainRows16(const TerrainField& field, const TerrainOptions& options, int rowBegin,
                   int rowEnd, std::uint16_t* dst)
{
    rowsOf(field, options, 16, rowBegin, rowEnd, [dst](std::size_t i, detail::Colour c) {
        for (int k = 0; k < 3; ++k)
            dst[3 * i + static_cast<std::size_t>(k)] =
                static_cast<std::uint16_t>(detail::channelOf(c, k));
    });
}

void terrainNormalMap8(const TerrainField& field, const TerrainOptions& options, std::uint32_t* dst,
                       unsigned threads)
{
    if (field.width <= 0 || field.height <= 0)
        return;
    const auto w = static_cast<std::size_t>(field.width);
    onThreads(field.height, threads, [&](int begin, int end) {
        terrainRows8(field, options, begin, end, dst + static_cast<std::size_t>(begin) * w);
    });
}

void terrainNormalMap16(const TerrainField& field, const TerrainOptions& options,
                        std::uint16_t* dst, unsigned threads)
{
    if (field.width <= 0 || field.height <= 0)
        return;
    const auto w = static_cast<std::size_t>(field.width);
    onThreads(field.height, threads, [&](int begin, int end) {
        terrainRows16(field, options, begin, end, dst + 3 * static_cast<std::size_t>(begin) * w);
    });
}

void terrainVectorRows(const TerrainField& field, const TerrainOptions& options, int rowBegin,
                       int rowEnd, float* xyz)
{
    const detail::Encoding encoding = encodingOf(options, 8);
    float* out = xyz;
    for (int y = rowBegin; y < rowEnd; ++y)
        for (int x = 0; x < field.width; ++x, out += 3) {
            long double gh = 0;
            long double gv = 0;
            pixelSums(field, options, x, y, gh, gv);
            const TVector3 n = detail::unitNormal(gh, gv, encoding);
            out[0] = static_cast<float>(n.x);
            out[1] = static_cast<float>(n.y);
            out[2] = static_cast<float>(n.z);
        }
}

}  // namespace orvane
