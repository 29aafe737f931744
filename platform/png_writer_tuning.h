// The PNG encoder's choices, open to the benchmark that measured them.
#pragma once

#include "image.h"

namespace orvane::png_detail {

enum class RowFilter { None, Sub, Up, Average, Paeth, Adaptive };

struct EncodeSettings {
    RowFilter filter;
    int level;     // zlib level 1..9
    int strategy;  // zlib strategy (Z_DEFAULT_STRATEGY, Z_FILTERED, Z_RLE...), or kOwnRle
};

// Not zlib but our RleDeflater (deflate_rle.h); the level is then unused.
inline constexpr int kOwnRle = -1;

// What encodePng8 and encodePng16 use.
EncodeSettings defaultSettings();

// The encoder with these settings, on rows from `rows` (encodePngRows) or from memory (8-bit
// words, or 16-bit R, G, B values when rgb16 is given).
ByteBlocks encodeRows(const PngBandSource& rows, int width, int height, int depth, unsigned threads,
                      const EncodeSettings& settings);
ByteBlocks encodeRgb(const std::uint32_t* words, const std::uint16_t* rgb16, int width, int height,
                     unsigned threads, const EncodeSettings& settings);

}  // namespace orvane::png_detail
