// DDS output of normal maps: the mip chain of unit vectors, our BC4 blocks, libsquish's colour
// blocks, and the headers.
#include "dds.h"

#include <squish.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>

namespace orvane {

namespace {

// ---- BC4 blocks ---------------------------------------------------------------------------
//
// A block stores two endpoint bytes e0, e1 and a 3-bit index a texel. With e0 > e1 the palette
// is e0, e1 and the six values ((7 - j) e0 + j e1) / 7 for indices j + 1 = 2..7; otherwise it is
// e0, e1, the four values ((5 - j) e0 + j e1) / 5 for indices j + 1 = 2..5, then 0 and 255.
// Below, "lo" and "hi" are the smaller and larger endpoint: the eight-value palette is the
// uniform ramp from lo to hi in sevenths, the six-value one the ramp in fifths plus 0 and 255.

// Four texels at a time (GCC and Clang vector types: SSE2 on x86-64, NEON on ARM, plain code
// elsewhere). Each lane adds up its own texels (k, k + 4, k + 8, k + 12) and the four lanes are
// added in a fixed order, so the sums are the same everywhere.
using F4 = float __attribute__((vector_size(16)));
using I4 = int __attribute__((vector_size(16)));

inline F4 splat(float f)
{
    return F4{f, f, f, f};
}
inline F4 clamp4(F4 s, float low, float high)
{
    s = s < splat(low) ? splat(low) : s;
    return s > splat(high) ? splat(high) : s;
}
// Rounds s >= 0 to the nearest integer (halves up).
inline F4 round4(F4 s)
{
    return __builtin_convertvector(__builtin_convertvector(s + splat(0.5f), I4), F4);
}
inline F4 load4(const float* p)
{
    F4 a;
    std::memcpy(&a, p, sizeof a);
    return a;
}
inline float total(F4 a)
{
    return (a[0] + a[1]) + (a[2] + a[3]);
}

// The squared error of the texels in `weight` (1 inside the mask, 0 outside) against the
// nearest entry of the eight-value ramp from lo to hi (lo < hi). The ramp's entries are
// computed as lo + j * step, within an ulp of the exact values that the final indices use.
float rampError8(const float* v, const float* weight, int lo, int hi)
{
    const F4 flo = splat(static_cast<float>(lo));
    const F4 step = splat(static_cast<float>(hi - lo) / 7.0f);
    const F4 scale = splat(7.0f / static_cast<float>(hi - lo));
    F4 error = splat(0.0f);
    for (int q = 0; q < 4; ++q) {
        const F4 vq = load4(v + 4 * q);
        const F4 j = round4(clamp4((vq - flo) * scale, 0.0f, 7.0f));
        const F4 d = vq - (flo + j * step);
        error += load4(weight + 4 * q) * (d * d);
    }
    return total(error);
}

// The same for the six-value palette with endpoints lo <= hi: the ramp in fifths, 0 or 255.
float rampError6(const float* v, const float* weight, int lo, int hi)
{
    const F4 flo = splat(static_cast<float>(lo));
    const F4 step = splat(static_cast<float>(hi - lo) / 5.0f);
    const F4 scale = splat(hi > lo ? 5.0f / static_cast<float>(hi - lo) : 0.0f);
    F4 error = splat(0.0f);
    for (int q = 0; q < 4; ++q) {
        const F4 vq = load4(v + 4 * q);
        const F4 j = round4(clamp4((vq - flo) * scale, 0.0f, 5.0f));
        const F4 d = vq - (flo + j * step);
        const F4 up = splat(255.0f) - vq;
        F4 e = d * d;
        const F4 zero = vq * vq, full = up * up;
        e = zero < e ? zero : e;
        e = full < e ? full : e;
        error += load4(weight + 4 * q) * e;
    }
    return total(error);
}

// libsquish widens a range narrower than its number of steps so that its ramp has distinct
// entries; its candidates are reproduced exactly to compare with them.
void widenRange(int& lo, int& hi, int steps)
{
    if (hi - lo < steps)
        hi = std::min(lo + steps, 255);
    if (hi - lo < steps)
        lo = std::max(0, hi - steps);
}

// The endpoints that minimise the squared error for the ramp positions that lo and hi give
// (least squares: texel k decodes to lo (1 - w_k) + hi w_k, w_k its position in sevenths),
// rounded to bytes with lo < hi. Returns false when the positions do not determine both.
bool leastSquares8(const float* v, const float* weight, int lo, int hi, double& l, double& h)
{
    const F4 flo = splat(static_cast<float>(lo));
    const F4 scale = splat(7.0f / static_cast<float>(hi - lo));
    F4 a = splat(0.0f), b = a, c = a, rl = a, rh = a;
    for (int q = 0; q < 4; ++q) {
        const F4 vq = load4(v + 4 * q), wq = load4(weight + 4 * q);
        const F4 w = round4(clamp4((vq - flo) * scale, 0.0f, 7.0f)) * splat(1.0f / 7.0f);
        const F4 u = splat(1.0f) - w;
        a += wq * (u * u);
        b += wq * (u * w);
        c += wq * (w * w);
        rl += wq * (u * vq);
        rh += wq * (w * vq);
    }
    const double ta = total(a), tb = total(b), tc = total(c), tl = total(rl), th = total(rh);
    const double det = ta * tc - tb * tb;
    if (!(det > 1e-6))
        return false;
    l = std::clamp((tc * tl - tb * th) / det, 0.0, 255.0);
    h = std::clamp((ta * th - tb * tl) / det, 0.0, 255.0);
    return true;
}

struct Bc4Choice {
    bool eight = true;  // the eight-value palette (stored e0 = hi > e1 = lo), else six-value
    int lo = 0, hi = 1;
    float error = std::numeric_limits<float>::infinity();
};

// Tries the neighbours of the best choice (each endpoint one up or down, or both) while one of
// them lowers the error, at most `rounds` times.
void searchNeighbours(const float* v, const float* weight, Bc4Choice& best, int rounds)
{
    for (int round = 0; round < rounds; ++round) {
        Bc4Choice next = best;
        for (int dl = -1; dl <= 1; ++dl) {
            for (int dh = -1; dh <= 1; ++dh) {
                const int lo = best.lo + dl, hi = best.hi + dh;
                if ((dl == 0 && dh == 0) || lo < 0 || hi > 255 || (best.eight ? hi <= lo : hi < lo))
                    continue;
                const float e =
                    best.eight ? rampError8(v, weight, lo, hi) : rampError6(v, weight, lo, hi);
                if (e < next.error)
                    next = Bc4Choice{best.eight, lo, hi, e};
            }
        }
        if (!(next.error < best.error))
            return;
        best = next;
    }
}

// Writes the block for the chosen endpoints, each texel's index that of the palette entry
// nearest its value (on the eight-value ramp, by rounding its position on the ramp).
void writeBc4(const float* v, unsigned mask, const Bc4Choice& choice, std::uint8_t out[8])
{
    int index[16];
    if (choice.eight) {
        const F4 flo = splat(static_cast<float>(choice.lo));
        const F4 scale = splat(7.0f / static_cast<float>(choice.hi - choice.lo));
        for (int q = 0; q < 4; ++q) {
            // Position j from lo (0) to hi (7); the block's index is 1 for lo, 0 for hi and
            // 8 - j between.
            const I4 j = __builtin_convertvector(
                clamp4((load4(v + 4 * q) - flo) * scale, 0.0f, 7.0f) + splat(0.5f), I4);
            I4 i = I4{8, 8, 8, 8} - j;
            i = j == I4{0, 0, 0, 0} ? I4{1, 1, 1, 1} : i;
            i = j == I4{7, 7, 7, 7} ? I4{0, 0, 0, 0} : i;
            for (int l = 0; l < 4; ++l)
                index[4 * q + l] = i[l];
        }
    } else {
        float palette[8];
        palette[0] = static_cast<float>(choice.lo);
        palette[1] = static_cast<float>(choice.hi);
        for (int i = 2; i < 6; ++i)
            palette[i] = static_cast<float>((6 - i) * choice.lo + (i - 1) * choice.hi) / 5.0f;
        palette[6] = 0.0f;
        palette[7] = 255.0f;
        for (int k = 0; k < 16; ++k) {
            index[k] = 0;
            float nearest = std::abs(v[k] - palette[0]);
            for (int i = 1; i < 8; ++i) {
                const float d = std::abs(v[k] - palette[i]);
                if (d < nearest) {
                    nearest = d;
                    index[k] = i;
                }
            }
        }
    }
    std::uint64_t bits = 0;
    for (int k = 0; k < 16; ++k)
        if (mask >> k & 1u)
            bits |= static_cast<std::uint64_t>(index[k]) << (3 * k);
    out[0] = static_cast<std::uint8_t>(choice.eight ? choice.hi : choice.lo);
    out[1] = static_cast<std::uint8_t>(choice.eight ? choice.lo : choice.hi);
    for (int i = 0; i < 6; ++i)
        out[2 + i] = static_cast<std::uint8_t>(bits >> (8 * i));
}

// ---- Levels -------------------------------------------------------------------------------

// Level 0: the 16-bit normal map, each component taken as the middle of the interval that its
// truncated code stands for (dds.h).
struct Map16Level {
    const std::uint16_t* rgb;
    int width, height;
    void texel(int x, int y, float* c) const
    {
        const std::uint16_t* p = rgb + 3 * (static_cast<std::size_t>(y) * width + x);
        constexpr float kScale = 1.0f / 32767.0f;
        c[0] = (static_cast<float>(p[0]) - 32767.5f) * kScale;
        c[1] = (static_cast<float>(p[1]) - 32767.5f) * kScale;
        c[2] = (static_cast<float>(p[2]) - 32767.5f) * kScale;
    }
    // x and y as channel values (c + 1) * 127.5, the same numbers in one step.
    void channels(int x, int y, float* t) const
    {
        const std::uint16_t* p = rgb + 3 * (static_cast<std::size_t>(y) * width + x);
        constexpr float kScale = 127.5f / 32767.0f;
        t[0] = (static_cast<float>(p[0]) - 0.5f) * kScale;
        t[1] = (static_cast<float>(p[1]) - 0.5f) * kScale;
    }
};

struct FloatLevel {
    const NormalLevel& level;
    int width, height;
    explicit FloatLevel(const NormalLevel& l) : level(l), width(l.width), height(l.height) {}
    void texel(int x, int y, float* c) const
    {
        const float* p = level.xyz.data() + 3 * (static_cast<std::size_t>(y) * width + x);
        c[0] = p[0];
        c[1] = p[1];
        c[2] = p[2];
    }
    void channels(int x, int y, float* t) const
    {
        const float* p = level.xyz.data() + 3 * (static_cast<std::size_t>(y) * width + x);
        t[0] = (p[0] + 1.0f) * 127.5f;
        t[1] = (p[1] + 1.0f) * 127.5f;
    }
};

// Runs work(i) for i in [0, count), the items handed out in order to `threads` threads, and
// rethrows the first failure. Which thread does an item never changes what it computes.
template <class Work>
void forEachItem(int count, unsigned threads, const Work& work)
{
    threads = std::min<unsigned>(threads, static_cast<unsigned>(std::max(count, 1)));
    if (threads <= 1) {
        for (int i = 0; i < count; ++i)
            work(i);
        return;
    }
    std::atomic<int> next{0};
    std::atomic<bool> failed{false};
    std::vector<std::exception_ptr> errors(threads);
    {
        std::vector<std::jthread> workers;
        workers.reserve(threads);
        for (unsigned t = 0; t < threads; ++t) {
            workers.emplace_back([&, t] {
                try {
                    for (int i = next++; i < count && !failed; i = next++)
                        work(i);
                } catch (...) {
                    errors[t] = std::current_exception();
                    failed = true;
                }
            });
        }
    }
    for (const auto& e : errors)
        if (e)
            std::rethrow_exception(e);
}

// The taps along one axis for the new texel i (dds.h): the first source texel, how many, and
// their weights.
struct Taps {
    int first = 0, count = 1;
    float weight[3] = {1.0f, 0.0f, 0.0f};
};

Taps axisTaps(int size, int i)
{
    Taps t;
    if (size == 1)
        return t;
    t.first = 2 * i;
    if (size % 2 == 0) {
        t.count = 2;
        t.weight[1] = 1.0f;
        return t;
    }
    const int d = (size - 1) / 2;
    t.count = 3;
    t.weight[0] = static_cast<float>(d - i);
    t.weight[1] = static_cast<float>(d);
    t.weight[2] = static_cast<float>(i + 1);
    return t;
}

template <class Level>
NormalLevel downsample(const Level& src, unsigned threads)
{
    NormalLevel dst;
    dst.width = std::max(1, src.width / 2);
    dst.height = std::max(1, src.height / 2);
    dst.xyz.resize(3 * static_cast<std::size_t>(dst.width) * dst.height);
    std::vector<Taps> columns(static_cast<std::size_t>(dst.width));
    for (int i = 0; i < dst.width; ++i)
        columns[static_cast<std::size_t>(i)] = axisTaps(src.width, i);
    constexpr int kRowsPerItem = 16;
    forEachItem((dst.height + kRowsPerItem - 1) / kRowsPerItem, threads, [&](int item) {
        const int yEnd = std::min(dst.height, (item + 1) * kRowsPerItem);
        for (int y = item * kRowsPerItem; y < yEnd; ++y) {
            const Taps row = axisTaps(src.height, y);
            float* out = dst.xyz.data() + 3 * static_cast<std::size_t>(y) * dst.width;
            for (int x = 0; x < dst.width; ++x, out += 3) {
                const Taps& column = columns[static_cast<std::size_t>(x)];
                float sum[3] = {0.0f, 0.0f, 0.0f};
                float weights = 0.0f;
                for (int j = 0; j < row.count; ++j) {
                    for (int i = 0; i < column.count; ++i) {
                        const float w = row.weight[j] * column.weight[i];
                        float c[3];
                        src.texel(column.first + i, row.first + j, c);
                        sum[0] += w * c[0];
                        sum[1] += w * c[1];
                        sum[2] += w * c[2];
                        weights += w;
                    }
                }
                const float length = std::sqrt(sum[0] * sum[0] + sum[1] * sum[1] + sum[2] * sum[2]);
                if (length < 1e-6f * weights) {
                    out[0] = 0.0f;
                    out[1] = 0.0f;
                    out[2] = 1.0f;
                } else {
                    out[0] = sum[0] / length;
                    out[1] = sum[1] / length;
                    out[2] = sum[2] / length;
                }
            }
        }
    });
    return dst;
}

// ---- Encoding a level ---------------------------------------------------------------------

int blockBytes(DdsEncoding e)
{
    return e == DdsEncoding::Bc1 ? 8 : 16;
}

// A component in [-1, 1] as the channel value t scaled to [0, 255], and as the nearest byte.
inline float channel(float c)
{
    const float v = (c + 1.0f) * 127.5f;
    return v >= 0.0f ? std::min(v, 255.0f) : 0.0f;  // NaN to 0
}
inline std::uint8_t channelByte(float c)
{
    return static_cast<std::uint8_t>(static_cast<int>(channel(c) + 0.5f));
}

template <class Level>
std::vector<std::uint8_t> encodeLevel(const Level& level, DdsEncoding encoding, unsigned threads)
{
    const int w = level.width, h = level.height;
    std::vector<std::uint8_t> out;
    if (encoding == DdsEncoding::Rgba8) {
        out.resize(4 * static_cast<std::size_t>(w) * h);
        constexpr int kRowsPerItem = 16;
        forEachItem((h + kRowsPerItem - 1) / kRowsPerItem, threads, [&](int item) {
            const int yEnd = std::min(h, (item + 1) * kRowsPerItem);
            for (int y = item * kRowsPerItem; y < yEnd; ++y) {
                std::uint8_t* p = out.data() + 4 * static_cast<std::size_t>(y) * w;
                for (int x = 0; x < w; ++x, p += 4) {
                    float c[3];
                    level.texel(x, y, c);
                    p[0] = channelByte(c[0]);
                    p[1] = channelByte(c[1]);
                    p[2] = channelByte(c[2]);
                    p[3] = 255;
                }
            }
        });
        return out;
    }
    const int bw = (w + 3) / 4, bh = (h + 3) / 4;
    const int bytes = blockBytes(encoding);
    out.resize(static_cast<std::size_t>(bw) * bh * bytes);
    forEachItem(bh, threads, [&](int by) {
        std::uint8_t* block = out.data() + static_cast<std::size_t>(by) * bw * bytes;
        for (int bx = 0; bx < bw; ++bx, block += bytes) {
            float x[16], y[16];
            std::uint8_t rgba[64] = {};
            unsigned mask = 0;
            for (int k = 0; k < 16; ++k) {
                const int px = 4 * bx + k % 4, py = 4 * by + k / 4;
                if (px >= w || py >= h) {
                    x[k] = y[k] = 0.0f;
                    continue;
                }
                mask |= 1u << k;
                if (encoding == DdsEncoding::Bc5) {
                    float t[2];
                    level.channels(px, py, t);
                    x[k] = t[0];
                    y[k] = t[1];
                    continue;
                }
                float c[3];
                level.texel(px, py, c);
                x[k] = channel(c[0]);
                std::uint8_t* p = rgba + 4 * k;
                if (encoding == DdsEncoding::Bc3n) {
                    p[0] = 255;
                    p[1] = channelByte(c[1]);
                    p[2] = 0;
                    p[3] = channelByte(c[0]);
                } else {
                    p[0] = channelByte(c[0]);
                    p[1] = channelByte(c[1]);
                    p[2] = channelByte(c[2]);
                    p[3] = 255;
                }
            }
            switch (encoding) {
                case DdsEncoding::Bc5:
                    encodeBc4Block(x, mask, block);
                    encodeBc4Block(y, mask, block + 8);
                    break;
                case DdsEncoding::Bc3n:
                    // libsquish's colour block for green, our BC4 block for the alpha (the BC3
                    // alpha block is a BC4 block) from the unrounded x.
                    squish::CompressMasked(rgba, static_cast<int>(mask), block, squish::kDxt5);
                    encodeBc4Block(x, mask, block);
                    break;
                case DdsEncoding::Bc1:
                    squish::CompressMasked(rgba, static_cast<int>(mask), block, squish::kDxt1);
                    break;
                case DdsEncoding::Rgba8:
                    break;
            }
        }
    });
    return out;
}

// ---- Headers ------------------------------------------------------------------------------

void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

constexpr std::uint32_t fourCc(char a, char b, char c, char d)
{
    return static_cast<std::uint32_t>(static_cast<unsigned char>(a)) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b)) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(c)) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(d)) << 24;
}

