// TIFF heightmaps through libtiff, GeoTIFF's ground facts included.
#pragma once

#include "format_table.h"
#include "image.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace orvane {

// Decodes the first image of a TIFF file held in memory: 8-, 16- or 32-bit unsigned samples, or
// 16- or 32-bit floats (16-bit ones come out as the same values in 32 bits); 1 to 4 samples a
// pixel (grey, grey and alpha, RGB, RGBA; a fifth and later are dropped); strips or tiles,
// chunky or planar, every compression libtiff decodes. Samples are the stored values whatever the
// photometric interpretation (a palette image is refused). Rows come out top first.
// The GeoTIFF tags give image.ground: the pixel size from ModelPixelScale, else from
// ModelTransformation (the lengths of its columns, so a rotated grid gives its spacing), whether
// the model is geographic (GTModelTypeGeoKey 2: degrees), and GDAL's NoData text.
// Throws EInvalidGraphic naming `name` and what is wrong, with libtiff's own words when it
// refuses the file; sizes beyond the bitmap limits are refused before the samples are allocated.
SampleImage decodeTiff(std::span<const std::uint8_t> bytes, const std::string& name);
// The same for the file at `path`, which libtiff reads itself. Throws EFOpenError when it cannot
// be opened.
SampleImage readTiff(const std::string& path);

// Fills rows [first, end) of an RGB image of `depth` bits a sample into `rgb`: 3 bytes a pixel
// (depth 8) or 3 native 16-bit values a pixel (depth 16), rows one after the other.
using RgbRows = std::function<void(int first, int end, void* rgb)>;

// A TIFF of 8- or 16-bit RGB samples, chunky, deflate-compressed with the horizontal predictor,
// in strips of 64 rows, each made from `rows` as it is written: the image is never held whole.
// Preconditions: width, height > 0 and within the bitmap limits, depth 8 or 16 (else
// std::invalid_argument). Throws std::runtime_error with libtiff's words when it fails.
ByteBlocks encodeTiffRgb(int width, int height, int depth, const RgbRows& rows);

bool isTiff(std::span<const std::uint8_t> head, std::uint64_t fileSize);
// The facts of the first image when its directory lies within `head`.
std::optional<HeaderFacts> tiffHeaderFacts(std::span<const std::uint8_t> head,
                                           std::uint64_t fileSize);

}  // namespace orvane
