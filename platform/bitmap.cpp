/*
 * Backs TBitmap's pixel vector with malloc or, off Windows from 2 MiB up, huge-page-aligned
 * blocks, and keeps sizes and single-pixel access within bounds.
 */
#include "bitmap.h"

#include "errors.h"

#include "huge_pages.h"

#include <cstdlib>
#include <string>

namespace orvane {

#ifndef _WIN32
namespace {
constexpr std::size_t kHugePage = std::size_t{2} << 20;
}
#endif

void* allocatePixels(std::size_t bytes)
{
    // Windows has neither aligned_alloc nor the huge-page advice: plain memory there.
#ifndef _WIN32
    if (bytes >= kHugePage) {
        // aligned_alloc is given a multiple of the alignment: 5 MiB becomes 6 MiB.
        const std::size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
        if (void* p = std::aligned_alloc(kHugePage, rounded)) {
            adviseLargePages(p, rounded);
            return p;
        }
        throw std::bad_alloc();
    }
#endif
    // malloc(0) may return null, which would pass for a failure here.
    if (void* p = std::malloc(bytes == 0 ? 1 : bytes))
        return p;
    throw std::bad_alloc();
}

void releasePixels(void* p) noexcept
{
    // free also takes blocks from aligned_alloc, so neither path needs marking.
    std::free(p);
}

bool TBitmap::sizeAllowed(std::int64_t width, std::int64_t height)
{
    // Both sides are capped before multiplying, so the 64-bit product cannot overflow.
    return width > 0 && height > 0 && width <= kMaxDimension && height <= kMaxDimension &&
           width * height <= kMaxPixels;
}

void TBitmap::resizeUninitialized(int width, int height)
{
    if (width == 0 || height == 0) {
        width_ = height_ = 0;
        pixels_.clear();
        return;
    }
    if (!sizeAllowed(width, height))
        throw EInvalidGraphic(ErrorKind::BadSize, {},
                              std::to_string(width) + " x " + std::to_string(height));
    // Resized before the dimensions change, so a bad_alloc leaves the old bitmap intact.
    pixels_.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    width_ = width;
    height_ = height;
}

TColor TBitmap::Pixel(int x, int y) const
{
    if (x < 0 || y < 0 || x >= width_ || y >= height_)
        return 0;
    return colorFromWord(row(y)[x]);
}

void TBitmap::SetPixel(int x, int y, TColor c)
{
    if (x < 0 || y < 0 || x >= width_ || y >= height_)
        return;
    row(y)[x] = wordFromColor(c);
}

}  // namespace orvane
