// The kernel's internals, shared by normalmap.cpp, its tests and its benchmark: the pixel readers,
// the long double encoding of one normal, the reference over rows, and the single- or
// double-precision step of the fast path with its error bound.
#pragma once

#include "Maths.h"
#include "heightfield.h"
#include "kernels.h"
#include "pixel.h"

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace orvane {

// The source word at (x, y), both already inside the image.
inline std::uint32_t PixelAt(const std::uint32_t* src, int width, int x, int y)
{
    return src[static_cast<std::ptrdiff_t>(y) * width + x];
}

// The sample at (x, y), both already inside the field.
inline unsigned PixelAt(const HeightField& field, int x, int y)
{
    return field.samples[static_cast<std::ptrdiff_t>(y) * field.width + x];
}

namespace detail {

// The three channels of one output pixel: red | green << 16 | blue << 32.
using Colour = std::uint64_t;

inline constexpr Colour makeColour(unsigned r, unsigned g, unsigned b)
{
    return Colour{r} | (Colour{g} << 16) | (Colour{b} << 32);
}

inline constexpr unsigned channelOf(Colour c, int i)
{
    return static_cast<unsigned>((c >> (16 * i)) & 0xFFFFu);
}

// What turns the two long double sums into a colour.
struct Encoding {
    long double strength = 1.0L;  // the kernel's strength, kernelStrength
    bool directx = false;
    int outDepth = 8;  // 8 or 16
    bool flipX = false;
    NormalZ normalZ = NormalZ::Full;
    bool twoChannel = false;
};

// The colour of one normal from the two long double sums, as heightfield.h defines it.
Colour encodeNormal(long double gh, long double gv, const Encoding& encoding);

// The unit normal itself, as encodeNormal computes it from the two sums before it encodes it
// (the depth, normalZ and twoChannel are not looked at).
TVector3 unitNormal(long double gh, long double gv, const Encoding& encoding);

// The reference over pixel words, rows [rowBegin, rowEnd) only.
void normalMapReferenceRows(const std::uint32_t* src, int width, int height, std::uint32_t* dst,
                            int rowBegin, int rowEnd);

// -----------------------------------------------------------------------------------------------
// The fast step.
//
// With integer samples, H = D gh and V = D gv (D = 2^depth - 1, gh and gv the exact sums of the
// exact heights) are exact integers with |H|, |V| <= S D, S the kernel's sumBound (kernels.h: 4
// Sobel, 16 Scharr, 3 Prewitt, 1 Central, 48 Sobel5), so below 48 * 65535 < 2^22, and every partial
// integer sum is exact in float. With A = k / D (k the kernel's strength, a real), the
// exact normal is (x, y, 1) / L with x = -+H A, y = -+V A, L = sqrt(q), q = 1 + w,
// w = x^2 + y^2, and the exact channel values are C + T with T = M x / L and M y / L for red and
// green and T = M / L = M - E, E = M (1 - 1/L) = M w / (L (L + 1)) for blue, where M, C = 127,
// 128 (8-bit output) or 32767, 32768 (16-bit output). Blue with NormalZ::Unsigned has M' = 255
// or 65535 and C' = 0 instead: T' = (M' / M) T and E' = (M' / M) E. The channel is C + floor(T)
// whenever T is not an integer, which for blue is also C + M + floor(-E).
//
// The step evaluates these formulas in one precision (float for 8-bit output, double for
// 16-bit), without contraction, in exactly the order written in fastValues. With u the unit
// roundoff (2^-24 or 2^-53) and a = fl(A) carrying a relative error of at most u (plus 2^-64 for
// the long double quotient it is rounded from), every step adds at most u relative error and no
// value underflows or overflows while 2^-40 <= strength <= 2^40 (|x| is at least 2^-60 unless
// it is 0, and at most 2^42), so to first order (the second-order terms add less than 1e-4 u):
//   x, y: 2u;  x*x, y*y: 5u;  w: 6u;  q = w + 1: 7u (w <= q);  len: 4.5u;  s = M / len: 5.5u;
//   tx = x * s, ty = y * s: 8.5u;  w * s: 12.5u;  len + 1: 5.5u;  e = (w * s) / (len + 1): 19u.
// In double, s and e come from one division instead: p = len + 1: 5.5u;  len * p: 11u;
// r = M / (len * p): 12u;  s = r * p: 18.5u;  e = r * w: 19u;  tx, ty: 21.5u.
// Unsigned blue multiplies s or e by fl(M' / M): 2u more (21u in float, 21u in double); the full
// encoding multiplies by 1, which is exact.
// Blue is taken from -e while len < 2, not from s - M, so that its error stays relative when the
// gradient is tiny and blue is just below C + M (with 16-bit heights that is most of a smooth
// map), and from s otherwise, which stays relative when a huge strength brings blue near C.
// (Red and green near C - M or C + M, which only strengths in the hundreds and more reach, are
// left to the long double path.)
//
// The long double definition itself differs from the exact values: the heights, the products
// and the running sums are rounded to 64 bits, so gh = H / D + d with |d| <= B * 2^-64, B the
// kernel's sumErrorBound (kernels.h: 27 for Sobel, 141 Scharr, 20 Prewitt, 3 Central, 835
// Sobel5), a relative error of at most B * 65535 * 2^-64 when H != 0 (1e-13 for Sobel, 5.1e-13
// for Scharr, 3e-12 for Sobel5); the scaling by k adds 2^-64. Through x, y and the
// normalisation that gives at most 4 B * 65535 * 2^-64 relative in T and E (4e-13 for Sobel,
// 1.2e-11 for Sobel5), plus an absolute error below M' * 4 * 2^-64 (the rounding of q, its root,
// 1 / len and c * M) plus half a unit in the last place of C + T (the final rounding): below
// 7e-17 for 8-bit output and 2e-14 for 16-bit.
// When H = 0 (or V = 0), the definition's x (or y) is the rounding residue of the sum, not 0,
// and its sign decides between C - 1 and C: the step gives exactly 0 there.
//
// So the step's channel and the definition's agree whenever the distance from the step's t to
// the nearest integer exceeds rel * |t| + abs, with
//   float:  rel = 2^-20 (16u) for red and green, 2^-19 (32u) for blue, abs = 2^-50;
//   double: rel = 2^-36 (2^-35 for Sobel5, whose definition strays up to 1.2e-11), abs = 2^-40,
// each above the sum of the step's error, the definition's relative and absolute error, and the
// second-order terms. Any channel closer than that (every exact 0 among them) marks the pixel
// for the long double computation; a blue written as 0 (twoChannel) never does. The tests check
// the claim against a long double evaluation of the exact values on every pair of sums an 8-bit
// map can produce (strength 1 in both precisions, 0.1 with DirectX in float, a sample for
// others), on every small and on random large pairs of 16-bit sums, for every kernel's range of
// sums and both blue encodings, and end to end against the reference on the pixels nearest a
// truncation boundary.

template <class Real>
struct FastStep {
    Real ax = 0;  // x = H * ax
    Real ay = 0;  // y = V * ay
    Real m = 0;   // M
    std::int32_t mInt = 0;
    std::int32_t cInt = 0;  // C
    Real relXY = 0;
    Real relZ = 0;
    Real abs = 0;
    Real zScale = 1;             // M' / M for blue (1: the full encoding)
    std::int32_t zBase = 0;      // blue is zBase + floor(tz), or zTop + floor(tz) from the top
    std::int32_t zTop = 0;       // zBase + M'
    std::int32_t blueMask = -1;  // 0 when blue is written as 0
    bool blueCounts = true;      // false when blue is written as 0
    Kernel kernel = Kernel::Sobel;
};

// Whether the fast step is valid for this strength (see above).
inline bool fastStepCovers(long double strength)
{
    return strength >= 0x1p-40L && strength <= 0x1p40L;
}

inline long double scaleOf(int depth, const NormalMapOptions& options)
{
    return kernelStrength(options.kernel, options.strength) /
           static_cast<long double>((1u << depth) - 1u);
}

template <class Real>
inline FastStep<Real> fastStepOf(int depth, const NormalMapOptions& options, int outDepth)
{
    const auto a = static_cast<Real>(scaleOf(depth, options));
    const bool wide = outDepth == 16;
    const std::int32_t m = wide ? 32767 : 127;
    const std::int32_t top = wide ? 65535 : 255;
    const bool unsignedZ = options.normalZ == NormalZ::Unsigned;
    const bool sobel5 = sumErrorBound(kernelWeights(options.kernel)) > 256;
    FastStep<Real> k;
    k.ax = options.flipX ? a : -a;
    k.ay = options.directx ? a : -a;
    k.m = static_cast<Real>(m);
    k.mInt = m;
    k.cInt = m + 1;
    k.relXY = wide ? (sobel5 ? 0x1p-35 : 0x1p-36) : 0x1p-20;
    k.relZ = wide ? (sobel5 ? 0x1p-35 : 0x1p-36) : 0x1p-19;
    k.abs = wide ? 0x1p-40 : 0x1p-50;
    k.zScale = unsignedZ ? static_cast<Real>(static_cast<long double>(top) / m) : Real(1);
    k.zBase = unsignedZ ? 0 : m + 1;
    k.zTop = top;
    k.blueMask = options.twoChannel ? 0 : -1;
    k.blueCounts = !options.twoChannel;
    k.kernel = options.kernel;
    return k;
}

inline FastStep<float> fastStep8(int depth, const NormalMapOptions& options)
{
    return fastStepOf<float>(depth, options, 8);
}

inline FastStep<double> fastStep16(int depth, const NormalMapOptions& options)
{
    return fastStepOf<double>(depth, options, 16);
}

// floor(t) into fl; true when t lies within rel * |t| + abs of an integer. |t| < 2^24.
template <class Real>
[[gnu::always_inline]] inline bool floorIsOpen(Real t, Real rel, Real abs, std::int32_t& fl)
{
    const auto ti = static_cast<std::int32_t>(t);
    const auto tr = static_cast<Real>(ti);
    const bool below = t < tr;
    fl = ti - static_cast<std::int32_t>(below);
    const auto f = static_cast<Real>(fl);
    // The distance to the nearer of f and f + 1 is exact (Sterbenz); the other may round.
    const Real d1 = t - f;
    const Real d2 = (f + 1) - t;
    const Real dist = d1 < d2 ? d1 : d2;
    const Real mag = std::fabs(t);
    return dist <= rel * mag + abs;
}

template <class Real>
struct FastValues {
    Real tx;
    Real ty;
    Real tz;             // s, or -e when counted from the top, times zScale
    std::int32_t zFrom;  // blue is zFrom + floor(tz): zTop or zBase
    // (A word, not a bool: with a byte among the reals the compiler keeps the values in memory
    // and the row loops are left unvectorised.)
};

// The values T of the three channels from x and y themselves.
template <class Real>
[[gnu::always_inline]] inline FastValues<Real> fastValuesOf(Real x, Real y, const FastStep<Real>& k)
{
    const Real w = x * x + y * y;
    const Real q = w + 1;
    const Real len = std::sqrt(q);
    Real s;
    Real e;
    if constexpr (sizeof(Real) == sizeof(float)) {
        s = k.m / len;
        e = (w * s) / (len + 1);
    } else {
        // One division instead of two: in double the wider error is far inside the margin.
        const Real p = len + 1;
        const Real r = k.m / (len * p);
        s = r * p;
        e = r * w;
    }
    const bool fromTop = len < 2;
    return {x * s, y * s, (fromTop ? -e : s) * k.zScale, fromTop ? k.zTop : k.zBase};
}

// The values T of the three channels for the exact integer sums h = D gh and v = D gv.
template <class Real>
[[gnu::always_inline]] inline FastValues<Real> fastValues(Real h, Real v, const FastStep<Real>& k)
{
    return fastValuesOf(h * k.ax, v * k.ay, k);
}

// The channels (each C + floor of its value) for the exact integer sums h = D gh and v = D gv;
// true when the bound cannot decide them and the pixel must be computed in long double.
template <class Real>
[[gnu::always_inline]] inline bool fastChannels(Real h, Real v, const FastStep<Real>& k,
                                                std::int32_t& r, std::int32_t& g, std::int32_t& b)
{
    const FastValues<Real> t = fastValues(h, v, k);
    std::int32_t fx = 0;
    std::int32_t fy = 0;
    std::int32_t fz = 0;
    const bool openX = floorIsOpen(t.tx, k.relXY, k.abs, fx);
    const bool openY = floorIsOpen(t.ty, k.relXY, k.abs, fy);
    const bool openZ = floorIsOpen(t.tz, k.relZ, k.abs, fz);
    r = k.cInt + fx;
    g = k.cInt + fy;
    b = (t.zFrom + fz) & k.blueMask;
    return openX | openY | (openZ & k.blueCounts);
}

// The fast step over one row, from the 2r + 1 rows of levels around it (rows[0] the top one),
// each padded with r columns on each side (index i + r is column i), r the kernel's radius: the
// colours of the row into dst (8-bit words, or 16-bit triples), and into unsure[x] 0 where the
// step decided, kOpen where the pixel must be computed in long double, kOpenFlat where moreover
// all the levels the kernel reads around it are equal (the row loop looks for that with the
// 3 x 3 kernels only).
inline constexpr std::uint8_t kOpen = 1;
inline constexpr std::uint8_t kOpenFlat = 2;
// The instruction sets the row loops are compiled for, in increasing order. They run on the best
// one this processor has, or on `code` if that is lower: the tests step down through the others
// with useRowCode (it is global: not for use while a conversion runs).
enum class RowCode { Generic, Avx2, Avx512 };
RowCode bestRowCode();
void useRowCode(RowCode code);

// The levels of one row: the red bytes of n pixel words, or n samples, as reals.
void levelsOf(const std::uint32_t* words, int n, float* out);
void levelsOf(const std::uint16_t* samples, int n, float* out);
void levelsOf(const std::uint16_t* samples, int n, double* out);

void fastRow8(const float* const* rows, int width, const FastStep<float>& k, std::uint32_t* dst,
              std::uint8_t* unsure);
void fastRow16(const double* const* rows, int width, const FastStep<double>& k, std::uint16_t* dst,
               std::uint8_t* unsure);

// -----------------------------------------------------------------------------------------------
// The fast step of terrain fields (terrain_field.h).
//
// The rows hold levels in double: float heights as stored (negated with `invert`), or integer
// samples v (D - v with `invert`), NaN for NoData. The sums are formed from them in double, in
// the order of integerSums. For integer samples they are the exact integers H and V (below
// 96 * 2^32 < 2^53); for float heights they are exact whenever every level of the neighbourhood
// that is not 0 is a multiple of some power of two 2^f with all of them below 2^53 / S times
// 2^f, S the sum of the kernel's absolute weights rounded up to a power of two (8, 32, 8, 2,
// 128): every partial sum is then a multiple of 2^f below 2^53 * 2^f. The caller checks that
// over the rows (terrain_field.cpp) and marks the rows where it fails. NaN levels make the sums
// NaN, so a NoData neighbour with a weight always falls back; a NoData centre (weight 0) is
// looked at by itself.
//
// Then x = H * ax and y = V * ay in double, with ax, ay the scale rounded once to double from
// its long double value (the definition's factor, strength and kernel factor, over D for
// integer samples): x carries a relative error of at most 2u_d plus a few 2^-64, as in the
// integer path. For 16-bit output the double step continues from x and y (its analysis above is
// unchanged). For 8-bit output x and y are rounded to float once more: u_f + 2^-51, less than
// the 2u_f the float step's analysis allows for x and y, so its bound holds as it stands.
//
// The definition's own error is no larger than the integer path's: for float heights its sums
// are exact (the heights are exact in long double, the products by weights of at most 10 and
// the partial sums are exact in double, so in long double), leaving only the two roundings of
// the scaling (2^-63 relative); for 8- and 16-bit samples it is the integer path's, whose bound
// these are; for 32-bit samples (D = 2^32 - 1) the sums are H / D + d with |d| <= B 2^-64, a
// relative error of B (D / |H|) 2^-64, which is at most B 2^-49 — half the integer path's
// 16-bit figure — when |H| >= 2^17 (`least`): smaller sums fall back.
//
// The bound is independent of the heights' magnitude: it is relative in x and y, and only their
// range is checked: 2^-56 <= |x|, |y| <= 2^42 (no underflow or overflow in float or double). The
// magnitude of the heights enters only through whether the sums are exact (above) and through x.
//
// A sum that is exactly 0 with float heights (`zeroExact`) is the definition's exact 0: its
// channel is C (x = +-0 gives floor 0 here too), and with both 0 blue is the top value; those
// channels are taken as they are, never open. With integer samples a 0 sum is the rounding
// residue in the definition and always falls back.
template <class Real>
struct TerrainStep {
    FastStep<Real> step;  // everything but ax and ay
    double ax = 0;        // x = H * ax, in double
    double ay = 0;        // y = V * ay, in double
    double least = 0;     // |H| or |V| below this (not 0) falls back
    bool zeroExact = false;
};

// One row of a terrain field from its 2r + 1 padded rows of levels (index i + r is column i),
// r the kernel's radius: colours into dst (8-bit words, or 16-bit triples) and kOpen into
// unsure[x] where the pixel must be computed in long double, 0 elsewhere.
void terrainRow8(const double* const* rows, int width, const TerrainStep<float>& k,
                 std::uint32_t* dst, std::uint8_t* unsure);
void terrainRow16(const double* const* rows, int width, const TerrainStep<double>& k,
                  std::uint16_t* dst, std::uint8_t* unsure);

}  // namespace detail
}  // namespace orvane
