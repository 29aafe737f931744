// Windows BMP files: our own reader and writer.
#pragma once

#include "bitmap.h"
#include "errors.h"

#include <cstddef>
#include <cstdint>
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

// The bytes of `bitmap` as a 32-bit BMP: "BM", pixel data at offset 54, 40-byte information
// header, no compression, no colour table, rows bottom-up, resolution fields 0.
std::vector<std::uint8_t> encodeBmp(const TBitmap& bitmap);

// Writes `bitmap` as encodeBmp gives it, with writeFileReplacing: a failed or interrupted write
// leaves any existing file untouched. Throws EFOpenError.
void writeBmp(const TBitmap& bitmap, const std::string& path);

}  // namespace orvane
