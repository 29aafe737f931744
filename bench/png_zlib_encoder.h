// The PNG encodings the library's encoder was chosen against, for the benchmark only: zlib at
// a level and strategy, with one filter for every row or the adaptive choice.
#pragma once

#include <cstdint>
#include <vector>

namespace orvane::bench {

// PNG's filter types, and Adaptive: for each row, the type whose filtered bytes (taken as
// signed) have the smallest sum of absolute values.
enum class RowFilter { None, Sub, Up, Average, Paeth, Adaptive };

// An 8-bit RGB PNG of words 0x00RRGGBB (width * height of them), its rows filtered with `filter`
// and deflated by zlib at `level` with `strategy` (Z_DEFAULT_STRATEGY, Z_FILTERED, Z_RLE...) as
// one stream, on the calling thread.
std::vector<std::uint8_t> encodePngWithZlib(const std::uint32_t* words, int width, int height,
                                            RowFilter filter, int level, int strategy);

}  // namespace orvane::bench
