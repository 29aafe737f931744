// DDS output of normal maps: the mip chain of unit vectors, our BC4 blocks, libsquish's colour
// blocks, and the headers.
#include "dds.h"
#include "workers.h"

#include <squish.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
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

// Several blocks at a time, one a lane (GCC and Clang vector types: 4 lanes in SSE2 on x86-64
// or NEON on ARM, 8 in AVX2): texel k of the blocks is one vector, and every sum of a block runs
// over its texels in order with the same IEEE operations (nothing contracted), so that a
// block's bytes are the same whichever blocks share its vectors and whatever the width
// (encodeBc4Block runs a block alone in every lane). F holds floats, I ints of the same width.
using F4 = float __attribute__((vector_size(16)));
using I4 = int __attribute__((vector_size(16)));
using F8 = float __attribute__((vector_size(32)));
using I8 = int __attribute__((vector_size(32)));

#define ORVANE_INLINE [[gnu::always_inline]] inline

// The 8-lane helpers are only ever inlined into code built for AVX2, so no call passes their
// vectors by the ABI that the warning is about (it comes at the end of the file, where the
// templates are instantiated, so it stays off for the whole file).
#pragma GCC diagnostic ignored "-Wpsabi"

template <class F>
constexpr int kLanes = static_cast<int>(sizeof(F) / sizeof(float));

template <class F>
ORVANE_INLINE F splat(float f)
{
    return F{} + f;
}
template <class F>
ORVANE_INLINE F vmin(F a, F b)
{
    return a < b ? a : b;
}
template <class F>
ORVANE_INLINE F vmax(F a, F b)
{
    return a > b ? a : b;
}
template <class F, class I>
ORVANE_INLINE F toFloat(I i)
{
    return __builtin_convertvector(i, F);
}
// Whether any lane of a mask is set.
template <class I>
ORVANE_INLINE bool any(I mask)
{
    int set = 0;
    for (int l = 0; l < kLanes<I>; ++l)
        set |= mask[l];
    return set != 0;
}
// Rounds s >= 0 down.
template <class I, class F>
ORVANE_INLINE I down(F s)
{
    return __builtin_convertvector(s, I);
}

template <class F>
struct Bc4Lanes {
    F v[16];       // clamped to [0, 255]; outside the mask, the lowest value inside it
    F weight[16];  // 1 inside the mask, 0 outside
};

// The squared error of each lane's texels against the nearest entry of its eight-value ramp
// from lo to hi (lo < hi), and each texel's position j on it (0 at lo, 7 at hi). The ramp's
// entries are computed as lo + j * step, within an ulp of the exact values. With `fit`, also
// the sums of a least-squares fit of the endpoints to those positions (fit[0..4]: the sums of
// (1 - w)², (1 - w) w, w², (1 - w) v and w v, w = j / 7).
template <class F, class I>
ORVANE_INLINE F ramp8(const Bc4Lanes<F>& b, I lo, I hi, I j[16], F* fit)
{
    const F flo = toFloat<F>(lo);
    const F range = toFloat<F>(hi - lo);
    const F step = range / splat<F>(7.0f);
    const F scale = splat<F>(7.0f) / range;
    F error = splat<F>(0.0f);
    F a = error, c = error, d = error, rl = error, rh = error;
    for (int k = 0; k < 16; ++k) {
        const I jk = down<I>(vmin(vmax((b.v[k] - flo) * scale, splat<F>(0.0f)), splat<F>(7.0f)) +
                             splat<F>(0.5f));
        const F fj = toFloat<F>(jk);
        const F e = b.v[k] - (flo + fj * step);
        error += b.weight[k] * (e * e);
        j[k] = jk;
        if (fit != nullptr) {
            const F w = fj * splat<F>(1.0f / 7.0f);
            const F u = splat<F>(1.0f) - w;
            const F wk = b.weight[k];
            a += wk * (u * u);
            c += wk * (u * w);
            d += wk * (w * w);
            rl += wk * (u * b.v[k]);
            rh += wk * (w * b.v[k]);
        }
    }
    if (fit != nullptr) {
        fit[0] = a;
        fit[1] = c;
        fit[2] = d;
        fit[3] = rl;
        fit[4] = rh;
    }
    return error;
}

// The same for the six-value palette with endpoints lo <= hi: the ramp in fifths, 0 or 255.
template <class F, class I>
ORVANE_INLINE F ramp6(const Bc4Lanes<F>& b, I lo, I hi)
{
    const F flo = toFloat<F>(lo);
    const F range = toFloat<F>(hi - lo);
    const F step = range / splat<F>(5.0f);
    const F scale = hi > lo ? splat<F>(5.0f) / (range > splat<F>(0.0f) ? range : splat<F>(1.0f))
                            : splat<F>(0.0f);
    F error = splat<F>(0.0f);
    for (int k = 0; k < 16; ++k) {
        const F vk = b.v[k];
        const F j = toFloat<F>(down<I>(
            vmin(vmax((vk - flo) * scale, splat<F>(0.0f)), splat<F>(5.0f)) + splat<F>(0.5f)));
        const F d = vk - (flo + j * step);
        const F up = splat<F>(255.0f) - vk;
        F e = d * d;
        e = vmin(vk * vk, e);
        e = vmin(up * up, e);
        error += b.weight[k] * e;
    }
    return error;
}

