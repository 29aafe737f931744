// Conversions that read the heightmap and write the normal map a band of rows at a time, so that
// memory follows the image's width, not its size.
//
// Which conversions stream: a RAW file of 16-bit samples (a regular file) or an uncompressed BMP
// (not run-length) into a PNG, BMP or TGA file, and a PNG file that is not interlaced into a PNG
// file when it is too large to hold whole (formats.cpp), without terrain options (units,
// NoData). A RAW heightmap into a PNG may exceed the bitmap limits (each side up to
// kMaxStreamedSide). RAW and BMP are read by seeking, so every edge mode is exact: the bands
// nearest the top and the bottom read the rows that wrap round from the other end directly. A PNG
// is written top first, one IDAT chunk per encoder band, each as it is done; a BMP or TGA bottom
// first, as the file stores them, so the bands go up the image. The file is the same, byte for
// byte, as the whole-image path writes; it goes through writeFileReplacing as a stream, so a
// failure midway leaves no partial output. A PNG is read top first only (png_rows.h): with wrapped
// edges its image data is inflated twice, the first time for the last rows. Every other input
// (interlaced PNG, TGA, TIFF, PFM, 32-bit RAW, run-length BMP, standard input) is read whole.
#pragma once

#include "formats.h"
#include "heightfield.h"
#include "image.h"
#include "raw.h"

#include <cstdint>
#include <memory>
#include <string>

namespace orvane::cli {

// Heights read a band of rows at a time, in any order.
class HeightBands {
public:
    virtual ~HeightBands() = default;
    virtual int width() const = 0;
    virtual int height() const = 0;
    virtual int depth() const = 0;  // 8 or 16
    // Rows [y, y + n) of the heights, top first, `width` samples each.
    virtual void read(int y, int n, std::uint16_t* out) = 0;
};

// The 16-bit RAW file `path`; nothing when it cannot be read in bands (not a regular file, or
// 32-bit samples). Throws readRaw's errors for its size.
std::unique_ptr<HeightBands> rawBands(const std::string& path, const RawOptions& options);

// The heights in the samples `keep` chooses of the PNG file `path`, read a row at a time, top
// first; nothing when it cannot be read so (interlaced, not a regular file, or several samples a
// pixel kept). Throws readPng's errors for its header and chunks, which are all checked here.
std::unique_ptr<HeightBands> pngBands(const std::string& path, const PngChannelChoice& keep);

// The heights of `channel` (red, green or blue) of the BMP file `path`; nothing when it cannot
// be read in bands (run-length data). Throws readBmp's errors for its headers.
std::unique_ptr<HeightBands> bmpBands(const std::string& path, Channel channel);

// Whether a normal map in `format` can be written a band at a time.
bool streamsOut(OutputFormat format);

// Writes the normal map of `heights` with `filter` into `output` ("-": standard output) as a
// file in `format` (PNG, BMP or TGA; `depth` 16 only for PNG), reading and computing `bandRows`
// rows at a time (0: a band of about 1 MiB of map), `threads` threads sharing each band's rows
// (0: one per core). Throws what the reader, the filter or the writer throw; nothing is left at
// `output` then. A BMP or TGA beyond the bitmap limits is refused (std::invalid_argument).
void streamNormalMap(HeightBands& heights, const NormalMapOptions& filter, OutputFormat format,
                     int depth, PngCompression compression, const std::string& output,
                     unsigned threads = 0, int bandRows = 0);

}  // namespace orvane::cli
