// The fast step over whole rows. This file alone is built with -fno-trapping-math, which lets
// the compiler turn the step's selects into vector blends; floating-point exceptions are masked
// and nothing reads their flags, and no value changes (the tests compare every path with the
// long double reference, which is built without it).
#include "normalmap_internal.h"

#include <algorithm>
#include <atomic>
#include <cstdint>

namespace orvane {

namespace {

// w * v for a constant integer weight w (1: v itself).
template <int W, class Real>
[[gnu::always_inline]] inline Real times(Real v)
{
    if constexpr (W == 1)
        return v;
    else
        return static_cast<Real>(W) * v;
}

// The smoothing sum of the kernel K across 2r + 1 levels, at(o) the level at offset o; the terms
// of weight 0 left out. All the values are integers below 2^24: exact in float, in any order.
template <Kernel K, class Real, class At>
[[gnu::always_inline]] inline Real smoothed(At at)
{
    constexpr detail::KernelWeights k = detail::kernelWeights(K);
    if constexpr (k.radius == 1) {
        if constexpr (k.smoothAt(1) == 0)
            return times<k.smoothAt(0)>(at(0));
        else
            return times<k.smoothAt(-1)>(at(-1)) + times<k.smoothAt(0)>(at(0)) +
                   times<k.smoothAt(1)>(at(1));
    } else {
        return times<k.smoothAt(-2)>(at(-2)) + times<k.smoothAt(-1)>(at(-1)) +
               times<k.smoothAt(0)>(at(0)) + times<k.smoothAt(1)>(at(1)) +
               times<k.smoothAt(2)>(at(2));
    }
}

// The kernel's 2r + 1 padded rows (rows[0] the top one), each held in a variable of its own:
// through an array of pointers the compiler no longer sees that the loops' loads are plain
// strided reads, and leaves the row loops unvectorised.
template <int R, class Real>
struct RowPointers {
    const Real* p0;
    const Real* p1;
    const Real* p2;
    const Real* p3 = nullptr;
    const Real* p4 = nullptr;

    explicit RowPointers(const Real* const* rows) : p0(rows[0]), p1(rows[1]), p2(rows[2])
    {
        if constexpr (R == 2) {
            p3 = rows[3];
            p4 = rows[4];
        }
    }

