// The single-precision step of the fast path, shared by the row loop and the tests that check
// its error bound (see the argument in normalmap.cpp).
#pragma once

#include "normalmap.h"

#include <cmath>
#include <cstdint>

namespace orvane::detail {

// Half-width of the band around each integer inside which the float value cannot decide the
// truncation.
inline constexpr float kMargin = 1.0f / 16384.0f;

// sx = -255 gh and sy = -255 gv as exact integers (|sx|, |sy| <= 1020). Writes the colour the
// float evaluation gives and returns true when any channel lies within kMargin of an integer,
// i.e. when the colour must be recomputed in long double.
inline bool fastEncode(int sx, int sy, std::uint32_t& colour)
{
    const float len = std::sqrt(static_cast<float>(sx * sx + sy * sy + 255 * 255));
    const float k = 127.0f / len;
    const float fx = static_cast<float>(sx) * k + 128.0f;
    const float fy = static_cast<float>(sy) * k + 128.0f;
    const float fz = 255.0f * k + 128.0f;
    const int kx = static_cast<int>(fx);
    const int ky = static_cast<int>(fy);
    const int kz = static_cast<int>(fz);
    const float rx = fx - static_cast<float>(kx);
    const float ry = fy - static_cast<float>(ky);
    const float rz = fz - static_cast<float>(kz);
    colour =
        packRgb(static_cast<unsigned>(kx), static_cast<unsigned>(ky), static_cast<unsigned>(kz));
    return (rx < kMargin) | (rx > 1.0f - kMargin) | (ry < kMargin) | (ry > 1.0f - kMargin) |
           (rz < kMargin) | (rz > 1.0f - kMargin);
}

}  // namespace orvane::detail
