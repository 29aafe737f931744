// Bitmaps of random colours for tests, so that every channel and every neighbour matters.
#pragma once

#include "bitmap.h"

#include <random>

namespace orvane::test_support {

inline TBitmap randomBitmap(int width, int height, unsigned seed)
{
    std::mt19937 rng(seed);
    TBitmap b(width, height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            b.row(y)[x] = rng() & 0xFFFFFFu;
    return b;
}

}  // namespace orvane::test_support
