// The PNG encoder's choices, open to the benchmark that measured them.
#pragma once

#include "image.h"

#include <cstddef>
#include <cstdint>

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

// The encoder's hot loops (the Paeth filter, the deflater's) are compiled for the x86-64
// baseline and, on x86-64, for processors with AVX2 and BMI2; both give the same bytes. The best
// this processor runs is used unless useEncoderLoops sets a lower ceiling (global: for the
// tests, not while an encoder runs).
#if defined(__x86_64__) && defined(__GNUC__)
#define ORVANE_ENCODER_AVX2 1
#else
#define ORVANE_ENCODER_AVX2 0
#endif
enum class EncoderLoops { Baseline, Avx2 };
EncoderLoops bestEncoderLoops();
EncoderLoops encoderLoops();  // those in use
void useEncoderLoops(EncoderLoops highest);

// PNG's Paeth filter of the n bytes of row `cur`, `prev` the row above it (zeros above the
// first row), bpp bytes a pixel (>= 1), into out; out may not overlap either row.
void paethRow(const std::uint8_t* cur, const std::uint8_t* prev, std::size_t n, std::size_t bpp,
              std::uint8_t* out);

// The encoder with these settings, on rows from `rows` (encodePngRows) or from memory (8-bit
// words, or 16-bit R, G, B values when rgb16 is given).
ByteBlocks encodeRows(const PngBandSource& rows, int width, int height, int depth, unsigned threads,
                      const EncodeSettings& settings);
ByteBlocks encodeRgb(const std::uint32_t* words, const std::uint16_t* rgb16, int width, int height,
                     unsigned threads, const EncodeSettings& settings);

}  // namespace orvane::png_detail
