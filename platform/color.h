// Colours as the program's API sees them.
#pragma once

#include <cstdint>

namespace orvane {

// A colour laid out 0x00BBGGRR: red in the lowest byte, then green, then blue.
using TColor = std::uint32_t;

constexpr TColor RGB(std::uint8_t r, std::uint8_t g, std::uint8_t b)
{
    return static_cast<TColor>(r) | (static_cast<TColor>(g) << 8) | (static_cast<TColor>(b) << 16);
}

constexpr std::uint8_t GetRValue(TColor c)
{
    return static_cast<std::uint8_t>(c & 0xFFu);
}
constexpr std::uint8_t GetGValue(TColor c)
{
    return static_cast<std::uint8_t>((c >> 8) & 0xFFu);
}
constexpr std::uint8_t GetBValue(TColor c)
{
    return static_cast<std::uint8_t>((c >> 16) & 0xFFu);
}

// Bitmaps store pixels as words 0x00RRGGBB (bytes B, G, R, X in memory); these convert.
constexpr std::uint32_t wordFromColor(TColor c)
{
    return (static_cast<std::uint32_t>(GetRValue(c)) << 16) |
           (static_cast<std::uint32_t>(GetGValue(c)) << 8) | GetBValue(c);
}

constexpr TColor colorFromWord(std::uint32_t w)
{
    return RGB(static_cast<std::uint8_t>(w >> 16), static_cast<std::uint8_t>(w >> 8),
               static_cast<std::uint8_t>(w));
}

}  // namespace orvane
