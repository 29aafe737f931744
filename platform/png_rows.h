// A PNG file read a row at a time, top first, for conversions whose memory follows the image's
// width: the file's chunks are read from the file a piece at a time, never held whole, and the
// image data is inflated row by row into two row buffers, each row unfiltered against the one
// before and converted to samples as it comes. The same decoder as readPng's makes the same
// checks with the same errors (PngError); the zlib stream's damage is reported before a row's,
// as readPng reports it, so a damaged row is only refused once the stream has been inflated to
// its end.
#pragma once

#include "image.h"

#include <cstdint>
#include <memory>
#include <string>

namespace orvane {

class PngRowReader {
public:
    struct Facts {
        int width = 0;
        int height = 0;
        int depth = 0;     // of the samples: 8 or 16
        int channels = 0;  // samples of a pixel kept
        bool streams = false;
    };

    // Opens the PNG file `path`, checks its header and every chunk, and chooses the samples
    // kept by `keep` (as readPng does). Throws readPng's errors for what it reads, except that
    // the image's size is not held to the bitmap limits: each side may be up to
    // kMaxStreamedSide. It streams (facts().streams) when the file is a regular file, not
    // interlaced, and one sample of each pixel is kept; otherwise it is to be read whole.
    PngRowReader(const std::string& path, const PngChannelChoice& keep);
    ~PngRowReader();
    PngRowReader(const PngRowReader&) = delete;
    PngRowReader& operator=(const PngRowReader&) = delete;

    const Facts& facts() const { return facts_; }
    // The next row's samples (width x channels) into `out`; a null `out` only steps over it.
    // Throws readPng's errors for the image data; the last row is given only once the zlib
    // stream is checked to its end.
    void next(std::uint16_t* out);
    // The number of the row next() gives.
    int row() const;
    // Back to the first row: the image data is read again.
    void restart();

private:
    struct State;
    std::unique_ptr<State> state_;
    Facts facts_;
};

}  // namespace orvane