std::vector<std::uint8_t> header(int width, int height, int levels, std::uint64_t pitchOrSize,
                                 const DdsOptions& dds)
{
    constexpr std::uint32_t kCaps = 0x1, kHeight = 0x2, kWidth = 0x4, kPitch = 0x8,
                            kPixelFormat = 0x1000, kMipMapCount = 0x20000, kLinearSize = 0x80000;
    constexpr std::uint32_t kAlphaPixels = 0x1, kFourCc = 0x4, kRgb = 0x40;
    constexpr std::uint32_t kComplex = 0x8, kTexture = 0x1000, kMipMap = 0x400000;
    const bool rgba = dds.encoding == DdsEncoding::Rgba8;
    std::vector<std::uint8_t> h(dds.legacyHeader ? 128 : 148, 0);
    put32(h, 0, fourCc('D', 'D', 'S', ' '));
    put32(h, 4, 124);
    put32(h, 8,
          kCaps | kHeight | kWidth | kPixelFormat | kMipMapCount | (rgba ? kPitch : kLinearSize));
    put32(h, 12, static_cast<std::uint32_t>(height));
    put32(h, 16, static_cast<std::uint32_t>(width));
    put32(h, 20, static_cast<std::uint32_t>(pitchOrSize));
    put32(h, 28, static_cast<std::uint32_t>(levels));
    put32(h, 76, 32);  // pixel format
    if (!dds.legacyHeader) {
        put32(h, 80, kFourCc);
        put32(h, 84, fourCc('D', 'X', '1', '0'));
    } else if (rgba) {
        put32(h, 80, kRgb | kAlphaPixels);
        put32(h, 88, 32);
        put32(h, 92, 0x000000ffu);
        put32(h, 96, 0x0000ff00u);
        put32(h, 100, 0x00ff0000u);
        put32(h, 104, 0xff000000u);
    } else {
        put32(h, 80, kFourCc);
        put32(h, 84,
              dds.encoding == DdsEncoding::Bc5    ? fourCc('A', 'T', 'I', '2')
              : dds.encoding == DdsEncoding::Bc3n ? fourCc('D', 'X', 'T', '5')
                                                  : fourCc('D', 'X', 'T', '1'));
    }
    put32(h, 108, kTexture | (levels > 1 ? kComplex | kMipMap : 0u));
    if (!dds.legacyHeader) {
        const std::uint32_t dxgi = dds.encoding == DdsEncoding::Bc5    ? 83
                                   : dds.encoding == DdsEncoding::Bc3n ? 77
                                   : dds.encoding == DdsEncoding::Bc1  ? 71
                                                                       : 28;
        put32(h, 128, dxgi);
        put32(h, 132, 3);  // D3D10_RESOURCE_DIMENSION_TEXTURE2D
        put32(h, 136, 0);  // not a cube map
        put32(h, 140, 1);  // array size
        put32(h, 144, 0);  // alpha mode unknown
    }
    return h;
}

}  // namespace

