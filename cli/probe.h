// What a picture file's headers say about its size, read without decoding the picture.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace orvane::cli {

struct PictureSize {
    std::int64_t width = 0;
    std::int64_t height = 0;  // rows, whatever their order in the file
};

// The width and the number of rows a BMP file's headers give, from its first 26 bytes: 16-bit
// fields after a 12-byte (OS/2 1.x) information header, 32-bit ones after the others (the
// height's sign only gives the row order). Nothing when `path` is not a regular file, cannot be
// read, is too short, does not start with "BM", gives an information header size other than 12
// or 16 to 124, or gives a width or row count that is not positive. The rest of the file is not
// checked: a file the probe sizes may still fail to load.
std::optional<PictureSize> probeBmpSize(const std::string& path);

// The size the headers of a BMP (as probeBmpSize), PNG (its IHDR chunk, which must come first)
// or TGA file (as sniffFormat recognises one) give, from the file's first bytes. Nothing when
// the file is none of them or cannot be read; as above, the file may still fail to load.
std::optional<PictureSize> probePictureSize(const std::string& path);

}  // namespace orvane::cli
