// The normal-map filter over pixel words, as the window and the BMP path use it.
//
// An image is `width * height` words 0x00RRGGBB (pixel.h), rows top-down, no padding between
// rows. Only the red byte of a source word is read, as an 8-bit height; the top byte of a result
// word is 0. The result is that of normalMap8 (heightfield.h) with the default options: heights
// red / 255, wrapped edges, strength 1, the default green axis. A flat field of red 130 gives
// (127, 127, 255) and one of red 128 gives (128, 128, 255): the results depend on the long double
// rounding of the sums, and every entry point gives the same bits.
#pragma once

#include "heightfield.h"
#include "pixel.h"

#include <cstdint>

namespace orvane {

// The whole image with the fast path, rows split over `threads` threads (0: one per core, fewer
// for small images). The result does not depend on the number of threads.
// Preconditions: src and dst are width * height words and do not overlap; nothing is done when
// width or height is not positive.
void normalMap(const std::uint32_t* src, int width, int height, std::uint32_t* dst,
               unsigned threads = 0);

// The straightforward computation, every pixel in long double on the calling thread: the
// definition the fast path is checked against.
void normalMapReference(const std::uint32_t* src, int width, int height, std::uint32_t* dst);

}  // namespace orvane
