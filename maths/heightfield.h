// The normal-map filter over a field of 8- or 16-bit heights, with its options.
//
// For each pixel the filter takes the neighbourhood of heights h = v / (2^depth - 1), v the
// sample (D - v with `invert`, D = 2^depth - 1: the heights 1 - h), each rounded once to long
// double. Beyond the image's edges the neighbourhood wraps to the opposite edge (Edges::Wrap) or
// repeats the nearest pixel inside the image (Edges::Clamp), as far as the kernel reaches (one
// pixel, or two for Sobel5), on images of any size from 1 x 1. It forms two sums in long double:
// gh, the slope along x (right minus left), and gv, the slope along y (upper minus lower).
//
// The kernels. Each is separable: the weight of the height at offset (i, j) in gh is
// slope[i] * smooth[j], and in gv slope[-j] * smooth[i] (i to the right, j downward, so -j
// counts upward), with these integer weights over the offsets -r .. r:
//   Sobel   r = 1  smooth 1 2 1        slope -1 0 1        factor 1
//   Scharr  r = 1  smooth 3 10 3       slope -1 0 1        factor 1/4
//   Prewitt r = 1  smooth 1 1 1        slope -1 0 1        factor 4/3
//   Central r = 1  smooth 0 1 0        slope -1 0 1        factor 4
//   Sobel5  r = 2  smooth 1 4 6 4 1    slope -1 -2 0 2 1   factor 1/16
// The factor makes a constant slope give Sobel's sums (Sobel's gh is 8 steps of a ramp; Scharr's
// 32, Prewitt's 6, Central's 2 and Sobel5's 128). Each sum is accumulated term by term, in long
// double, in exactly this order, leaving out the terms of weight 0: gh column by column from left
// to right, each column from top to bottom; gv row by row from the bottom up, each row from left
// to right; a term is (long double) weight * h, and the first term starts the sum. For Sobel:
//   gv = -h(l,d) - 2 h(c,d) - h(r,d) + h(l,u) + 2 h(c,u) + h(r,u)   (upper row minus lower)
//   gh = -h(l,u) - 2 h(l,c) - h(l,d) + h(r,u) + 2 h(r,c) + h(r,d)   (right column minus left)
// The sums are then scaled by the kernel's strength, k = strength * factor rounded once to long
// double (computed as strength * numerator / denominator: exact for the powers of two, one
// rounding for Prewitt's 4/3): gh' = gh * k and gv' = gv * k (long double). The normal is
// v = (-gh', -gv', 1), with +gh' for `flipX` (red axis mirrored) and +gv' for `directx` (green
// axis down), normalised with Normalize (Maths.h). Each component c of x and y is encoded as
// trunc(c * 127 + 128) for 8-bit output or trunc(c * 32767 + 32768) for 16-bit output (a NaN
// gives 0): red from x, green from y. Blue is z encoded the same way (NormalZ::Full), or
// trunc(z * 255) / trunc(z * 65535) (NormalZ::Unsigned: z, which is never negative, over the
// whole range), or 0 with `twoChannel`.
//
// The fast entry points give exactly the bits of the references for every input and option; they
// compute most pixels in single (8-bit output) or double (16-bit output) precision with a proven
// error bound and only the pixels that bound cannot decide in long double. Strengths outside
// [2^-40, 2^40] (and any that is not a positive number) are computed entirely in long double,
// which is correct but many times slower.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace orvane {

enum class Edges { Wrap, Clamp };

// The derivative kernels above.
enum class Kernel { Sobel, Scharr, Prewitt, Central, Sobel5 };

// How z becomes the blue channel: like x and y, or over the whole range from 0.
enum class NormalZ { Full, Unsigned };

struct NormalMapOptions {
    long double strength = 1.0L;
    bool directx = false;
    Edges edges = Edges::Wrap;
    Kernel kernel = Kernel::Sobel;
    bool invert = false;  // heights 1 - h
    bool flipX = false;   // red axis mirrored
    NormalZ normalZ = NormalZ::Full;
    bool twoChannel = false;  // blue 0
};

// How far the kernel reaches from the pixel: 1, or 2 for Sobel5.
int kernelRadius(Kernel kernel);

