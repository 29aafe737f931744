// The fast step over whole rows. This file alone is built with -fno-trapping-math, which lets
// the compiler turn the step's selects into vector blends; floating-point exceptions are masked
// and nothing reads their flags, and no value changes (the tests compare every path with the
// long double reference, which is built without it).
#include "normalmap_internal.h"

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

}  // namespace

namespace detail {

__attribute__((target_clones("avx2", "default"))) void fastRow8(const float* up, const float* mid,
                                                                const float* down, int width,
                                                                const FastStep<float>& k,
                                                                std::uint32_t* dst,
                                                                std::uint8_t* unsure)
{
    fastRowBody(up, mid, down, width, k, unsure,
                [dst](int x, std::int32_t r, std::int32_t g, std::int32_t b) {
                    dst[x] = packRgb(static_cast<unsigned>(r), static_cast<unsigned>(g),
                                     static_cast<unsigned>(b));
                });
}

__attribute__((target_clones("avx2", "default"))) void fastRow16(
    const double* up, const double* mid, const double* down, int width, const FastStep<double>& k,
    std::uint16_t* dst, std::uint8_t* unsure)
{
    fastRowBody(up, mid, down, width, k, unsure,
                [dst](int x, std::int32_t r, std::int32_t g, std::int32_t b) {
                    dst[3 * x] = static_cast<std::uint16_t>(r);
                    dst[3 * x + 1] = static_cast<std::uint16_t>(g);
                    dst[3 * x + 2] = static_cast<std::uint16_t>(b);
                });
}

}  // namespace detail
}  // namespace orvane
