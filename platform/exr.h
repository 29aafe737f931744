// OpenEXR heightmaps and normal maps through the OpenEXR library.
#pragma once

#include "format_table.h"
#include "image.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace orvane {

// Decodes one channel of the first part of an OpenEXR file held in memory, scanline or tiled
// (a tiled file's full-resolution level), any compression the library reads. The channel is the
// one named `channel`, or when that is empty `Y`, else `R`, else the only channel; a file that
// lacks the channel named (or has several and neither Y nor R) is refused with a message that
// lists the channels it has. Half and float channels come out as 32-bit floats (halves are
// widened exactly), unsigned ones as 32-bit unsigned samples; channels that are subsampled are
// refused. The image's size is that of the data window, rows top first.
// Throws EInvalidGraphic naming `name` and what is wrong (the library's own words when it refuses
// the file); the data window is checked against the bitmap limits and against what a file of
// this size can hold before anything of its size is allocated.
SampleImage decodeExr(std::span<const std::uint8_t> bytes, const std::string& name,
                      const std::string& channel);
// The same with the default channel, for the table of formats.
SampleImage decodeExrDefault(std::span<const std::uint8_t> bytes, const std::string& name);
// The file at `path`, read whole first. Throws EFOpenError when it cannot be opened or read.
SampleImage readExr(const std::string& path, const std::string& channel);
SampleImage readExrDefault(const std::string& path);

// The channel names of the first part, in the file's (alphabetical) order; nothing when the
// bytes are no EXR the library can open.
std::optional<std::vector<std::string>> exrChannels(std::span<const std::uint8_t> bytes);

// The magic number 76 2f 31 01.
bool isExr(std::span<const std::uint8_t> head, std::uint64_t fileSize);
// The data window's size when the header's dataWindow attribute lies within `head`: one channel
// of 32 bits, as the decoder gives it.
std::optional<HeaderFacts> exrHeaderFacts(std::span<const std::uint8_t> head,
                                          std::uint64_t fileSize);

// Fills rows [first, end) of an RGB image, 3 floats a pixel, (end - first) * 3 * width floats.
using FloatRgbRows = std::function<void(int first, int end, float* rgb)>;

// A scanline OpenEXR file of three 32-bit float channels R, G and B, ZIP-compressed (16 rows a
// block), made a band of rows at a time from `rows`: the image is never held whole.
// Preconditions: width, height > 0 and within the bitmap limits (else std::invalid_argument).
ByteBlocks encodeExrRgb(int width, int height, const FloatRgbRows& rows);

}  // namespace orvane
