// The weights of each derivative kernel (heightfield.h defines the sums they give): the one place
// that says what each kernel is. The long double sums, the fast path's integer sums and the
// error bounds of normalmap_internal.h all read this table.
#pragma once

#include "heightfield.h"

#include <array>
#include <cstdlib>

namespace orvane::detail {

struct KernelWeights {
    int radius;  // 1 or 2
    // Over the offsets -2 .. 2 (index 2 + offset); zero beyond the radius. smooth is symmetric,
    // slope antisymmetric.
    std::array<int, 5> smooth;
    std::array<int, 5> slope;
    // The normalisation: the sums are scaled by strength * numerator / denominator.
    int numerator;
    int denominator;

    constexpr int smoothAt(int offset) const
    {
        return smooth[static_cast<std::size_t>(2 + offset)];
    }
    constexpr int slopeAt(int offset) const { return slope[static_cast<std::size_t>(2 + offset)]; }

    // The largest |D gh| (or |D gv|) an integer field of top level D can give, over D: the sum
    // of the positive weights.
    constexpr int sumBound() const
    {
        int smoothSum = 0;
        int positive = 0;
        for (int i = 0; i < 5; ++i) {
            smoothSum += smooth[static_cast<std::size_t>(i)];
            positive +=
                slope[static_cast<std::size_t>(i)] > 0 ? slope[static_cast<std::size_t>(i)] : 0;
        }
        return smoothSum * positive;
    }
};

inline constexpr KernelWeights kernelWeights(Kernel kernel)
{
    switch (kernel) {
        case Kernel::Sobel:
            break;
        case Kernel::Scharr:
            return {1, {0, 3, 10, 3, 0}, {0, -1, 0, 1, 0}, 1, 4};
        case Kernel::Prewitt:
            return {1, {0, 1, 1, 1, 0}, {0, -1, 0, 1, 0}, 4, 3};
        case Kernel::Central:
            return {1, {0, 0, 1, 0, 0}, {0, -1, 0, 1, 0}, 4, 1};
        case Kernel::Sobel5:
            return {2, {1, 4, 6, 4, 1}, {-1, -2, 0, 2, 1}, 1, 16};
    }
    return {1, {0, 1, 2, 1, 0}, {0, -1, 0, 1, 0}, 1, 1};
}

inline constexpr Kernel kEveryKernel[] = {Kernel::Sobel, Kernel::Scharr, Kernel::Prewitt,
                                          Kernel::Central, Kernel::Sobel5};

// The shapes the sums are written for: symmetric smoothing, antisymmetric slope with a zero
// centre, nothing beyond the radius, and a constant slope scaled to Sobel's sums.
constexpr bool wellFormed(const KernelWeights& k)
{
    int smoothSum = 0;
    int moment = 0;  // sum of offset * slope
    for (int o = -2; o <= 2; ++o) {
        if (k.smoothAt(o) != k.smoothAt(-o) || k.slopeAt(o) != -k.slopeAt(-o))
            return false;
        if ((o < -k.radius || o > k.radius) && (k.smoothAt(o) != 0 || k.slopeAt(o) != 0))
            return false;
        smoothSum += k.smoothAt(o);
        moment += o * k.slopeAt(o);
    }
    // Sobel: 4 * 2 = 8 steps of a ramp.
    return k.smoothAt(0) != 0 && smoothSum * moment * k.numerator == 8 * k.denominator;
}
static_assert(wellFormed(kernelWeights(Kernel::Sobel)) &&
              wellFormed(kernelWeights(Kernel::Scharr)) &&
              wellFormed(kernelWeights(Kernel::Prewitt)) &&
              wellFormed(kernelWeights(Kernel::Central)) &&
              wellFormed(kernelWeights(Kernel::Sobel5)));

// The kernel's strength: strength * numerator / denominator, in long double.
inline long double kernelStrength(Kernel kernel, long double strength)
{
    const KernelWeights k = kernelWeights(kernel);
    return strength * static_cast<long double>(k.numerator) /
           static_cast<long double>(k.denominator);
}

// A bound B on how far the long double sum (heightfield.h's order) can be from the exact sum of
// the exact heights, in units of 2^-64, for heights in [0, 1]: each height's rounding (|w| a
// term), each product's whose weight is no power of two (|w| a term), and each addition's (the
// largest the running sum can be at that point, max of the negative and positive weights so
// far). Sobel: 27; Scharr: 141; Prewitt: 20; Central: 3; Sobel5: 835.
constexpr int sumErrorBound(const KernelWeights& k)
{
    int bound = 0;
    int negative = 0;
    int positive = 0;
    int terms = 0;
    for (int i = -k.radius; i <= k.radius; ++i) {
        for (int j = -k.radius; j <= k.radius; ++j) {
            const int w = k.slopeAt(i) * k.smoothAt(j);
            if (w == 0)
                continue;
            const int a = w < 0 ? -w : w;
            bound += a;
            if ((a & (a - 1)) != 0)
                bound += a;
            (w < 0 ? negative : positive) += a;
            if (++terms > 1)
                bound += negative > positive ? negative : positive;
        }
    }
    return bound;
}
static_assert(sumErrorBound(kernelWeights(Kernel::Sobel)) == 27);
static_assert(sumErrorBound(kernelWeights(Kernel::Scharr)) == 141);
static_assert(sumErrorBound(kernelWeights(Kernel::Prewitt)) == 20);
static_assert(sumErrorBound(kernelWeights(Kernel::Central)) == 3);
static_assert(sumErrorBound(kernelWeights(Kernel::Sobel5)) == 835);

}  // namespace orvane::detail
