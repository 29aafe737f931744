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

// One row from three padded rows of levels (index i + 1 is column i): colours into the
// output, 1 into unsure[x] where the bound cannot decide (kOpenFlat when, moreover, all eight
// levels around it are equal).
template <class Real, class Store>
[[gnu::always_inline]] inline void fastRowBody(const Real* up, const Real* mid, const Real* down,
                                               int width, const detail::FastStep<Real>& k,
                                               std::uint8_t* unsure, Store store)
{
    // A copy the stores into unsure (a byte array, which may alias anything) cannot change.
    const detail::FastStep<Real> step = k;
    for (int x = 0; x < width; ++x) {
        const int l = x;
        const int m = x + 1;
        const int r = x + 2;
        const Real v = (up[l] + 2 * up[m] + up[r]) - (down[l] + 2 * down[m] + down[r]);
        const Real h = (up[r] + 2 * mid[r] + down[r]) - (up[l] + 2 * mid[l] + down[l]);
        const Real level = up[l];
        const bool isFlat = (level == up[m]) & (level == up[r]) & (level == mid[l]) &
                            (level == mid[r]) & (level == down[l]) & (level == down[m]) &
                            (level == down[r]);
        std::int32_t cr = 0;
        std::int32_t cg = 0;
        std::int32_t cb = 0;
        const bool open = detail::fastChannels(h, v, step, cr, cg, cb);
        store(x, cr, cg, cb);
        unsure[x] =
            static_cast<std::uint8_t>(open ? (isFlat ? detail::kOpenFlat : detail::kOpen) : 0);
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
#define ORVANE_ROWS(suffix, attribute)                                                        \
    attribute void levels##suffix(const std::uint32_t* words, int n, float* out)              \
    {                                                                                         \
        for (int i = 0; i < n; ++i)                                                           \
            out[i] = static_cast<float>(redOf(words[i]));                                     \
    }                                                                                         \
    template <class Real>                                                                     \
    attribute void levels##suffix(const std::uint16_t* samples, int n, Real* out)             \
    {                                                                                         \
        for (int i = 0; i < n; ++i)                                                           \
            out[i] = static_cast<Real>(samples[i]);                                           \
    }                                                                                         \
    attribute void fastRow8##suffix(const float* up, const float* mid, const float* down,     \
                                    int width, const detail::FastStep<float>& k,              \
                                    std::uint32_t* dst, std::uint8_t* unsure)                 \
    {                                                                                         \
        fastRowBody(up, mid, down, width, k, unsure, Store8{dst});                            \
    }                                                                                         \
    attribute void fastRow16##suffix(const double* up, const double* mid, const double* down, \
                                     int width, const detail::FastStep<double>& k,            \
                                     std::uint16_t* dst, std::uint8_t* unsure)                \
    {                                                                                         \
        fastRowBody(up, mid, down, width, k, unsure, Store16{dst});                           \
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

void fastRow8(const float* up, const float* mid, const float* down, int width,
              const FastStep<float>& k, std::uint32_t* dst, std::uint8_t* unsure)
{
    switch (chosen()) {
        case RowCode::Avx512:
            return fastRow8Avx512(up, mid, down, width, k, dst, unsure);
        case RowCode::Avx2:
            return fastRow8Avx2(up, mid, down, width, k, dst, unsure);
        case RowCode::Generic:
            break;
    }
    fastRow8Generic(up, mid, down, width, k, dst, unsure);
}

void fastRow16(const double* up, const double* mid, const double* down, int width,
               const FastStep<double>& k, std::uint16_t* dst, std::uint8_t* unsure)
{
    switch (chosen()) {
        case RowCode::Avx512:
            return fastRow16Avx512(up, mid, down, width, k, dst, unsure);
        case RowCode::Avx2:
            return fastRow16Avx2(up, mid, down, width, k, dst, unsure);
        case RowCode::Generic:
            break;
    }
    fastRow16Generic(up, mid, down, width, k, dst, unsure);
}

}  // namespace detail
}  // namespace orvane