// libsquish widens a range narrower than its number of steps so that its ramp has distinct
// entries; its candidates are reproduced exactly to compare with them.
template <class I>
ORVANE_INLINE void widenRange(I& lo, I& hi, int steps)
{
    const I n = I{} + steps;
    const I top = (I{} + 255);
    hi = hi - lo < n ? (lo + n < top ? lo + n : top) : hi;
    lo = hi - lo < n ? (hi - n > I{} ? hi - n : I{}) : lo;
}

// Endpoints at least one apart, moving the upper one up (or at 255 the lower one down).
template <class I>
ORVANE_INLINE void separate(I& lo, I& hi)
{
    const I same = hi <= lo;
    const I top = lo >= (I{} + 255);
    hi = same && !top ? lo + 1 : hi;
    lo = same && top ? hi - 1 : lo;
}

// Each lane's choice: the eight-value palette (stored e0 = hi > e1 = lo) or the six-value one,
// its endpoints, its error and (eight-value) the texels' positions on its ramp.
template <class F, class I>
struct Bc4Best {
    I lo, hi;
    F error;
    I j[16];
};

// Takes a candidate's lanes where `better` is set.
template <class F, class I>
ORVANE_INLINE void take(Bc4Best<F, I>& best, I better, I lo, I hi, F error, const I j[16])
{
    best.lo = better ? lo : best.lo;
    best.hi = better ? hi : best.hi;
    best.error = better ? error : best.error;
    for (int k = 0; k < 16; ++k)
        best.j[k] = better ? j[k] : best.j[k];
}

// Tries the neighbours of lane `lane`'s six-value choice (each endpoint one up or down, or
// both) while one of them lowers the error, at most `rounds` times.
template <class F, class I>
void searchNeighbours6(const Bc4Lanes<F>& b, int lane, int& lo, int& hi, float& error, int rounds)
{
    for (int round = 0; round < rounds; ++round) {
        int bestLo = lo, bestHi = hi;
        float best = error;
        for (int dl = -1; dl <= 1; ++dl) {
            for (int dh = -1; dh <= 1; ++dh) {
                const int l = lo + dl, h = hi + dh;
                if ((dl == 0 && dh == 0) || l < 0 || h > 255 || h < l)
                    continue;
                const float e = ramp6(b, I{} + l, I{} + h)[lane];
                if (e < best) {
                    bestLo = l;
                    bestHi = h;
                    best = e;
                }
            }
        }
        if (!(best < error))
            return;
        lo = bestLo;
        hi = bestHi;
        error = best;
    }
}

// The 8 bytes of a block: the endpoints in the order that selects its palette, then the indices.
void writeBc4Bytes(bool eight, int lo, int hi, std::uint64_t bits, std::uint8_t out[8])
{
    out[0] = static_cast<std::uint8_t>(eight ? hi : lo);
    out[1] = static_cast<std::uint8_t>(eight ? lo : hi);
    for (int i = 0; i < 6; ++i)
        out[2 + i] = static_cast<std::uint8_t>(bits >> (8 * i));
}

// Writes lane `lane`'s block with the six-value palette from lo to hi, each texel's index that
// of the entry nearest its value; texels outside the mask get 0.
template <class F>
void writeBc4Six(const Bc4Lanes<F>& b, int lane, unsigned mask, int lo, int hi, std::uint8_t out[8])
{
    float palette[8];
    palette[0] = static_cast<float>(lo);
    palette[1] = static_cast<float>(hi);
    for (int i = 2; i < 6; ++i)
        palette[i] = static_cast<float>((6 - i) * lo + (i - 1) * hi) / 5.0f;
    palette[6] = 0.0f;
    palette[7] = 255.0f;
    std::uint64_t bits = 0;
    for (int k = 0; k < 16; ++k) {
        if (!(mask >> k & 1u))
            continue;
        const float v = b.v[k][lane];
        int index = 0;
        float nearest = std::abs(v - palette[0]);
        for (int i = 1; i < 8; ++i) {
            const float d = std::abs(v - palette[i]);
            if (d < nearest) {
                nearest = d;
                index = i;
            }
        }
        bits |= static_cast<std::uint64_t>(index) << (3 * k);
    }
    writeBc4Bytes(false, lo, hi, bits, out);
}

