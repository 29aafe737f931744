// An in-memory bitmap of 32-bit pixels.
#pragma once

#include "color.h"

#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>
#include <vector>

namespace orvane {

void* allocatePixels(std::size_t bytes);  // throws std::bad_alloc
void releasePixels(void* p) noexcept;

// Storage for pixel words. Elements are left uninitialised on resize (whoever resizes writes
// every pixel), and large blocks are aligned for transparent huge pages: a 4096 x 4096 bitmap
// then costs a few dozen page faults instead of sixteen thousand, which on a virtual machine is
// most of the time a conversion takes.
template <class T>
struct PixelAllocator {
    using value_type = T;
    PixelAllocator() = default;
    template <class U>
    PixelAllocator(const PixelAllocator<U>&) noexcept
    {
    }

    T* allocate(std::size_t n) { return static_cast<T*>(allocatePixels(n * sizeof(T))); }
    void deallocate(T* p, std::size_t) noexcept { releasePixels(p); }

    // Default-initialise, i.e. leave trivially constructible words unwritten.
    template <class U>
    void construct(U* p) noexcept
    {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args)
    {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }

    friend bool operator==(const PixelAllocator&, const PixelAllocator&) { return true; }
};

class TBitmap {
public:
    // Largest width or height, and largest pixel count, a bitmap may have. Readers check a
    // file's dimensions against these before they allocate anything.
    static constexpr int kMaxDimension = 65535;
    static constexpr std::int64_t kMaxPixels = std::int64_t{1} << 28;  // 1 GiB of pixels

    // True when a width x height bitmap is within the limits above (both must be > 0).
    static bool sizeAllowed(std::int64_t width, std::int64_t height);

    TBitmap() = default;

    int Width() const { return width_; }
    int Height() const { return height_; }
    bool Empty() const { return width_ <= 0 || height_ <= 0; }

    // Pixel access by (x, y), x to the right and y downward from the top-left pixel. Reading
    // outside gives 0 (black); writing outside changes nothing. This is canvas-style pixel access;
    // the library itself works on rows, the tests check pixels through it.
    TColor Pixel(int x, int y) const;
    void SetPixel(int x, int y, TColor c);

    // Raw words 0x00RRGGBB (bytes B, G, R, X), rows top-down, Width() words per row.
    std::uint32_t* words() { return pixels_.data(); }
    const std::uint32_t* words() const { return pixels_.data(); }
    std::uint32_t* row(int y) { return pixels_.data() + static_cast<std::ptrdiff_t>(y) * width_; }
    const std::uint32_t* row(int y) const
    {
        return pixels_.data() + static_cast<std::ptrdiff_t>(y) * width_;
    }

    // Changes the size, keeping the storage when the pixel count allows; pixels are then
    // unspecified until written. Throws EInvalidGraphic beyond the limits.
    void resizeUninitialized(int width, int height);

    friend bool operator==(const TBitmap&, const TBitmap&) = default;

private:
    int width_ = 0;
    int height_ = 0;
    std::vector<std::uint32_t, PixelAllocator<std::uint32_t>> pixels_;
};

}  // namespace orvane