void encodeBc4Block(const float values[16], unsigned mask, std::uint8_t out[8])
{
    mask &= 0xffffu;
    if (mask == 0) {
        std::memset(out, 0, 8);
        return;
    }
    alignas(16) float v[16];
    alignas(16) float weight[16];
    // The values clamped to the channel's range (NaN to 0), their range, and the range of those
    // whose nearest byte is neither 0 nor 255; texels outside the mask count for none of these.
    F4 low = splat(255.0f), high = splat(0.0f), low5 = low, high5 = high;
    for (int q = 0; q < 4; ++q) {
        F4 vq = load4(values + 4 * q);
        vq = vq >= splat(0.0f) ? vq : splat(0.0f);
        vq = vq > splat(255.0f) ? splat(255.0f) : vq;
        const unsigned m = mask >> (4 * q);
        const I4 inside =
            I4{static_cast<int>(m & 1u), static_cast<int>(m >> 1 & 1u),
               static_cast<int>(m >> 2 & 1u), static_cast<int>(m >> 3 & 1u)} != I4{0, 0, 0, 0};
        const F4 wq = inside ? splat(1.0f) : splat(0.0f);
        std::memcpy(v + 4 * q, &vq, sizeof vq);
        std::memcpy(weight + 4 * q, &wq, sizeof wq);
        low = inside && vq < low ? vq : low;
        high = inside && vq > high ? vq : high;
        const I4 interior = inside && vq >= splat(0.5f) && vq < splat(254.5f);
        low5 = interior && vq < low5 ? vq : low5;
        high5 = interior && vq > high5 ? vq : high5;
    }
    const float lowest = std::min(std::min(low[0], low[1]), std::min(low[2], low[3]));
    const float highest = std::max(std::max(high[0], high[1]), std::max(high[2], high[3]));
    const float lowest5 = std::min(std::min(low5[0], low5[1]), std::min(low5[2], low5[3]));
    const float highest5 = std::max(std::max(high5[0], high5[1]), std::max(high5[2], high5[3]));
    // Texels outside the mask take the lowest value, so that no loop sees a stray value (their
    // weight is 0 anyway).
    for (int k = 0; k < 16; ++k)
        v[k] = weight[k] != 0.0f ? v[k] : lowest;

    // libsquish's two candidates: the rounded values' range, widened to 7 steps, for the
    // eight-value palette, and the range of those other than 0 and 255, widened to 5 steps, for
    // the six-value one (rounding to bytes keeps the order, so the range of the rounded values
    // is the rounded range).
    int min7 = static_cast<int>(lowest + 0.5f), max7 = static_cast<int>(highest + 0.5f);
    int min5 = static_cast<int>(lowest5 + 0.5f), max5 = static_cast<int>(highest5 + 0.5f);
    if (min5 > max5) {
        min5 = 255;
        max5 = 0;
    }
    widenRange(min7, max7, 7);
    widenRange(min5, max5, 5);
    Bc4Choice best{true, min7, max7, rampError8(v, weight, min7, max7)};
    const Bc4Choice six{false, min5, max5, rampError6(v, weight, min5, max5)};

    // Ours: the values' range to the nearest bytes outside it, then least squares on the
    // positions that range gives, while that moves the endpoints.
    int lo = static_cast<int>(std::floor(lowest)), hi = static_cast<int>(std::ceil(highest));
    if (hi <= lo) {
        if (lo < 255)
            hi = lo + 1;
        else
            lo = hi - 1;
    }
    // One least-squares pass: measured on 4096 x 4096 terrain maps, further passes and a
    // search of the neighbouring endpoints lower the RMS error by under 20 % for twice the time.
    const float start = rampError8(v, weight, lo, hi);
    if (start < best.error)
        best = Bc4Choice{true, lo, hi, start};
    double l, h;
    if (leastSquares8(v, weight, lo, hi, l, h)) {
        int nl = static_cast<int>(l + 0.5), nh = static_cast<int>(h + 0.5);
        if (nh <= nl) {
            if (nl < 255)
                nh = nl + 1;
            else
                nl = nh - 1;
        }
        if (nl != lo || nh != hi) {
            const float e = rampError8(v, weight, nl, nh);
            if (e < best.error)
                best = Bc4Choice{true, nl, nh, e};
        }
    }
    if (six.error < best.error) {
        best = six;
        searchNeighbours(v, weight, best, 4);
    }
    writeBc4(v, mask, best, out);
}