// Four BC4 blocks: lane l's 16 values values[k][l] (the layout of encodeBc4Block's values, a
// lane each), its mask masks[l] and its 8 bytes out[l] (none written when null).
template <class F, class I>
ORVANE_INLINE void encodeBc4Lanes(const F values[16], const unsigned masks[kLanes<F>],
                                  std::uint8_t* const out[kLanes<F>])
{
    Bc4Lanes<F> b;
    I inside[16];
    // The values clamped to the channel's range (NaN to 0), their range, and the range of those
    // whose nearest byte is neither 0 nor 255; texels outside the mask count for none of these.
    // A lane with an empty mask is computed as a block of zeros and not written.
    I given;
    for (int l = 0; l < kLanes<F>; ++l)
        given[l] = static_cast<int>(masks[l] & 0xffffu);
    const I empty = given == I{};
    const I m = empty ? (I{} + 0xffff) : given;
    F low = splat<F>(255.0f), high = splat<F>(0.0f), low5 = low, high5 = high;
    for (int k = 0; k < 16; ++k) {
        F vk = values[k];
        vk = vk >= splat<F>(0.0f) && !empty ? vk : splat<F>(0.0f);
        vk = vmin(vk, splat<F>(255.0f));
        inside[k] = (m >> k & 1) != I{};
        b.v[k] = vk;
        b.weight[k] = inside[k] ? splat<F>(1.0f) : splat<F>(0.0f);
        low = inside[k] ? vmin(vk, low) : low;
        high = inside[k] ? vmax(vk, high) : high;
        const I interior = inside[k] && vk >= splat<F>(0.5f) && vk < splat<F>(254.5f);
        low5 = interior ? vmin(vk, low5) : low5;
        high5 = interior ? vmax(vk, high5) : high5;
    }
    for (int k = 0; k < 16; ++k)
        b.v[k] = inside[k] ? b.v[k] : low;

    // Ours: the values' range to the nearest bytes outside it, then least squares on the
    // positions that range gives. One pass: measured on 4096 x 4096 terrain maps, further
    // passes and a search of the neighbouring endpoints lower the RMS error by under 20 % for
    // twice the time.
    I lo = down<I>(low), hi = down<I>(high);
    hi = toFloat<F>(hi) < high ? hi + 1 : hi;
    separate(lo, hi);
    Bc4Best<F, I> best;
    F fit[5];
    best.lo = lo;
    best.hi = hi;
    best.error = ramp8(b, lo, hi, best.j, fit);
    I nl = lo, nh = hi;
    {
        // The two-by-two normal equations, solved in every lane at once. Their determinant is
        // half the sum over pairs of texels of (w_i - w_j)²: 0 when all positions are alike
        // (no solution: the lane keeps its endpoints), else at least 1/49, far above the
        // rounding of these sums.
        const F det = fit[0] * fit[2] - fit[1] * fit[1];
        const I solvable = det > splat<F>(1e-3f);
        const F safe = solvable ? det : splat<F>(1.0f);
        const F l = vmin(vmax((fit[2] * fit[3] - fit[1] * fit[4]) / safe, splat<F>(0.0f)),
                         splat<F>(255.0f));
        const F h = vmin(vmax((fit[0] * fit[4] - fit[1] * fit[3]) / safe, splat<F>(0.0f)),
                         splat<F>(255.0f));
        nl = solvable ? down<I>(l + splat<F>(0.5f)) : lo;
        nh = solvable ? down<I>(h + splat<F>(0.5f)) : hi;
    }
    separate(nl, nh);
    I j[16];
    const I moved = nl != lo || nh != hi;
    if (any(moved)) {
        const F e = ramp8(b, nl, nh, j, static_cast<F*>(nullptr));
        take(best, moved && e < best.error, nl, nh, e, j);
    }

    // libsquish's two candidates, so that no block comes out worse than its: the rounded
    // values' range, widened to 7 steps, for the eight-value palette, and the range of those
    // other than 0 and 255, widened to 5 steps, for the six-value one (rounding to bytes keeps
    // the order, so the range of the rounded values is the rounded range).
    I min7 = down<I>(low + splat<F>(0.5f)), max7 = down<I>(high + splat<F>(0.5f));
    widenRange(min7, max7, 7);
    const I fresh = (min7 != lo || max7 != hi) && (min7 != nl || max7 != nh);
    if (any(fresh)) {
        const F e = ramp8(b, min7, max7, j, static_cast<F*>(nullptr));
        take(best, fresh && e <= best.error, min7, max7, e, j);
    }
    I min5 = down<I>(low5 + splat<F>(0.5f)), max5 = down<I>(high5 + splat<F>(0.5f));
    const I none = min5 > max5;
    min5 = none ? (I{} + 255) : min5;
    max5 = none ? I{} : max5;
    widenRange(min5, max5, 5);
    const F six = ramp6(b, min5, max5);
    // The eight-value blocks' indices, packed a lane at a time: position j from lo (0) to hi
    // (7) is index 1 for lo, 0 for hi and 8 - j between; texels outside the mask get 0.
    // Texels 0 to 9 fill the low 30 bits, 10 to 15 the 18 above.
    I low30 = I{}, high18 = I{};
    for (int k = 0; k < 16; ++k) {
        const I jk = best.j[k];
        I index = jk == I{} ? (I{} + 1) : (I{} + 8) - jk;
        index = jk == (I{} + 7) ? I{} : index;
        index = inside[k] ? index : I{};
        if (k < 10)
            low30 |= index << (3 * k);
        else
            high18 |= index << (3 * (k - 10));
    }
    for (int l = 0; l < kLanes<F>; ++l) {
        if (out[l] == nullptr)
            continue;
        if ((masks[l] & 0xffffu) == 0) {
            std::memset(out[l], 0, 8);
            continue;
        }
        if (six[l] < best.error[l]) {
            int l5 = min5[l], h5 = max5[l];
            float e = six[l];
            searchNeighbours6<F, I>(b, l, l5, h5, e, 4);
            writeBc4Six(b, l, masks[l], l5, h5, out[l]);
        } else {
            const std::uint64_t bits =
                static_cast<std::uint32_t>(low30[l]) |
                static_cast<std::uint64_t>(static_cast<std::uint32_t>(high18[l])) << 30;
            writeBc4Bytes(true, best.lo[l], best.hi[l], bits, out[l]);
        }
    }
}

// ---- Levels -------------------------------------------------------------------------------
//
// A level is read through a view of some of its rows, rows [first, first + rows) of a level of
// width x height: level 0 through the 16-bit rows of a band just computed, the others through
// the whole level kept as floats.

