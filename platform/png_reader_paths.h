// The two ways decodePng reads a file, open to the tests and fuzzers that compare them.
#pragma once

#include "image.h"

#include <optional>

namespace orvane::png_detail {

// Every PNG through libspng (with zlib's inflate). decodePng uses it for interlaced files.
SampleImage decodePngSpng(std::span<const std::uint8_t> bytes, const std::string& name);

// Non-interlaced PNGs through our own chunk parser, libdeflate and our own unfiltering, in one
// pass per row from the filtered rows to the samples. Returns nothing, having allocated nothing
// of the image's size, when the file is interlaced (known once its signature and IHDR are
// valid); otherwise the same SampleImage as decodePngSpng, or a PngError. It refuses what
// decodePngSpng refuses and accepts what it accepts, with these exceptions:
// - the image data's zlib stream must be whole and end exactly at the image's last byte (its
//   Adler-32 always checked); libspng stops inflating once it has the image and may not look
//   at the rest;
// - a file cut within IEND's CRC is refused (libspng does not notice);
// - an ancillary chunk's content is never checked (only its CRC and position in the file):
//   libspng checks the ones it knows and drops a bad one, which changes no sample, except a
//   palette image's tRNS, which both handle alike (a bad one is dropped);
// - a chunk of more than 64 MiB other than IDAT is accepted (libspng refuses text and
//   profiles that large).
// Where a file has several faults the error code may differ: this path checks the whole chunk
// stream (CRCs, order, truncation) before it inflates anything, libspng reads as it inflates.
// `rowsDone`, when given, is called as decodePng's says, rows coming as they are decoded.
std::optional<SampleImage> decodePngDirect(std::span<const std::uint8_t> bytes,
                                           const std::string& name,
                                           const RowsDone& rowsDone = RowsDone{});

// decodePngDirect on bytes it may rearrange: a file's image data split over several IDAT chunks
// is then moved together where it lies instead of copied out. The bytes are no longer a valid
// PNG file afterwards, decoded or not (but for an interlaced file, which is left as it is).
std::optional<SampleImage> decodePngDirectRearranging(std::span<std::uint8_t> bytes,
                                                      const std::string& name,
                                                      const RowsDone& rowsDone = RowsDone{});

// The direct path's row unfiltering: undoes filter type `filter` (0 none, 1 Sub, 2 Up,
// 3 Average, 4 Paeth) of one row of `n` bytes in place, `prev` being the row above already
// unfiltered (zeros for the first row). `bpp` is the filter's byte distance (bytes per pixel,
// 1 for depths under 8): 1, 2, 3, 4, 6 or 8. Preconditions: filter <= 4, n a multiple of bpp,
// `row` and `prev` do not overlap.
void unfilterRow(unsigned filter, std::size_t bpp, std::uint8_t* row, const std::uint8_t* prev,
                 std::size_t n);

}  // namespace orvane::png_detail