// width * height samples, rows top-down, no padding; each 0 .. 2^depth - 1; depth is 8 or 16.
struct HeightField {
    const std::uint16_t* samples = nullptr;
    int width = 0;
    int height = 0;
    int depth = 8;
};

// Every entry point does nothing when width or height is not positive, and throws
// std::invalid_argument when depth is neither 8 nor 16 or a sample exceeds 2^depth - 1.
// dst holds width * height pixels and does not overlap the samples. `threads` is how many
// threads share the rows (0: one per core, fewer for small images); the result does not depend
// on it.

// 8-bit output: one word 0x00RRGGBB per pixel (the row layout of TBitmap and the BMP writer).
void normalMap8(const HeightField& field, const NormalMapOptions& options, std::uint32_t* dst,
                unsigned threads = 0);

// 16-bit output: three uint16 per pixel, R G B, in native byte order.
void normalMap16(const HeightField& field, const NormalMapOptions& options, std::uint16_t* dst,
                 unsigned threads = 0);

// The definition itself, every pixel computed in long double on the calling thread: what the
// fast entry points are checked against.
void normalMap8Reference(const HeightField& field, const NormalMapOptions& options,
                         std::uint32_t* dst);
void normalMap16Reference(const HeightField& field, const NormalMapOptions& options,
                          std::uint16_t* dst);

// The unit normals of rows [rowBegin, rowEnd), as the definition above computes them in long
// double before it encodes them: x, y, z a pixel (z 0 with `twoChannel`; normalZ does not
// apply), each rounded once to float, 3 * width floats a row, row after row into xyz. Every pixel
// is computed in long double on the calling thread. Throws as the entry points above do.
void normalVectorRows(const HeightField& field, const NormalMapOptions& options, int rowBegin,
                      int rowEnd, float* xyz);

// A normal map computed a row at a time, in order, over rows [rowBegin, rowEnd) of the field,
// for callers that use each row as it comes (the PNG encoder) rather than hold the whole map.
// It works on the calling thread; several may work at once on one field, one per band of rows.
// Its rows are exactly those of normalMap8 (outDepth 8) or normalMap16 (outDepth 16) with the
// same options. The field must outlive it; only the rows it reads need hold their samples when
// it is made (with r the kernel's radius, the band's first row, the r rows above it and the
// r - 1 rows below it, each wrapped or clamped into the field) and when a row is asked for (the
// r-th row below that row). Throws std::invalid_argument for rows outside the field, or a depth or
// a sample the entry points above refuse: the depth when it is made, a row's samples when it reads
// that row.
//
// The second constructor takes the field's rows from `rows` instead of from memory: rows(y) gives
// the `width` samples of row y, and is asked exactly for the rows the first one would read, when
// it would read them (each row of the window around the row being made, r above and r below it,
// wrapped or clamped into the field; the fast path asks for each once, the long double path for
// strengths outside [2^-40, 2^40] asks again while it makes the row). The pointer it returns must
// stay valid until the next row is asked for; so that a heightmap need never be held whole.
using HeightRowReader = std::function<const std::uint16_t*(int y)>;

class NormalMapRows {
public:
    NormalMapRows(const HeightField& field, const NormalMapOptions& options, int outDepth,
                  int rowBegin, int rowEnd);
    NormalMapRows(int width, int height, int depth, HeightRowReader rows,
                  const NormalMapOptions& options, int outDepth, int rowBegin, int rowEnd);
    ~NormalMapRows();
    NormalMapRows(const NormalMapRows&) = delete;
    NormalMapRows& operator=(const NormalMapRows&) = delete;

    // The next row: `width` words 0x00RRGGBB of an 8-bit map, or 3 * width values R, G, B of a
    // 16-bit one. Throws std::logic_error when no row is left or the overload does not match
    // outDepth.
    void next(std::uint32_t* dst);
    void next(std::uint16_t* dst);

    class Impl;

private:
    NormalMapRows(const HeightField& field, HeightRowReader reader, const NormalMapOptions& options,
                  int outDepth, int rowBegin, int rowEnd);
    std::unique_ptr<Impl> impl_;
};

}  // namespace orvane