// Level 0: the 16-bit normal map, each component taken as the middle of the interval that its
// truncated code stands for (dds.h).
struct Map16Rows {
    const std::uint16_t* rgb;  // row `first`'s first texel
    int width, height, first;
    const std::uint16_t* at(int x, int y) const
    {
        return rgb + 3 * (static_cast<std::size_t>(y - first) * width + x);
    }
    void texel(int x, int y, float* c) const
    {
        const std::uint16_t* p = at(x, y);
        constexpr float kScale = 1.0f / 32767.0f;
        c[0] = (static_cast<float>(p[0]) - 32767.5f) * kScale;
        c[1] = (static_cast<float>(p[1]) - 32767.5f) * kScale;
        c[2] = (static_cast<float>(p[2]) - 32767.5f) * kScale;
    }
    // x and y as channel values (c + 1) * 127.5, the same numbers in one step.
    void channels(int x, int y, float* t) const
    {
        const std::uint16_t* p = at(x, y);
        constexpr float kScale = 127.5f / 32767.0f;
        t[0] = (static_cast<float>(p[0]) - 0.5f) * kScale;
        t[1] = (static_cast<float>(p[1]) - 0.5f) * kScale;
    }
    // channels() of the n texels of row y from column x: x's into tx, y's into ty.
    ORVANE_INLINE void channelRow(int x, int y, int n, float* tx, float* ty) const
    {
        const std::uint16_t* p = at(x, y);
        constexpr float kScale = 127.5f / 32767.0f;
        for (int i = 0; i < n; ++i) {
            tx[i] = (static_cast<float>(p[3 * i]) - 0.5f) * kScale;
            ty[i] = (static_cast<float>(p[3 * i + 1]) - 0.5f) * kScale;
        }
    }
};

