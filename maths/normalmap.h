// The normal-map kernel over raw pixel rows.
//
// Pixel words are 32-bit 0x00RRGGBB: in memory the bytes B, G, R, X, which is the row layout of a
// 32-bit BMP file and of QImage::Format_RGB32. An image is `width * height` words, rows top-down,
// no padding between rows. Only the red byte of a source word is read; the top byte of a result
// word is 0.
//
// For each pixel the filter takes the 3 x 3 neighbourhood, wrapped around the image's edges, of
// heights red / 255, forms the Sobel sums gh (right column minus left) and gv (upper row minus
// lower), normalises (-gh, -gv, 1) and encodes each component c as trunc(c * 127 + 128): red from
// x, green from y, blue from z. Every real is `long double` and every sum is accumulated in one
// fixed order; the results depend on both (a flat field of red 130 gives 127, 127, 255 and one of
// red 128 gives 128, 128, 255), and every entry point here gives the same bits.
#pragma once

#include <cstdint>

namespace orvane {

inline constexpr unsigned redOf(std::uint32_t pixel)
{
    return (pixel >> 16) & 0xFFu;
}

inline constexpr std::uint32_t packRgb(unsigned r, unsigned g, unsigned b)
{
    return (r << 16) | (g << 8) | b;
}

// The source word at (x, y), both already inside the image.
inline std::uint32_t PixelAt(const std::uint32_t* src, int width, int x, int y)
{
    return src[static_cast<std::ptrdiff_t>(y) * width + x];
}

// The colour of one normal from the two extended-precision Sobel sums.
std::uint32_t encodeNormal(long double gh, long double gv);

// The straightforward computation: every pixel from its twelve samples in long double, rows
// [rowBegin, rowEnd). This is the definition the fast path is checked against.
// Preconditions: width, height > 0; src and dst are width * height words and do not overlap.
void normalMapReferenceRows(const std::uint32_t* src, int width, int height, std::uint32_t* dst,
                            int rowBegin, int rowEnd);
void normalMapReference(const std::uint32_t* src, int width, int height, std::uint32_t* dst);

// The same bits as the reference, computed mostly in single precision with a proven error
// bound; only pixels whose result the bound cannot decide are computed in long double.
void normalMapFastRows(const std::uint32_t* src, int width, int height, std::uint32_t* dst,
                       int rowBegin, int rowEnd);

// The whole image with the fast path, rows split over `threads` threads (0: one per core, fewer
// for small images).
// The result does not depend on the number of threads.
void normalMap(const std::uint32_t* src, int width, int height, std::uint32_t* dst,
               unsigned threads = 0);

}  // namespace orvane