    [[gnu::always_inline]] const Real* operator[](int j) const
    {
        switch (j) {
            case 0:
                return p0;
            case 1:
                return p1;
            case 2:
                return p2;
            case 3:
                return p3;
            default:
                return p4;
        }
    }
};

// The exact integer sums H = D gh and V = D gv of the kernel K at column x, from its 2r + 1
// padded rows: each the slope's differences of smoothed columns (rows).
template <Kernel K, class Real, class Rows>
[[gnu::always_inline]] inline void integerSums(const Rows& rows, int x, Real& h, Real& v)
{
    constexpr detail::KernelWeights k = detail::kernelWeights(K);
    constexpr int r = k.radius;
    const int c = x + r;  // the pixel's index in a padded row
    // Inlined always: a call left in the row loop keeps it from being vectorised.
    auto column = [&](int i) __attribute__((always_inline))
    {
        return smoothed<K, Real>([&](int j)
                                     __attribute__((always_inline)) { return rows[r + j][c + i]; });
    };
    auto row = [&](int j) __attribute__((always_inline))
    {
        return smoothed<K, Real>([&](int i)
                                     __attribute__((always_inline)) { return rows[r + j][c + i]; });
    };
    // Upper minus lower, right minus left; slope[-o] = -slope[o].
    v = times<k.slopeAt(1)>(row(-1) - row(1));
    h = times<k.slopeAt(1)>(column(1) - column(-1));
    if constexpr (r == 2) {
        v = v + times<k.slopeAt(2)>(row(-2) - row(2));
        h = h + times<k.slopeAt(2)>(column(2) - column(-2));
    }
}

// Whether every level the 3 x 3 kernel K reads around column x equals `level`.
template <Kernel K, class Real, class Rows>
[[gnu::always_inline]] inline bool allLevelsAre(Real level, const Rows& rows, int x)
{
    constexpr detail::KernelWeights k = detail::kernelWeights(K);
    const Real* up = rows[0] + x;
    const Real* mid = rows[1] + x;
    const Real* down = rows[2] + x;
    if constexpr (k.smoothAt(1) == 0)  // the four beside the pixel
        return (level == up[1]) & (level == mid[0]) & (level == mid[2]) & (level == down[1]);
    else
        return (level == up[0]) & (level == up[1]) & (level == up[2]) & (level == mid[0]) &
               (level == mid[2]) & (level == down[0]) & (level == down[1]) & (level == down[2]);
}

// One row from the kernel's 2r + 1 padded rows of levels (index i + r is column i): colours into
// the output, kOpen into unsure[x] where the bound cannot decide (kOpenFlat when, moreover, all
// the levels the kernel reads around it are equal, which the 3 x 3 kernels look for here).
template <Kernel K, class Real, class Store>
[[gnu::always_inline]] inline void fastRowBody(const Real* const* rowsIn, int width,
                                               const detail::FastStep<Real>& k,
                                               std::uint8_t* unsure, Store store)
{
    constexpr int r = detail::kernelWeights(K).radius;
    // Copies the stores into unsure (a byte array, which may alias anything) cannot change.
    const detail::FastStep<Real> step = k;
    const RowPointers<r, Real> rows(rowsIn);
    for (int x = 0; x < width; ++x) {
        Real h;
        Real v;
        integerSums<K>(rows, x, h, v);
        std::int32_t cr = 0;
        std::int32_t cg = 0;
        std::int32_t cb = 0;
        const bool open = detail::fastChannels(h, v, step, cr, cg, cb);
        store(x, cr, cg, cb);
        if constexpr (r == 1) {
            const bool isFlat = allLevelsAre<K>(rows[1][x], rows, x);
            unsure[x] =
                static_cast<std::uint8_t>(open ? (isFlat ? detail::kOpenFlat : detail::kOpen) : 0);
        } else {
            unsure[x] = static_cast<std::uint8_t>(open ? detail::kOpen : 0);
        }
    }
}

// One row of a terrain field (normalmap_internal.h says why each pixel it decides is exact).
template <Kernel K, class Real, class Store>
[[gnu::always_inline]] inline void terrainRowBody(const double* const* rowsIn, int width,
                                                  const detail::TerrainStep<Real>& kIn,
                                                  std::uint8_t* unsure, Store store)
{
    constexpr int r = detail::kernelWeights(K).radius;
    const detail::TerrainStep<Real> k = kIn;
    const RowPointers<r, double> rows(rowsIn);
    for (int x = 0; x < width; ++x) {
        double h;
        double v;
        integerSums<K>(rows, x, h, v);
        const double centre = rows[r][x + r];
        const double xd = h * k.ax;
        const double yd = v * k.ay;
        const double mx = std::fabs(xd);
        const double my = std::fabs(yd);
        // False for NaN.
        const bool goodX = (mx >= 0x1p-56) & (mx <= 0x1p42) & (std::fabs(h) >= k.least);
        const bool goodY = (my >= 0x1p-56) & (my <= 0x1p42) & (std::fabs(v) >= k.least);
        const bool zeroX = (h == 0) & k.zeroExact;
        const bool zeroY = (v == 0) & k.zeroExact;
        const auto xs = static_cast<Real>(goodX ? xd : 0.0);
        const auto ys = static_cast<Real>(goodY ? yd : 0.0);
        const detail::FastValues<Real> t = detail::fastValuesOf(xs, ys, k.step);
        std::int32_t fx = 0;
        std::int32_t fy = 0;
        std::int32_t fz = 0;
        const bool openX = detail::floorIsOpen(t.tx, k.step.relXY, k.step.abs, fx);
        const bool openY = detail::floorIsOpen(t.ty, k.step.relXY, k.step.abs, fy);
        const bool openZ = detail::floorIsOpen(t.tz, k.step.relZ, k.step.abs, fz);
        const bool open = (centre != centre) | !(goodX | zeroX) | !(goodY | zeroY) |
                          (openX & !zeroX) | (openY & !zeroY) |
                          (openZ & k.step.blueCounts & !(zeroX & zeroY));
        store(x, k.step.cInt + fx, k.step.cInt + fy, (t.zFrom + fz) & k.step.blueMask);
        unsure[x] = static_cast<std::uint8_t>(open ? detail::kOpen : 0);
    }
}

struct Store8 {
    std::uint32_t* dst;
    void operator()(int x, std::int32_t r, std::int32_t g, std::int32_t b) const
    {
        dst[x] =
            packRgb(static_cast<unsigned>(r), static_cast<unsigned>(g), static_cast<unsigned>(b));
    }
};

struct Store16 {
    std::uint16_t* dst;
    void operator()(int x, std::int32_t r, std::int32_t g, std::int32_t b) const
    {
        dst[3 * x] = static_cast<std::uint16_t>(r);
        dst[3 * x + 1] = static_cast<std::uint16_t>(g);
        dst[3 * x + 2] = static_cast<std::uint16_t>(b);
    }
};

// The row loops compiled for each instruction set. The results are the same bits on all of them
// (IEEE operations, nothing contracted); the tests run each one this processor has.
#define ORVANE_ROWS(suffix, attribute)                                                            \
    attribute void levels##suffix(const std::uint32_t* words, int n, float* out)                  \
    {                                                                                             \
        for (int i = 0; i < n; ++i)                                                               \
            out[i] = static_cast<float>(redOf(words[i]));                                         \
    }                                                                                             \
    template <class Real>                                                                         \
    attribute void levels##suffix(const std::uint16_t* samples, int n, Real* out)                 \
    {                                                                                             \
        for (int i = 0; i < n; ++i)                                                               \
            out[i] = static_cast<Real>(samples[i]);                                               \
    }                                                                                             \
    template <Kernel K>                                                                           \
    attribute void fastRow8##suffix(const float* const* rows, int width,                          \
                                    const detail::FastStep<float>& k, std::uint32_t* dst,         \
                                    std::uint8_t* unsure)                                         \
    {                                                                                             \
        fastRowBody<K>(rows, width, k, unsure, Store8{dst});                                      \
    }                                                                                             \
    template <Kernel K>                                                                           \
    attribute void terrainRow8##suffix(const double* const* rows, int width,                      \
                                       const detail::TerrainStep<float>& k, std::uint32_t* dst,   \
                                       std::uint8_t* unsure)                                      \
    {                                                                                             \
        terrainRowBody<K>(rows, width, k, unsure, Store8{dst});                                   \
    }                                                                                             \
    template <Kernel K>                                                                           \
    attribute void terrainRow16##suffix(const double* const* rows, int width,                     \
                                        const detail::TerrainStep<double>& k, std::uint16_t* dst, \
                                        std::uint8_t* unsure)                                     \
    {                                                                                             \
        terrainRowBody<K>(rows, width, k, unsure, Store16{dst});                                  \
    }                                                                                             \
    template <Kernel K>                                                                           \
    attribute void fastRow16##suffix(const double* const* rows, int width,                        \
                                     const detail::FastStep<double>& k, std::uint16_t* dst,       \
                                     std::uint8_t* unsure)                                        \
    {                                                                                             \
        fastRowBody<K>(rows, width, k, unsure, Store16{dst});                                     \
    }