struct FloatRows {
    const float* xyz;  // row `first`'s first texel
    int width, height, first;
    explicit FloatRows(const NormalLevel& l)
        : xyz(l.xyz.data()), width(l.width), height(l.height), first(0)
    {
    }
    FloatRows(const float* rows, int w, int h, int firstRow)
        : xyz(rows), width(w), height(h), first(firstRow)
    {
    }
    const float* at(int x, int y) const
    {
        return xyz + 3 * (static_cast<std::size_t>(y - first) * width + x);
    }
    void texel(int x, int y, float* c) const
    {
        const float* p = at(x, y);
        c[0] = p[0];
        c[1] = p[1];
        c[2] = p[2];
    }
    void channels(int x, int y, float* t) const
    {
        const float* p = at(x, y);
        t[0] = (p[0] + 1.0f) * 127.5f;
        t[1] = (p[1] + 1.0f) * 127.5f;
    }
    ORVANE_INLINE void channelRow(int x, int y, int n, float* tx, float* ty) const
    {
        const float* p = at(x, y);
        for (int i = 0; i < n; ++i) {
            tx[i] = (p[3 * i] + 1.0f) * 127.5f;
            ty[i] = (p[3 * i + 1] + 1.0f) * 127.5f;
        }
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
    std::mutex lock;
    std::exception_ptr error;
    runOnThreads(threads, [&] {
        try {
            for (int i = next++; i < count && !failed; i = next++)
                work(i);
        } catch (...) {
            const std::lock_guard<std::mutex> hold(lock);
            if (!error)
                error = std::current_exception();
            failed = true;
        }
    });
    if (error)
        std::rethrow_exception(error);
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

inline void renormalise(const float sum[3], float weights, float* out)
{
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

// Where rows of a level are written: rows [first, ...) of a level of width x height, 3 floats a
// texel, row `first` at xyz (the whole level, or the rows of it that a group of bands makes).
struct LevelRowsOut {
    float* xyz;
    int width, height, first;
    float* row(int y) const { return xyz + 3 * (static_cast<std::size_t>(y - first) * width); }
};

LevelRowsOut wholeLevelOut(NormalLevel& level)
{
    return {level.xyz.data(), level.width, level.height, 0};
}

// Rows [yBegin, yEnd) of the level below `src` (whose view holds every row they read) into
// `dst`, which has the new level's size and holds those rows. Each texel is the sum over its taps,
// rows outer and columns inner, each term weight times vector; with both sides even every weight is
// 1, and the loop without multiplications gives the same sums.
template <class Rows>
void downsampleRows(const Rows& src, const std::vector<Taps>& columns, int yBegin, int yEnd,
                    const LevelRowsOut& dst)
{
    const bool even = src.width % 2 == 0 && src.height % 2 == 0;
    for (int y = yBegin; y < yEnd; ++y) {
        float* out = dst.row(y);
        if (even) {
            for (int x = 0; x < dst.width; ++x, out += 3) {
                float a[3], b[3], c[3], d[3];
                src.texel(2 * x, 2 * y, a);
                src.texel(2 * x + 1, 2 * y, b);
                src.texel(2 * x, 2 * y + 1, c);
                src.texel(2 * x + 1, 2 * y + 1, d);
                const float sum[3] = {((a[0] + b[0]) + c[0]) + d[0], ((a[1] + b[1]) + c[1]) + d[1],
                                      ((a[2] + b[2]) + c[2]) + d[2]};
                renormalise(sum, 4.0f, out);
            }
            continue;
        }
        const Taps row = axisTaps(src.height, y);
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
            renormalise(sum, weights, out);
        }
    }
}

std::vector<Taps> columnTaps(int width)
{
    std::vector<Taps> columns(static_cast<std::size_t>(std::max(1, width / 2)));
    for (std::size_t i = 0; i < columns.size(); ++i)
        columns[i] = axisTaps(width, static_cast<int>(i));
    return columns;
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

// The texels of one row of 4 x 4 blocks, a block a lane: out[c] lane l is t[4 l + c] (t holds
// 4 texels of each of the kLanes<F> blocks, left to right).
ORVANE_INLINE void blockColumns(const float* t, F4 out[4])
{
    F4 a[4];
    std::memcpy(a, t, sizeof a);
    const F4 u = __builtin_shufflevector(a[0], a[1], 0, 4, 1, 5);
    const F4 v = __builtin_shufflevector(a[2], a[3], 0, 4, 1, 5);
    const F4 u2 = __builtin_shufflevector(a[0], a[1], 2, 6, 3, 7);
    const F4 v2 = __builtin_shufflevector(a[2], a[3], 2, 6, 3, 7);
    out[0] = __builtin_shufflevector(u, v, 0, 1, 4, 5);
    out[1] = __builtin_shufflevector(u, v, 2, 3, 6, 7);
    out[2] = __builtin_shufflevector(u2, v2, 0, 1, 4, 5);
    out[3] = __builtin_shufflevector(u2, v2, 2, 3, 6, 7);
}
ORVANE_INLINE void blockColumns(const float* t, F8 out[4])
{
    F8 a[4];
    std::memcpy(a, t, sizeof a);
    const F8 u = __builtin_shufflevector(a[0], a[1], 0, 4, 8, 12, 1, 5, 9, 13);
    const F8 v = __builtin_shufflevector(a[2], a[3], 0, 4, 8, 12, 1, 5, 9, 13);
    const F8 u2 = __builtin_shufflevector(a[0], a[1], 2, 6, 10, 14, 3, 7, 11, 15);
    const F8 v2 = __builtin_shufflevector(a[2], a[3], 2, 6, 10, 14, 3, 7, 11, 15);
    out[0] = __builtin_shufflevector(u, v, 0, 1, 2, 3, 8, 9, 10, 11);
    out[1] = __builtin_shufflevector(u, v, 4, 5, 6, 7, 12, 13, 14, 15);
    out[2] = __builtin_shufflevector(u2, v2, 0, 1, 2, 3, 8, 9, 10, 11);
    out[3] = __builtin_shufflevector(u2, v2, 4, 5, 6, 7, 12, 13, 14, 15);
}

// BC5 rows of blocks [byBegin, byEnd) of a level, as many blocks of a row at a time as F has
// lanes: blocks wholly inside the level read a row of texels at a time and turn it into lanes,
// the others (at the right and bottom edges) a texel at a time.
template <class F, class I, class Rows>
ORVANE_INLINE void bc5RowsOf(const Rows& level, int byBegin, int byEnd, std::uint8_t* out)
{
    constexpr int kN = kLanes<F>;
    const int w = level.width, h = level.height, bw = (w + 3) / 4;
    for (int by = byBegin; by < byEnd; ++by) {
        std::uint8_t* row = out + static_cast<std::size_t>(by) * bw * 16;
        for (int bx0 = 0; bx0 < bw; bx0 += kN) {
            F x[16], y[16];
            unsigned masks[kN] = {};
            std::uint8_t* xs[kN] = {};
            std::uint8_t* ys[kN] = {};
            if (bx0 + kN <= bw && 4 * (bx0 + kN) <= w && 4 * by + 4 <= h) {
                for (int r = 0; r < 4; ++r) {
                    float tx[4 * kN], ty[4 * kN];
                    level.channelRow(4 * bx0, 4 * by + r, 4 * kN, tx, ty);
                    blockColumns(tx, x + 4 * r);
                    blockColumns(ty, y + 4 * r);
                }
                for (int l = 0; l < kN; ++l) {
                    masks[l] = 0xffffu;
                    xs[l] = row + static_cast<std::size_t>(bx0 + l) * 16;
                    ys[l] = xs[l] + 8;
                }
                encodeBc4Lanes<F, I>(x, masks, xs);
                encodeBc4Lanes<F, I>(y, masks, ys);
                continue;
            }
            for (int l = 0; l < kN; ++l) {
                const int bx = bx0 + l;
                const bool whole = bx < bw && 4 * bx + 3 < w && 4 * by + 3 < h;
                if (bx < bw) {
                    xs[l] = row + static_cast<std::size_t>(bx) * 16;
                    ys[l] = xs[l] + 8;
                }
                for (int k = 0; k < 16; ++k) {
                    const int px = 4 * bx + k % 4, py = 4 * by + k / 4;
                    float t[2] = {0.0f, 0.0f};
                    if (whole || (bx < bw && px < w && py < h)) {
                        masks[l] |= 1u << k;
                        level.channels(px, py, t);
                    }
                    x[k][l] = t[0];
                    y[k][l] = t[1];
                }
            }
            encodeBc4Lanes<F, I>(x, masks, xs);
            encodeBc4Lanes<F, I>(y, masks, ys);
        }
    }
}

template <class Rows>
void bc5RowsGeneric(const Rows& level, int byBegin, int byEnd, std::uint8_t* out)
{
    bc5RowsOf<F4, I4>(level, byBegin, byEnd, out);
}

#if defined(__x86_64__) || defined(__i386__)
template <class Rows>
[[gnu::target("avx2")]] void bc5RowsAvx2(const Rows& level, int byBegin, int byEnd,
                                         std::uint8_t* out)
{
    bc5RowsOf<F8, I8>(level, byBegin, byEnd, out);
}

bool haveAvx2()
{
    static const bool yes = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return yes;
}
#endif

// `count` BC4 blocks of encodeBc4Blocks, as many at a time as F has lanes.
template <class F, class I>
ORVANE_INLINE void bc4BlocksOf(const float* values, const unsigned* masks, std::size_t count,
                               std::uint8_t* out)
{
    constexpr int kN = kLanes<F>;
    for (std::size_t b0 = 0; b0 < count; b0 += kN) {
        F v[16];
        unsigned m[kN] = {};
        std::uint8_t* o[kN] = {};
        for (int l = 0; l < kN; ++l) {
            const std::size_t b = b0 + static_cast<std::size_t>(l);
            for (int k = 0; k < 16; ++k)
                v[k][l] = b < count ? values[16 * b + static_cast<std::size_t>(k)] : 0.0f;
            if (b < count) {
                m[l] = masks[b];
                o[l] = out + 8 * b;
            }
        }
        encodeBc4Lanes<F, I>(v, m, o);
    }
}

void bc4BlocksGeneric(const float* values, const unsigned* masks, std::size_t count,
                      std::uint8_t* out)
{
    bc4BlocksOf<F4, I4>(values, masks, count, out);
}

#if defined(__x86_64__) || defined(__i386__)
[[gnu::target("avx2")]] void bc4BlocksAvx2(const float* values, const unsigned* masks,
                                           std::size_t count, std::uint8_t* out)
{
    bc4BlocksOf<F8, I8>(values, masks, count, out);
}
#endif

// BC5 rows of blocks, on the widest vectors this processor has (the bytes are the same on all).
template <class Rows>
void bc5Rows(const Rows& level, int byBegin, int byEnd, std::uint8_t* out)
{
#if defined(__x86_64__) || defined(__i386__)
    if (haveAvx2()) {
        bc5RowsAvx2(level, byBegin, byEnd, out);
        return;
    }
#endif
    bc5RowsGeneric(level, byBegin, byEnd, out);
}

// Texel rows [yBegin, yEnd) of a level (yBegin a multiple of 4; the view holds them) into the
// level's bytes `out`: their rows of blocks, or rows of texels for Rgba8.
template <class Rows>
void encodeRows(const Rows& level, int yBegin, int yEnd, DdsEncoding encoding, std::uint8_t* out)
{
    const int w = level.width, h = level.height;
    if (encoding == DdsEncoding::Rgba8) {
        for (int y = yBegin; y < yEnd; ++y) {
            std::uint8_t* p = out + 4 * static_cast<std::size_t>(y) * w;
            for (int x = 0; x < w; ++x, p += 4) {
                float c[3];
                level.texel(x, y, c);
                p[0] = channelByte(c[0]);
                p[1] = channelByte(c[1]);
                p[2] = channelByte(c[2]);
                p[3] = 255;
            }
        }
        return;
    }
    const int bw = (w + 3) / 4;
    const int bytes = blockBytes(encoding);
    if (encoding == DdsEncoding::Bc5) {
        bc5Rows(level, yBegin / 4, (yEnd + 3) / 4, out);
        return;
    }
    for (int by = yBegin / 4; by < (yEnd + 3) / 4; ++by) {
        std::uint8_t* block = out + static_cast<std::size_t>(by) * bw * bytes;
        for (int bx = 0; bx < bw; ++bx, block += bytes) {
            alignas(16) float x[16];
            alignas(16) float y[16];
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
    }
}

std::size_t levelBytes(int w, int h, DdsEncoding encoding)
{
    if (encoding == DdsEncoding::Rgba8)
        return 4 * static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
    return static_cast<std::size_t>((w + 3) / 4) * static_cast<std::size_t>((h + 3) / 4) *
           static_cast<std::size_t>(blockBytes(encoding));
}

// Levels are made in bands of kBandRows rows (four rows of blocks): a band is encoded, and the
// rows of the level below that it covers (kBandRows / 2 of them) are computed from it, in one
// pass while its rows are in the cache. A new texel's taps reach at most one row past its band
// (a level of odd height), which the band reads too.
constexpr int kBandRows = 16;

int bandCount(int height)
{
    return (height + kBandRows - 1) / kBandRows;
}

// The source rows band `band` reads: its own and, when the level below is wanted, the one that
// an odd height's taps reach.
int bandEnd(int band, int height, bool next)
{
    return std::min(height, (band + 1) * kBandRows + (next && height % 2 == 1 ? 1 : 0));
}

// One band of a level: its blocks into `out`, and the rows of `below` it covers (when given).
template <class Rows>
void bandOfLevel(const Rows& rows, int band, DdsEncoding encoding, std::uint8_t* out,
                 const std::vector<Taps>& columns, const LevelRowsOut* below)
{
    const int y0 = band * kBandRows;
    encodeRows(rows, y0, std::min(rows.height, y0 + kBandRows), encoding, out);
    if (below != nullptr)
        downsampleRows(rows, columns, std::min(below->height, y0 / 2),
                       std::min(below->height, (y0 + kBandRows) / 2), *below);
}

// How many levels below level 0 a group of bands carries down itself before the level below
// them is kept whole: up to kMaxCarried, so that a group is up to 64 rows of level 0, 32 of level
// 1 and 16 of level 2 (a band), with level 3 kept whole (3 MB of floats for a 4096 x 4096 map,
// where a whole level 1 would take 48 MB). A group's rows of level i + 1 are exactly half of its
// rows of level i only while level i's height is even, so `carried` levels need a height that
// 2^(carried + 1) divides, and a level below them to hand the rows to.
constexpr int kMaxCarried = 2;

int carriedLevels(int height, int levels)
{
    int carried = 0;
    while (carried < kMaxCarried && carried + 2 < levels && height % (4 << carried) == 0)
        ++carried;
    return carried;
}

struct Size2 {
    int w, h;
};

// The buffers of a group of bands, a set for each thread at work: the 16-bit rows of one band of
// level 0 (and the row below it), and the group's rows of levels 1 .. carried. A group takes a
// set and gives it back, so that their pages are touched once per thread, not once per group.
class GroupScratchPool {
public:
    struct Scratch {
        std::unique_ptr<std::uint16_t[]> rgbStore;
        std::vector<std::unique_ptr<float[]>> levels;  // levels 1 .. carried
        std::uint16_t* rgb = nullptr;
        float* level(int i) const { return levels[static_cast<std::size_t>(i - 1)].get(); }
    };

    // For up to `threads` groups at a time.
    GroupScratchPool(int width, const std::vector<Size2>& sizes, int carried, unsigned threads)
        : width_(width), sizes_(sizes), carried_(carried)
    {
        free_.reserve(threads);
    }

    class Lease {
    public:
        explicit Lease(GroupScratchPool& pool) : pool_(pool), scratch_(pool.take()) {}
        ~Lease() { pool_.give(std::move(scratch_)); }
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        Scratch* operator->() const { return scratch_.get(); }

    private:
        GroupScratchPool& pool_;
        std::unique_ptr<Scratch> scratch_;
    };

private:
    std::unique_ptr<Scratch> take()
    {
        {
            const std::lock_guard<std::mutex> hold(lock_);
            if (!free_.empty()) {
                std::unique_ptr<Scratch> s = std::move(free_.back());
                free_.pop_back();
                return s;
            }
        }
        // Left uninitialised: every row is written before it is read.
        auto s = std::make_unique<Scratch>();
        s->rgbStore.reset(
            new std::uint16_t[3 * static_cast<std::size_t>(width_) * (kBandRows + 1)]);
        s->rgb = s->rgbStore.get();
        const int groupRows = kBandRows << carried_;
        for (int i = 1; i <= carried_; ++i) {
            const Size2 size = sizes_[static_cast<std::size_t>(i)];
            const int rows = std::min(size.h, groupRows >> i);
            s->levels.emplace_back(new float[3 * static_cast<std::size_t>(size.w) * rows]);
        }
        return s;
    }
    void give(std::unique_ptr<Scratch> s) noexcept
    {
        const std::lock_guard<std::mutex> hold(lock_);
        free_.push_back(std::move(s));  // reserved: never allocates
    }

    int width_;
    const std::vector<Size2>& sizes_;
    int carried_;
    std::mutex lock_;
    std::vector<std::unique_ptr<Scratch>> free_;
};

NormalLevel emptyLevelBelow(int width, int height)
{
    NormalLevel below;
    below.width = std::max(1, width / 2);
    below.height = std::max(1, height / 2);
    below.xyz.resize(3 * static_cast<std::size_t>(below.width) * below.height);
    return below;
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

void encodeBc4Blocks(const float* values, const unsigned* masks, std::size_t count,
                     std::uint8_t* out)
{
#if defined(__x86_64__) || defined(__i386__)
    if (haveAvx2()) {
        bc4BlocksAvx2(values, masks, count, out);
        return;
    }
#endif
    bc4BlocksGeneric(values, masks, count, out);
}

void encodeBc4Block(const float values[16], unsigned mask, std::uint8_t out[8])
{
    F4 lanes[16];
    for (int k = 0; k < 16; ++k)
        lanes[k] = splat<F4>(values[k]);
    const unsigned masks[4] = {mask, mask, mask, mask};
    std::uint8_t* const outs[4] = {out, nullptr, nullptr, nullptr};
    encodeBc4Lanes<F4, I4>(lanes, masks, outs);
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
    NormalLevel below = emptyLevelBelow(level.width, level.height);
    downsampleRows(FloatRows(level), columnTaps(level.width), 0, below.height,
                   wholeLevelOut(below));
    return below;
}

namespace {

// The file of the normal map of a w x h field whose level-0 rows come from makeRows(y0, y1):
// an object whose next(std::uint16_t*) writes rows y0, y0 + 1, ... of the 16-bit map in turn.
template <class MakeRows>
ByteBlocks encodeDds(int w, int h, Edges edges, const DdsOptions& dds, unsigned threads,
                     DdsRowsArriving* arriving, const MakeRows& makeRows)
{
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

    ByteBlocks out;
    out.reserve(static_cast<std::size_t>(levels) + 1);
    out.push_back(header(w, h, levels, pitchOrSize, dds));

    // Level 0 and the `carried` levels below it, a group of bands at a time: each band's rows
    // of the normal map are computed into a buffer of the group's (never the whole map),
    // encoded and reduced to level 1's rows, which the group keeps, encodes and reduces in turn,
    // down to the rows of level carried + 1, which is kept whole for the levels below it.
    const int carried = carriedLevels(h, levels);
    const int groupRows = kBandRows << carried;  // of level 0
    std::vector<Size2> sizes{{w, h}};
    for (int i = 1; i < levels; ++i)
        sizes.push_back({std::max(1, sizes.back().w / 2), std::max(1, sizes.back().h / 2)});
    std::vector<std::vector<Taps>> columns;
    for (int i = 0; i <= carried && i + 1 < levels; ++i)
        columns.push_back(columnTaps(sizes[static_cast<std::size_t>(i)].w));
    std::vector<std::uint8_t*> bytes;
    for (int i = 0; i <= carried; ++i) {
        const Size2 s = sizes[static_cast<std::size_t>(i)];
        out.emplace_back(levelBytes(s.w, s.h, dds.encoding));
        bytes.push_back(out.back().data());
    }
    NormalLevel below;
    if (levels > carried + 1)
        below = emptyLevelBelow(sizes[static_cast<std::size_t>(carried)].w,
                                sizes[static_cast<std::size_t>(carried)].h);
    {
        GroupScratchPool pool(w, sizes, carried, threads);
        const int groups = (h + groupRows - 1) / groupRows;
        const bool wrap = edges == Edges::Wrap;
        forEachItem(groups, threads, [&](int item) {
            const int group = arriving != nullptr && wrap ? (item + 1) % groups : item;
            const GroupScratchPool::Lease scratch(pool);
            // Level i's rows [first(i), end(i)) are the group's; the levels 1 .. carried keep
            // theirs in the scratch, the level below them goes to `below`.
            const auto first = [&](int i) { return group * (groupRows >> i); };
            const auto end = [&](int i) {
                return std::min(sizes[static_cast<std::size_t>(i)].h,
                                (group + 1) * (groupRows >> i));
            };
            const auto rowsOut = [&](int i) -> LevelRowsOut {
                if (i == carried + 1)
                    return wholeLevelOut(below);
                const Size2 s = sizes[static_cast<std::size_t>(i)];
                return {scratch->level(i), s.w, s.h, first(i)};
            };
            const bool next = levels > 1;
            const LevelRowsOut level1 = next ? rowsOut(1) : LevelRowsOut{};
            // The rows the group's normal map reads: its own, the one above and the one below.
            const int y1 = std::min(h, end(0) + (next && h % 2 == 1 ? 1 : 0));
            struct Reading {
                DdsRowsArriving* arriving;
                Reading(DdsRowsArriving* a, int rows) : arriving(a)
                {
                    if (arriving != nullptr)
                        arriving->begin(rows);
                }
                ~Reading()
                {
                    if (arriving != nullptr)
                        arriving->end();
                }
                Reading(const Reading&) = delete;
                Reading& operator=(const Reading&) = delete;
            } reading(arriving, group == 0 && wrap ? h : std::min(h, y1 + 1));
            auto rows = makeRows(first(0), y1);
            for (int band = first(0) / kBandRows; band * kBandRows < end(0); ++band) {
                const int b0 = band * kBandRows, b1 = bandEnd(band, h, next);
                // Every row is written before it is read.
                for (int y = b0; y < b1; ++y)
                    rows.next(scratch->rgb + 3 * static_cast<std::size_t>(w) * (y - b0));
                bandOfLevel(Map16Rows{scratch->rgb, w, h, b0}, band, dds.encoding, bytes[0],
                            next ? columns[0] : std::vector<Taps>{}, next ? &level1 : nullptr);
                // (A band of a level of odd height also reads the next band's first row:
                // such a level's groups are single bands.)
            }
            for (int i = 1; i <= carried; ++i) {
                const Size2 s = sizes[static_cast<std::size_t>(i)];
                const LevelRowsOut below_i = rowsOut(i + 1);
                const FloatRows level(scratch->level(i), s.w, s.h, first(i));
                for (int band = first(i) / kBandRows; band * kBandRows < end(i); ++band)
                    bandOfLevel(level, band, dds.encoding, bytes[static_cast<std::size_t>(i)],
                                columns[static_cast<std::size_t>(i)], &below_i);
            }
        });
    }
    // The levels below, band by band from the level above kept whole.
    for (int i = carried + 1; i < levels; ++i) {
        NormalLevel level = std::move(below);
        const bool more = i + 1 < levels;
        if (more)
            below = emptyLevelBelow(level.width, level.height);
        const LevelRowsOut belowOut = more ? wholeLevelOut(below) : LevelRowsOut{};
        out.emplace_back(levelBytes(level.width, level.height, dds.encoding));
        std::uint8_t* levelOut = out.back().data();
        const std::vector<Taps> levelColumns = columnTaps(level.width);
        const FloatRows rows(level);
        forEachItem(bandCount(level.height), level.width * level.height >= 4096 ? threads : 1u,
                    [&](int band) {
                        bandOfLevel(rows, band, dds.encoding, levelOut, levelColumns,
                                    more ? &belowOut : nullptr);
                    });
    }
    return out;
}

}  // namespace

ByteBlocks encodeNormalMapDds(const HeightField& field, const NormalMapOptions& options,
                              const DdsOptions& dds, unsigned threads, DdsRowsArriving* arriving)
{
    return encodeDds(field.width, field.height, options.edges, dds, threads, arriving,
                     [&](int y0, int y1) { return NormalMapRows(field, options, 16, y0, y1); });
}

ByteBlocks encodeTerrainMapDds(const TerrainField& field, const TerrainOptions& options,
                               const DdsOptions& dds, unsigned threads)
{
    return encodeDds(field.width, field.height, options.filter.edges, dds, threads, nullptr,
                     [&](int y0, int y1) { return TerrainRows(field, options, 16, y0, y1); });
}

}  // namespace orvane
