#include "terrain_field.h"

#include "normalmap_internal.h"
#include "workers.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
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

// The colour of pixel (x, y).
detail::Colour pixelColour(const TerrainField& f, const TerrainOptions& o,
                           const detail::Encoding& encoding, int x, int y)
{
    const Edges edges = o.filter.edges;
    const Sample centre = sampleAt(f, o, x, y);
    if (centre.noData)
        return detail::encodeNormal(0.0L, 0.0L, encoding);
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
    long double gv = -1.0L * dl - 2.0L * dm - 1.0L * dr + 1.0L * ul + 2.0L * um + 1.0L * ur;
    long double gh = -1.0L * ul - 2.0L * cl - 1.0L * dl + 1.0L * ur + 2.0L * cr + 1.0L * dr;
    if (o.physical) {
        gh = gh * o.factorH;
        gv = gv * o.factorV;
    }
    return detail::encodeNormal(gh, gv, encoding);
}

detail::Encoding encodingOf(const TerrainOptions& o, int outDepth)
{
    return {o.filter.strength, o.filter.directx, outDepth};
}

template <class Store>
void rowsOf(const TerrainField& f, const TerrainOptions& o, int outDepth, int rowBegin, int rowEnd,
            Store store)
{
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

}  // namespace orvane
