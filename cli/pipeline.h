// Converting a PNG heightmap to a PNG or DDS normal map with the decoding and the encoding
// overlapped.
#pragma once

#include "dds.h"
#include "heightfield.h"
#include "image.h"

#include <optional>
#include <string>

namespace orvane::cli {

struct DecodedAndEncoded {
    SampleImage image;              // the heightmap, whole
    std::optional<ByteBlocks> png;  // its normal map's file (PNG or DDS), when it was made
};

// Reads the PNG heightmap at `input`. When it is a grey image (one channel: its red, green and
// blue) and `threads` (0: one per core) is at least two, the PNG of its normal map with
// `options`, `depth` bits a sample, is encoded meanwhile: each band of the map starts once the
// heightmap rows it reads are decoded, with one thread fewer than `threads` at work while the
// decoding goes on. `png` then holds the bytes encodeNormalMapPng gives for the decoded image
// and the same `threads`. Otherwise `png` is empty and the caller converts `image` itself.
// `compression` is the PNG encoder's. `keep`, when given, chooses the one sample of each pixel that
// is decoded (readPng): a colour heightmap's height channel then overlaps as a grey one does.
// Throws what readPng throws, once the encoding has stopped, and then what the encoding throws.
DecodedAndEncoded readPngEncodingNormalMap(const std::string& input,
                                           const NormalMapOptions& options, int depth,
                                           unsigned threads, const PngChannelChoice& keep = {},
                                           PngCompression compression = PngCompression::Fast);

// The same with a DDS file of the normal map with `dds` (encodeNormalMapDds's bytes for the
// decoded image and the same `threads`) in `png`: level 0's bands, as the PNG's, each start
// once the heightmap rows they read are decoded.
DecodedAndEncoded readPngEncodingNormalMapDds(const std::string& input,
                                              const NormalMapOptions& options,
                                              const DdsOptions& dds, unsigned threads,
                                              const PngChannelChoice& keep = {});

}  // namespace orvane::cli