ORVANE_ROWS(Generic, )
ORVANE_ROWS(Avx2, [[gnu::target("avx2")]])
ORVANE_ROWS(Avx512, [[gnu::target("arch=x86-64-v4")]])
#undef ORVANE_ROWS

using detail::RowCode;

RowCode bestOfThisProcessor()
{
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl") &&
        __builtin_cpu_supports("avx2"))
        return RowCode::Avx512;
    if (__builtin_cpu_supports("avx2"))
        return RowCode::Avx2;
    return RowCode::Generic;
}

// The highest code the tests allow (constant-initialised, so usable from any static
// initialiser).
std::atomic<RowCode> ceiling{RowCode::Avx512};

RowCode chosen()
{
    return std::min(ceiling.load(std::memory_order_relaxed), detail::bestRowCode());
}

}  // namespace

namespace detail {

RowCode bestRowCode()
{
    static const RowCode best = bestOfThisProcessor();
    return best;
}

void useRowCode(RowCode code)
{
    ceiling = code;
}

template <class Source, class Real>
void levelsDispatch(const Source* src, int n, Real* out)
{
    switch (chosen()) {
        case RowCode::Avx512:
            return levelsAvx512(src, n, out);
        case RowCode::Avx2:
            return levelsAvx2(src, n, out);
        case RowCode::Generic:
            break;
    }
    levelsGeneric(src, n, out);
}

void levelsOf(const std::uint32_t* words, int n, float* out)
{
    levelsDispatch(words, n, out);
}

void levelsOf(const std::uint16_t* samples, int n, float* out)
{
    levelsDispatch(samples, n, out);
}

void levelsOf(const std::uint16_t* samples, int n, double* out)
{
    levelsDispatch(samples, n, out);
}

template <Kernel K>
void fastRow8Of(const float* const* rows, int width, const FastStep<float>& k, std::uint32_t* dst,
                std::uint8_t* unsure)
{
    switch (chosen()) {
        case RowCode::Avx512:
            return fastRow8Avx512<K>(rows, width, k, dst, unsure);
        case RowCode::Avx2:
            return fastRow8Avx2<K>(rows, width, k, dst, unsure);
        case RowCode::Generic:
            break;
    }
    fastRow8Generic<K>(rows, width, k, dst, unsure);
}

template <Kernel K>
void fastRow16Of(const double* const* rows, int width, const FastStep<double>& k,
                 std::uint16_t* dst, std::uint8_t* unsure)
{
    switch (chosen()) {
        case RowCode::Avx512:
            return fastRow16Avx512<K>(rows, width, k, dst, unsure);
        case RowCode::Avx2:
            return fastRow16Avx2<K>(rows, width, k, dst, unsure);
        case RowCode::Generic:
            break;
    }
    fastRow16Generic<K>(rows, width, k, dst, unsure);
}

void fastRow8(const float* const* rows, int width, const FastStep<float>& k, std::uint32_t* dst,
              std::uint8_t* unsure)
{
    switch (k.kernel) {
        case Kernel::Sobel:
            return fastRow8Of<Kernel::Sobel>(rows, width, k, dst, unsure);
        case Kernel::Scharr:
            return fastRow8Of<Kernel::Scharr>(rows, width, k, dst, unsure);
        case Kernel::Prewitt:
            return fastRow8Of<Kernel::Prewitt>(rows, width, k, dst, unsure);
        case Kernel::Central:
            return fastRow8Of<Kernel::Central>(rows, width, k, dst, unsure);
        case Kernel::Sobel5:
            return fastRow8Of<Kernel::Sobel5>(rows, width, k, dst, unsure);
    }
}

void fastRow16(const double* const* rows, int width, const FastStep<double>& k, std::uint16_t* dst,
               std::uint8_t* unsure)
{
    switch (k.kernel) {
        case Kernel::Sobel:
            return fastRow16Of<Kernel::Sobel>(rows, width, k, dst, unsure);
        case Kernel::Scharr:
            return fastRow16Of<Kernel::Scharr>(rows, width, k, dst, unsure);
        case Kernel::Prewitt:
            return fastRow16Of<Kernel::Prewitt>(rows, width, k, dst, unsure);
        case Kernel::Central:
            return fastRow16Of<Kernel::Central>(rows, width, k, dst, unsure);
        case Kernel::Sobel5:
            return fastRow16Of<Kernel::Sobel5>(rows, width, k, dst, unsure);
    }
}

// The terrain rows on the best code allowed, for the kernel K.
#define ORVANE_TERRAIN_ROW(name, Real, Word)                                                   \
    template <Kernel K>                                                                        \
    void name##Of(const double* const* rows, int width, const TerrainStep<Real>& k, Word* dst, \
                  std::uint8_t* unsure)                                                        \
    {                                                                                          \
        switch (chosen()) {                                                                    \
            case RowCode::Avx512:                                                              \
                return name##Avx512<K>(rows, width, k, dst, unsure);                           \
            case RowCode::Avx2:                                                                \
                return name##Avx2<K>(rows, width, k, dst, unsure);                             \
            case RowCode::Generic:                                                             \
                break;                                                                         \
        }                                                                                      \
        name##Generic<K>(rows, width, k, dst, unsure);                                         \
    }                                                                                          \
    void name(const double* const* rows, int width, const TerrainStep<Real>& k, Word* dst,     \
              std::uint8_t* unsure)                                                            \
    {                                                                                          \
        switch (k.step.kernel) {                                                               \
            case Kernel::Sobel:                                                                \
                return name##Of<Kernel::Sobel>(rows, width, k, dst, unsure);                   \
            case Kernel::Scharr:                                                               \
                return name##Of<Kernel::Scharr>(rows, width, k, dst, unsure);                  \
            case Kernel::Prewitt:                                                              \
                return name##Of<Kernel::Prewitt>(rows, width, k, dst, unsure);                 \
            case Kernel::Central:                                                              \
                return name##Of<Kernel::Central>(rows, width, k, dst, unsure);                 \
            case Kernel::Sobel5:                                                               \
                return name##Of<Kernel::Sobel5>(rows, width, k, dst, unsure);                  \
        }                                                                                      \
    }

ORVANE_TERRAIN_ROW(terrainRow8, float, std::uint32_t)
ORVANE_TERRAIN_ROW(terrainRow16, double, std::uint16_t)
#undef ORVANE_TERRAIN_ROW

}  // namespace detail
}  // namespace orvane
