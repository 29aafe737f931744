// Windows BMP files: our own reader and writer.
#pragma once

#include "bitmap.h"
#include "errors.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace orvane {

// Which check a BMP file failed.
enum class BmpErrorCode {
    EmptyFile,      // 0 bytes
    Truncated,      // shorter than its headers, palette or pixel data need
    BadSignature,   // does not start with "BM"
    BadHeaderSize,  // information header size not one of 12, 16..64 (OS/2), 40, 52, 56, 108, 124
    BadPlanes,      // planes field is not 1
    BadBitCount,    // bits per pixel not valid for the compression
    UnsupportedCompression,  // compression other than none, RLE8, RLE4, bit fields (with alpha)
    BadDimensions,           // width or height zero or negative where not allowed
    TooLarge,                // dimensions beyond TBitmap's limits
    BadPaletteSize,          // a palette larger than the file holds
    BadBitfields,            // masks missing, zero, overlapping or not contiguous
    BadPixelOffset,          // pixel data offset points outside the file
    BadRle,                  // run-length data runs past the image or the file
};

class BmpError : public EInvalidGraphic {
public:
    BmpError(BmpErrorCode code, const std::string& file, const std::string& what);
    BmpErrorCode code() const { return code_; }

private:
    BmpErrorCode code_;
};

// Decodes a whole BMP file held in memory. `name` is used in error messages only.
// Throws BmpError. Every pixel of the result is defined.
TBitmap decodeBmp(std::span<const std::uint8_t> bytes, const std::string& name);

// Reads a BMP file. Throws EFOpenError when the file cannot be opened or read, BmpError when its
// content is damaged. Sizes are checked against the file's length before any large allocation.
TBitmap readBmp(const std::string& path);

// A BMP file read a band of rows at a time, so that a conversion need not hold it whole. Only
// uncompressed files (and bit fields) can be read so; run-length ones cannot. The headers are
// read and checked when it is made, with readBmp's errors, and the pixel data is then known to
// lie within the file.
class BmpRowReader {
public:
    explicit BmpRowReader(const std::string& path);
    ~BmpRowReader();
    BmpRowReader(const BmpRowReader&) = delete;
    BmpRowReader& operator=(const BmpRowReader&) = delete;

    // Whether read() may be used: false for run-length data.
    bool streams() const;
    int width() const;
    int height() const;
    // Rows [y, y + n) of the image, top first, `width` words 0x00RRGGBB each: the words readBmp
    // gives. Throws EFOpenError or BmpError (a file that shrank), std::logic_error for rows
    // outside the image or a file that does not stream.
    void read(int y, int n, std::uint32_t* words);

private:
    struct State;
    std::unique_ptr<State> s_;
};

// The bytes of `bitmap` as a 32-bit BMP: "BM", pixel data at offset 54, 40-byte information
// header, no compression, no colour table, rows bottom-up, resolution fields 0.
std::vector<std::uint8_t> encodeBmp(const TBitmap& bitmap);

// The 54 header bytes of encodeBmp's file for a bitmap of that size (within TBitmap's limits);
// the rows follow it bottom first, each `width` words 0x00RRGGBB in little-endian order.
std::array<std::uint8_t, 54> bmp32Header(int width, int height);

// Writes `bitmap` as encodeBmp gives it, with writeFileReplacing: a failed or interrupted write
// leaves any existing file untouched. Throws EFOpenError.
void writeBmp(const TBitmap& bitmap, const std::string& path);

}  // namespace orvane