int mipLevelCount(int width, int height)
{
    int levels = 1;
    for (int s = std::max(width, height); s > 1; s /= 2)
        ++levels;
    return levels;
}

NormalLevel nextMipLevel(const NormalLevel& level)
{
    if (level.width <= 0 || level.height <= 0 ||
        level.xyz.size() != 3 * static_cast<std::size_t>(level.width) * level.height)
        throw std::invalid_argument("nextMipLevel: a level of positive size with 3 floats a texel");
    return downsample(FloatLevel(level), 1);
}

ByteBlocks encodeNormalMapDds(const HeightField& field, const NormalMapOptions& options,
                              const DdsOptions& dds, unsigned threads)
{
    const int w = field.width, h = field.height;
    if (w <= 0 || h <= 0)
        throw std::invalid_argument("DDS of a " + std::to_string(w) + " x " + std::to_string(h) +
                                    " map: the sides must be positive");
    const bool rgba = dds.encoding == DdsEncoding::Rgba8;
    const std::uint64_t pitchOrSize =
        rgba ? 4 * static_cast<std::uint64_t>(w)
             : static_cast<std::uint64_t>((w + 3) / 4) * static_cast<std::uint64_t>((h + 3) / 4) *
                   static_cast<std::uint64_t>(blockBytes(dds.encoding));
    if (pitchOrSize > std::numeric_limits<std::uint32_t>::max())
        throw std::invalid_argument("DDS of a " + std::to_string(w) + " x " + std::to_string(h) +
                                    " map: level 0 does not fit the header's 32-bit size");
    if (threads == 0)
        threads = static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h) >= 65536
                      ? std::max(1u, std::thread::hardware_concurrency())
                      : 1u;
    const int levels = dds.mipmaps ? mipLevelCount(w, h) : 1;

    std::vector<std::uint16_t> map16(3 * static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
    normalMap16(field, options, map16.data(), threads);

    ByteBlocks out;
    out.reserve(static_cast<std::size_t>(levels) + 1);
    out.push_back(header(w, h, levels, pitchOrSize, dds));
    const Map16Level top{map16.data(), w, h};
    out.push_back(encodeLevel(top, dds.encoding, threads));
    if (levels > 1) {
        NormalLevel level = downsample(top, threads);
        std::vector<std::uint16_t>().swap(map16);
        for (int i = 1; i < levels; ++i) {
            out.push_back(encodeLevel(FloatLevel(level), dds.encoding, threads));
            if (i + 1 < levels)
                level = downsample(FloatLevel(level), threads);
        }
    }
    return out;
}

}  // namespace orvane
