// Terrain heightmaps on the command line: heights in physical units, NoData, and the normal map
// of any height field (terrain_field.h) encoded for output.
#pragma once

#include "dds.h"
#include "format_table.h"
#include "image.h"
#include "terrain_field.h"

#include <optional>
#include <string>
#include <utility>

namespace orvane::cli {

// --pixel-size X[,Y], --height-range R, --height-scale K and --nodata V as given.
struct UnitOptions {
    std::optional<long double> pixelX;
    std::optional<long double> pixelY;
    std::optional<long double> range;
    std::optional<long double> scale;
    std::string noData;  // the decimal text; empty when not given

    bool physical() const { return pixelX || range || scale; }
    bool given() const { return physical() || !noData.empty(); }
};

// Decimal text with an optional sign ("-9999", "0.5", "1e3"), read correctly rounded to long
// double in the C locale; nothing for anything else or a value beyond long double's range.
std::optional<long double> parseDecimal(const std::string& text);

// "X" or "X,Y", each above 0 (parseStrength); Y is X when not given.
std::optional<std::pair<long double, long double>> parsePixelSize(const std::string& text);

// The filter's options for heights of `kind` read from `file`, with what the file says of its
// ground: physical slopes when a unit option is given or the file gives a pixel size (the
// options' pixel size first), R and K 1 when not given; NoData from --nodata, else from the file.
// The NoData value is rounded to float for float samples (from its decimal text) and kept as
// read for integer ones. Nothing when none of that applies and the samples are 8- or 16-bit:
// the plain filter then does it. Throws EInvalidGraphic naming `file` when the file's pixels are
// in degrees and no --pixel-size is given, or its NoData text is no number.
std::optional<TerrainOptions> terrainOptionsFor(const UnitOptions& units,
                                                const NormalMapOptions& filter, SampleKind kind,
                                                const GroundFacts& ground, const std::string& file);

// Whether a normal map in `format` is made a band of rows at a time by encodeFieldMap and
// encodeTerrainMap: TIFF and EXR.
bool bandEncoded(ImageFormat format);

// The TIFF (8- or 16-bit, `depth`) or EXR (the unit normals as 32-bit floats, every pixel in
// long double) normal map of 8- or 16-bit heights with the filter's options, a band of rows at
// a time on `threads` threads: the map is never held whole.
ByteBlocks encodeFieldMap(const HeightField& field, const NormalMapOptions& options,
                          ImageFormat format, int depth, unsigned threads);

// The normal map of `field` in `format` (BMP, PNG, TGA, TIFF, EXR or DDS with `dds`, whose
// edges are taken from the filter's), `depth` bits a channel (EXR: floats), made on `threads`
// threads; PNG, TIFF, EXR and DDS are made a band of rows at a time. Throws std::runtime_error
// for a format these heights cannot be written in.
ByteBlocks encodeTerrainMap(const TerrainField& field, const TerrainOptions& options,
                            ImageFormat format, int depth, PngCompression compression,
                            unsigned threads, const DdsOptions& dds = {});

}  // namespace orvane::cli
