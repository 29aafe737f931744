// What a picture file's header says, read without decoding the picture.
#pragma once

#include "format_table.h"

#include <cstdint>
#include <optional>
#include <string>

namespace orvane::cli {

struct PictureFacts {
    ImageFormat format = ImageFormat::Unknown;
    HeaderFacts header;
    std::uint64_t fileSize = 0;
};

// The format of the file at `path` by its content (sniffFormat) and its header's facts, read by
// that format's own header reader from the file's first bytes. Nothing when `path` is not a
// regular file, cannot be read, is no known format or its header fails the reader's checks. The
// rest of the file is not checked: a file the probe sizes may still fail to load.
std::optional<PictureFacts> probePicture(const std::string& path);

}  // namespace orvane::cli
