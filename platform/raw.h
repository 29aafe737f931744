// Headerless heightmaps: RAW (.r16 and .raw, 16-bit unsigned samples; .r32, 32-bit floats), as
// terrain tools and game engines write them, and PFM (portable float map).
#pragma once

#include "format_table.h"
#include "image.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

namespace orvane {

// How a RAW file is laid out, which it does not say itself.
struct RawOptions {
    // --size WxH; without it a file of b * n * n bytes (b bytes a sample) is n x n.
    std::optional<std::pair<std::int64_t, std::int64_t>> size;
    bool bigEndian = false;  // --byte-order big; little-endian otherwise
    bool flipRows = false;   // --flip-rows: the file's first row is the bottom one
};

// The bytes a sample of a RAW file named `path`: 4 for ".r32", 2 otherwise.
int rawSampleBytes(const std::string& path);

// The size of a RAW image of `length` bytes, `sampleBytes` a sample: options.size when given
// (its product with sampleBytes must be `length`), else n x n when length = sampleBytes * n^2.
// Throws EInvalidGraphic naming `name` when neither fits: the message gives the length and, when
// no size was given, the square sizes nearest to it. Sizes beyond the bitmap limits are refused,
// or with `streamed` (an image read a band at a time) sides beyond kMaxStreamedSide.
std::pair<int, int> rawImageSize(std::uint64_t length, int sampleBytes, const RawOptions& options,
                                 const std::string& name, bool streamed = false);

// A RAW image from its bytes: 16-bit samples (depth 16, one channel) when sampleBytes is 2,
// floats (depth 32, floating) when it is 4. Rows come out top first whatever the file's order.
SampleImage decodeRaw(std::span<const std::uint8_t> bytes, const std::string& name, int sampleBytes,
                      const RawOptions& options);
// The same from the file at `path`, read straight into the samples; the sample size from its
// name. Throws EFOpenError when it cannot be opened or read.
SampleImage readRaw(const std::string& path, const RawOptions& options);
// With the default options, as the format table reads it.
SampleImage readRawDefault(const std::string& path);

// A RAW file of 16-bit samples read a band of rows at a time, so that a conversion need not
// hold it whole. Made with readRaw's checks and errors for the size, but for the limits: each
// side up to kMaxStreamedSide, whatever the number of pixels (a 65536 x 65536 terrain is
// 8 GiB). Only a regular file of 16-bit samples (not ".r32") can be read so.
class RawRowReader {
public:
    RawRowReader(const std::string& path, const RawOptions& options);
    ~RawRowReader();
    RawRowReader(const RawRowReader&) = delete;
    RawRowReader& operator=(const RawRowReader&) = delete;

    // Whether read() may be used.
    bool streams() const { return width_ > 0; }
    int width() const { return width_; }
    int height() const { return height_; }
    // Rows [y, y + n) of the image, top first, `width` native samples each: the samples readRaw
    // gives. Throws EFOpenError, EInvalidGraphic for a file that shrank, std::logic_error for
    // rows outside the image or a file that does not stream.
    void read(int y, int n, std::uint16_t* out);

private:
    std::string path_;
    RawOptions options_;
    int fd_ = -1;
    int width_ = 0;
    int height_ = 0;
};

// PFM: "Pf" (grey) or "PF" (colour) in text, then the width and height, then the scale, whose
// sign gives the byte order (negative: little-endian), each followed by one white-space byte;
// then the float samples, rows bottom first. Colour files give three channels. Throws
// EInvalidGraphic naming `name` for anything else, a file that ends before its samples do, or
// sizes beyond the bitmap limits (checked before the samples are allocated). Bytes after the
// samples are ignored.
SampleImage decodePfm(std::span<const std::uint8_t> bytes, const std::string& name);
SampleImage readPfm(const std::string& path);
bool isPfm(std::span<const std::uint8_t> head, std::uint64_t fileSize);
std::optional<HeaderFacts> pfmHeaderFacts(std::span<const std::uint8_t> head,
                                          std::uint64_t fileSize);

}  // namespace orvane
