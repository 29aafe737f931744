// The PNG encoder's parts that the tests and the benchmark reach.
#pragma once

#include "image.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvane::png_detail {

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

// A raw deflate stream made whole (ending with its final block) turned into one that another
// may follow: its final block marked as not final and an empty stored block after it, so that
// the stream ends on a byte as after a zlib sync flush. `stream` holds exactly the stream.
// Returns false, leaving `stream` as it may be, when it is not one whole raw deflate stream.
bool continuableDeflate(std::vector<std::uint8_t>& stream);

}  // namespace orvane::png_detail
