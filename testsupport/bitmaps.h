// Bitmaps and heightmap files for tests, and the file the program writes for a heightmap.
#pragma once

#include "bitmap.h"
#include "bmp.h"
#include "picture.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace orvane::test_support {

// A width x height bitmap of one colour.
inline TBitmap filledBitmap(int width, int height, TColor fill = RGB(255, 255, 255))
{
    TBitmap b;
    b.resizeUninitialized(width, height);
    std::fill_n(b.words(), static_cast<std::size_t>(width) * static_cast<std::size_t>(height),
                wordFromColor(fill));
    return b;
}

// A bitmap of random colours, so that every channel and every neighbour matters.
inline TBitmap randomBitmap(int width, int height, unsigned seed)
{
    std::mt19937 rng(seed);
    TBitmap b;
    b.resizeUninitialized(width, height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            b.row(y)[x] = rng() & 0xFFFFFFu;
    return b;
}

// A heightmap file of random colours at `path`.
inline void writeHeightmap(const std::string& path, int width, int height, unsigned seed)
{
    writeBmp(randomBitmap(width, height, seed), path);
}

// The bytes the program writes for the heightmap file at `path`, in the window and on the command
// line alike: loaded, converted and encoded by the library in this process.
inline std::vector<std::uint8_t> normalMapFileOf(const std::string& heightmap)
{
    TPicture source;
    source.LoadFromFile(heightmap);
    TPicture target;
    makeNormalMap(source, target);
    return encodeBmp(*target.bitmapIfAny());
}

}  // namespace orvane::test_support
