// The two ways the PNG reader takes its bytes (held by the caller, or its own to rearrange) and
// its row unfiltering, open to the tests and fuzzers. One decoder with one set of rules reads
// every PNG, interlaced or not, whichever way the bytes come.
#pragma once

#include "image.h"

namespace orvane::png_detail {

// decodePng on bytes it may rearrange: a file's image data split over several IDAT chunks is
// then moved together where it lies instead of copied out. The bytes are no longer a valid PNG
// file afterwards, decoded or not. readPng reads a file this way. `rowsDone` and `keep`, when
// given, do as decodePng's say.
SampleImage decodePngRearranging(std::span<std::uint8_t> bytes, const std::string& name,
                                 const RowsDone& rowsDone = RowsDone{},
                                 const PngChannelChoice& keep = PngChannelChoice{});

// The row unfiltering: undoes filter type `filter` (0 none, 1 Sub, 2 Up, 3 Average, 4 Paeth) of
// one row of `n` bytes in place, `prev` being the row above already unfiltered (zeros for the
// first row of the image or of an interlaced pass). `bpp` is the filter's byte distance (bytes
// per pixel, 1 for depths under 8): 1, 2, 3, 4, 6 or 8. Preconditions: filter <= 4, n a
// multiple of bpp, `row` and `prev` do not overlap.
void unfilterRow(unsigned filter, std::size_t bpp, std::uint8_t* row, const std::uint8_t* prev,
                 std::size_t n);

// Two rows of `n` bytes, both filtered with Paeth, `rowB` the one below `rowA`, unfiltered in
// place together, `prevA` the row above `rowA`: the same bytes as unfilterRow on each in turn.
// Preconditions as unfilterRow's; none of the three rows overlap.
void unfilterPaethPair(std::size_t bpp, std::uint8_t* rowA, std::uint8_t* rowB,
                       const std::uint8_t* prevA, std::size_t n);

}  // namespace orvane::png_detail
