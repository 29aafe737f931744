// One pixel word and the little-endian readers, shared by the kernel and the codecs.
//
// A pixel word is 32-bit 0x00RRGGBB: in memory (little-endian) the bytes B, G, R, X, which is the
// row layout of a 32-bit BMP file, of TBitmap and of QImage::Format_RGB32. The top byte of every
// word this program makes is 0.
#pragma once

#include <cstdint>

namespace orvane {

// The red byte of a pixel word.
inline constexpr unsigned redOf(std::uint32_t pixel)
{
    return (pixel >> 16) & 0xFFu;
}

// The word of red, green and blue bytes (each 0..255).
inline constexpr std::uint32_t packRgb(unsigned r, unsigned g, unsigned b)
{
    return (r << 16) | (g << 8) | b;
}

// Unsigned little-endian integers of 2 and 4 bytes at p (which must hold that many bytes).
inline constexpr std::uint32_t le16(const std::uint8_t* p)
{
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8);
}

inline constexpr std::uint32_t le32(const std::uint8_t* p)
{
    return le16(p) | (le16(p + 2) << 16);
}

}  // namespace orvane
