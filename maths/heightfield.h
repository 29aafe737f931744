// The normal-map filter over a field of 8- or 16-bit heights, with its options.
//
// For each pixel the filter takes the 3 x 3 neighbourhood of heights h = v / (2^depth - 1), v
// the sample, each rounded once to long double. Beyond the image's edges the neighbourhood wraps
// to the opposite edge (Edges::Wrap) or repeats the nearest pixel inside the image
// (Edges::Clamp). It forms the Sobel sums in long double, always accumulated in the same order:
//   gv = -h(l,d) - 2 h(c,d) - h(r,d) + h(l,u) + 2 h(c,u) + h(r,u)   (upper row minus lower)
//   gh = -h(l,u) - 2 h(l,c) - h(l,d) + h(r,u) + 2 h(r,c) + h(r,d)   (right column minus left)
// scales them, gh' = gh * strength and gv' = gv * strength (long double), normalises
// v = (-gh', -gv', 1), or (-gh', +gv', 1) with `directx`, with Normalize (Maths.h), and encodes
// each component c as trunc(c * 127 + 128) for 8-bit output or trunc(c * 32767 + 32768) for
// 16-bit output (a NaN gives 0): red from x, green from y, blue from z.
//
// The fast entry points give exactly the bits of the references for every input and option; they
// compute most pixels in single (8-bit output) or double (16-bit output) precision with a proven
// error bound and only the pixels that bound cannot decide in long double. Strengths outside
// [2^-40, 2^40] (and any that is not a positive number) are computed entirely in long double,
// which is correct but many times slower.
#pragma once

#include <cstdint>
#include <memory>

namespace orvane {

enum class Edges { Wrap, Clamp };

struct NormalMapOptions {
    long double strength = 1.0L;
    bool directx = false;
    Edges edges = Edges::Wrap;
};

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

// A normal map computed a row at a time, in order, over rows [rowBegin, rowEnd) of the field,
// for callers that use each row as it comes (the PNG encoder) rather than hold the whole map.
// It works on the calling thread; several may work at once on one field, one per band of rows.
// Its rows are exactly those of normalMap8 (outDepth 8) or normalMap16 (outDepth 16) with the
// same options. The field must outlive it; only the rows it reads need hold their samples when
// it is made (the band's first row and the one above it) and when a row is asked for (the one
// below that row). Throws std::invalid_argument for rows outside the field, or a depth or a
// sample the entry points above refuse: the depth when it is made, a row's samples when it
// reads that row.
class NormalMapRows {
public:
    NormalMapRows(const HeightField& field, const NormalMapOptions& options, int outDepth,
                  int rowBegin, int rowEnd);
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
    std::unique_ptr<Impl> impl_;
};

}  // namespace orvane
