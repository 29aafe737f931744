#include "shading.h"

#include "workers.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <exception>
#include <stdexcept>
#include <string>
#include <thread>

namespace orvane {

LightDirection lightFrom(double azimuth, double elevation)
{
    const double flat = std::cos(elevation);
    return {static_cast<float>(flat * std::cos(azimuth)),
            static_cast<float>(flat * std::sin(azimuth)), static_cast<float>(std::sin(elevation))};
}

namespace {

// For each view position along one axis, the half-open range of tiled-map positions it covers.
// Computed in 64 bits: tiles * mapSide * viewSide reaches 2 * 65535 * 16384.
void boxes(int mapSide, int tiles, int viewSide, std::vector<int>& begin, std::vector<int>& end)
{
    const std::int64_t source = std::int64_t{tiles} * mapSide;
    begin.resize(static_cast<std::size_t>(viewSide));
    end.resize(static_cast<std::size_t>(viewSide));
    for (int v = 0; v < viewSide; ++v) {
        const auto b = static_cast<int>(v * source / viewSide);
        const auto e = static_cast<int>((v + 1) * source / viewSide);
        begin[static_cast<std::size_t>(v)] = b;
        end[static_cast<std::size_t>(v)] = std::max(b + 1, e);
    }
}

// The boxes of a map scaled to a view, after NormalField's checks of the sizes.
struct ViewBoxes {
    std::vector<int> xBegin, xEnd, yBegin, yEnd;
};

ViewBoxes viewBoxes(int mapWidth, int mapHeight, int width, int height, int tiles)
{
    if (mapWidth <= 0 || mapHeight <= 0)
        throw std::invalid_argument("map of " + std::to_string(mapWidth) + " x " +
                                    std::to_string(mapHeight) + " pixels has no pixels");
    if (width <= 0 || height <= 0 || width > NormalField::kMaxSide ||
        height > NormalField::kMaxSide)
        throw std::invalid_argument("view of " + std::to_string(width) + " x " +
                                    std::to_string(height) + " pixels is outside 1 to " +
                                    std::to_string(NormalField::kMaxSide));
    if (tiles != 1 && tiles != 2)
        throw std::invalid_argument("tiles must be 1 or 2, not " + std::to_string(tiles));
    ViewBoxes b;
    boxes(mapWidth, tiles, width, b.xBegin, b.xEnd);
    boxes(mapHeight, tiles, height, b.yBegin, b.yEnd);
    return b;
}

// For each view pixel, `channels` sums over its box of `get(sample, channel)`, then `put` with
// the sums and the box's pixel count.
template <int channels, class Sample, class Get, class Put>
void boxSums(const Sample* map, int mapWidth, int mapHeight, int width, int height, int tiles,
             const Get& get, const Put& put)
{
    const ViewBoxes b = viewBoxes(mapWidth, mapHeight, width, height, tiles);
    std::vector<std::uint64_t> sums(static_cast<std::size_t>(width) * channels);
    for (int vy = 0; vy < height; ++vy) {
        std::fill(sums.begin(), sums.end(), 0);
        const auto y = static_cast<std::size_t>(vy);
        for (int ty = b.yBegin[y]; ty < b.yEnd[y]; ++ty) {
            const Sample* row = map + static_cast<std::ptrdiff_t>(ty % mapHeight) * mapWidth;
            for (std::size_t v = 0; v < static_cast<std::size_t>(width); ++v)
                for (int tx = b.xBegin[v]; tx < b.xEnd[v]; ++tx)
                    for (int c = 0; c < channels; ++c)
                        sums[v * channels + static_cast<std::size_t>(c)] +=
                            get(row[tx % mapWidth], c);
        }
        for (std::size_t v = 0; v < static_cast<std::size_t>(width); ++v) {
            const auto count = static_cast<std::uint64_t>(b.yEnd[y] - b.yBegin[y]) *
                               static_cast<std::uint64_t>(b.xEnd[v] - b.xBegin[v]);
            put(vy, v, sums.data() + v * channels, count);
        }
    }
}

}  // namespace

void paintColours(const std::uint32_t* words, int mapWidth, int mapHeight, int width, int height,
                  int tiles, std::uint32_t* out, std::ptrdiff_t stride)
{
    boxSums<3>(
        words, mapWidth, mapHeight, width, height, tiles,
        [](std::uint32_t w, int c) { return (w >> (16 - 8 * c)) & 0xFFu; },
        [&](int vy, std::size_t v, const std::uint64_t* sum, std::uint64_t count) {
            std::uint32_t word = 0xFF000000u;
            for (int c = 0; c < 3; ++c)
                word |= static_cast<std::uint32_t>((2 * sum[c] + count) / (2 * count))
                        << (16 - 8 * c);
            out[vy * stride + static_cast<std::ptrdiff_t>(v)] = word;
        });
}

void paintHeights(const std::uint16_t* samples, int mapWidth, int mapHeight, int depth, int width,
                  int height, int tiles, std::uint32_t* out, std::ptrdiff_t stride)
{
    const std::uint64_t top = depth == 16 ? 65535 : 255;
    boxSums<1>(
        samples, mapWidth, mapHeight, width, height, tiles, [](std::uint16_t h, int) { return h; },
        [&](int vy, std::size_t v, const std::uint64_t* sum, std::uint64_t count) {
            // round(sum * 255 / (count * top)), in integers: exact for any box.
            const std::uint64_t d = count * top;
            const auto level = static_cast<std::uint32_t>((2 * sum[0] * 255 + d) / (2 * d));
            out[vy * stride + static_cast<std::ptrdiff_t>(v)] =
                0xFF000000u | (level << 16) | (level << 8) | level;
        });
}

void blendWords(const std::uint32_t* a, const std::uint32_t* b, std::size_t count, int percent,
                std::uint32_t* out)
{
    const auto p = static_cast<std::uint32_t>(std::clamp(percent, 0, 100));
    for (std::size_t i = 0; i < count; ++i) {
        std::uint32_t word = 0xFF000000u;
        for (int shift = 0; shift < 24; shift += 8) {
            const std::uint32_t x = (a[i] >> shift) & 0xFFu;
            const std::uint32_t y = (b[i] >> shift) & 0xFFu;
            word |= ((x * (100 - p) + y * p + 50) / 100) << shift;
        }
        out[i] = word;
    }
}

NormalField::NormalField(const std::uint32_t* words, int mapWidth, int mapHeight, int width,
                         int height, int tiles, bool flipGreen, unsigned threads)
{
    if (mapWidth <= 0 || mapHeight <= 0)
        throw std::invalid_argument("normal map of " + std::to_string(mapWidth) + " x " +
                                    std::to_string(mapHeight) + " pixels has no pixels");
    if (width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide)
        throw std::invalid_argument("view of " + std::to_string(width) + " x " +
                                    std::to_string(height) + " pixels is outside 1 to " +
                                    std::to_string(kMaxSide));
    if (tiles != 1 && tiles != 2)
        throw std::invalid_argument("tiles must be 1 or 2, not " + std::to_string(tiles));

    std::array<float, 256> decode;
    for (int c = 0; c < 256; ++c)
        decode[static_cast<std::size_t>(c)] = static_cast<float>(c - 128) / 127.0f;
    const float green = flipGreen ? -1.0f : 1.0f;

    std::vector<int> xBegin, xEnd, yBegin, yEnd;
    boxes(mapWidth, tiles, width, xBegin, xEnd);
    boxes(mapHeight, tiles, height, yBegin, yEnd);

    const std::size_t count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    x_.resize(count);
    y_.resize(count);
    z_.resize(count);
    width_ = width;
    height_ = height;

    // One view row at a time: the sums of its boxes, row by row of the map, then normalised.
    // Rows are independent, so threads take bands of them and the result does not depend on
    // how many there are.
    auto rows = [&](int rowBegin, int rowEnd) {
        std::vector<float> sx(static_cast<std::size_t>(width)), sy(sx.size()), sz(sx.size());
        for (int vy = rowBegin; vy < rowEnd; ++vy) {
            std::fill(sx.begin(), sx.end(), 0.0f);
            std::fill(sy.begin(), sy.end(), 0.0f);
            std::fill(sz.begin(), sz.end(), 0.0f);
            for (int ty = yBegin[static_cast<std::size_t>(vy)];
                 ty < yEnd[static_cast<std::size_t>(vy)]; ++ty) {
                const std::uint32_t* row =
                    words + static_cast<std::ptrdiff_t>(ty % mapHeight) * mapWidth;
                for (int vx = 0; vx < width; ++vx) {
                    const auto v = static_cast<std::size_t>(vx);
                    for (int tx = xBegin[v]; tx < xEnd[v]; ++tx) {
                        const std::uint32_t w = row[tx % mapWidth];
                        sx[v] += decode[(w >> 16) & 0xFFu];
                        sy[v] += decode[(w >> 8) & 0xFFu];
                        sz[v] += decode[w & 0xFFu];
                    }
                }
            }
            const std::size_t base = offset(vy);
            for (std::size_t v = 0; v < sx.size(); ++v) {
                const float length = std::sqrt(sx[v] * sx[v] + sy[v] * sy[v] + sz[v] * sz[v]);
                const float k = length > 0.0f ? 1.0f / length : 0.0f;
                x_[base + v] = sx[v] * k;
                y_[base + v] = green * sy[v] * k;
                z_[base + v] = sz[v] * k;
            }
        }
    };
    if (threads == 0)
        threads = std::max(1u, std::thread::hardware_concurrency());
    // Bands of 16 view rows: enough to share out the work, few enough to cost nothing.
    constexpr int kBand = 16;
    const int bands = (height + kBand - 1) / kBand;
    threads = std::min(threads, static_cast<unsigned>(bands));
    if (threads <= 1) {
        rows(0, height);
        return;
    }
    std::atomic<int> next{0};
    std::exception_ptr failure;
    std::atomic_flag failing = ATOMIC_FLAG_INIT;
    runOnThreads(threads, [&] {
        try {
            for (int b = next++; b < bands; b = next++)
                rows(b * kBand, std::min(height, (b + 1) * kBand));
        } catch (...) {
            // Only the row buffers allocate: the first failure is rethrown, the rest stop.
            if (!failing.test_and_set())
                failure = std::current_exception();
            next = bands;
        }
    });
    if (failure)
        std::rethrow_exception(failure);
}

void shadeRows(const NormalField& field, LightDirection light, std::uint32_t* out,
               std::ptrdiff_t stride, int rowBegin, int rowEnd)
{
    // 0.5 folded into the ambient term turns the truncating conversion into rounding; the
    // brightness never exceeds 1, so the level stays within 255.
    const float base = 255.0f * kShadingAmbient + 0.5f;
    const float scale = 255.0f * kShadingDiffuse;
    const float lx = light.x * scale;
    const float ly = light.y * scale;
    const float lz = light.z * scale;
    // max(0, n . l) is taken after the conversion, as max(level, the ambient level): the same
    // levels (anything below 0 truncates to at most that level), and an integer maximum the
    // compiler vectorises where a float one would be a branch (it must keep -0 and NaN apart).
    const auto ambientLevel = static_cast<std::int32_t>(base);
    const int width = field.width();
    for (int r = rowBegin; r < rowEnd; ++r) {
        const float* __restrict nx = field.x(r);
        const float* __restrict ny = field.y(r);
        const float* __restrict nz = field.z(r);
        std::uint32_t* __restrict dst = out + r * stride;
        // Plain arithmetic on contiguous planes with no branches: the compiler turns this
        // into vector code, four pixels per instruction on the x86-64 baseline.
        for (int i = 0; i < width; ++i) {
            const float d = nx[i] * lx + ny[i] * ly + nz[i] * lz;
            const auto level = static_cast<std::uint32_t>(
                std::max(static_cast<std::int32_t>(base + d), ambientLevel));
            dst[i] = 0xFF000000u | (level << 16) | (level << 8) | level;
        }
    }
}

void shade(const NormalField& field, LightDirection light, std::uint32_t* out,
           std::ptrdiff_t stride, unsigned threads)
{
    const int height = field.height();
    if (field.empty())
        return;
    if (threads == 0) {
        // Starting a thread costs tens of microseconds: worth it from about 256 x 256 pixels.
        const std::int64_t pixels = std::int64_t{field.width()} * height;
        threads = pixels >= 65536 ? std::max(1u, std::thread::hardware_concurrency()) : 1u;
    }
    threads = std::min(threads, static_cast<unsigned>(height));
    if (threads == 1) {
        shadeRows(field, light, out, stride, 0, height);
        return;
    }
    // Each thread that starts takes the next part left, so when the system refuses some threads
    // the others do their parts. shadeRows allocates nothing and throws nothing.
    auto rowAt = [&](unsigned i) { return static_cast<int>(std::int64_t{height} * i / threads); };
    std::atomic<unsigned> next{0};
    runOnThreads(threads, [&] {
        for (unsigned i = next++; i < threads; i = next++)
            shadeRows(field, light, out, stride, rowAt(i), rowAt(i + 1));
    });
}

}  // namespace orvane
