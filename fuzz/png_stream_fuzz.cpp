// Feeds arbitrary bytes, as a PNG file, to the conversion that reads a heightmap a band of rows
// at a time, and checks it against the whole-image path: when readPng reads the file, the
// streamed PNG map must be byte for byte the one made from the decoded heights; when it refuses
// the file, the stream must refuse it with the same error code and words (the words of a damaged
// deflate stream excepted: each inflater has its own). Every chunk's CRC is
// made right first unless the last byte says otherwise (else nearly every change stops at a CRC
// check). The last byte also picks the edges, the kernel, the channel and the band's height (1
// to 4 rows), so that bands start and end everywhere. A sanitizer report, an exception other
// than std::exception, or a difference is a finding.
#include "file_bytes.h"
#include "formats.h"
#include "fuzz_files.h"
#include "heightfield.h"
#include "image.h"
#include "png_crcs.h"
#include "stream.h"

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

namespace {

std::uint32_t be32(const std::uint8_t* p)
{
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

// Headers that claim more than 2^16 pixels only slow the search (filling them from a few bytes
// of deflate data).
bool claimsLarge(const std::vector<std::uint8_t>& f)
{
    if (f.size() < 24)
        return false;
    return std::uint64_t{be32(f.data() + 16)} * be32(f.data() + 20) > (std::uint64_t{1} << 16);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace orvane;
    if (size == 0)
        return 0;
    const std::uint8_t pick = data[size - 1];
    const std::vector<std::uint8_t> bytes = (pick & 0x80) != 0
                                                ? std::vector<std::uint8_t>(data, data + size)
                                                : orvane::fuzz::withGoodCrcs(data, size);
    if (claimsLarge(bytes))
        return 0;
    const std::string in = orvane::fuzz::scratchFolder("png-stream-fuzz") + "/in.png";
    const std::string out = orvane::fuzz::scratchFolder("png-stream-fuzz") + "/out.png";
    if (std::FILE* f = std::fopen(in.c_str(), "wb")) {
        const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
        if (std::fclose(f) != 0 || !written)
            std::abort();
    } else {
        std::abort();
    }
    NormalMapOptions options;
    options.edges = (pick & 1) != 0 ? Edges::Clamp : Edges::Wrap;
    options.kernel = (pick & 2) != 0 ? Kernel::Sobel5 : Kernel::Sobel;
    const int bandRows = 1 + ((pick >> 2) & 3);
    const cli::Channel channel = ((pick >> 4) & 3) == 1   ? cli::Channel::Green
                                 : ((pick >> 4) & 3) == 2 ? cli::Channel::Blue
                                                          : cli::Channel::Red;
    const int depth = (pick & 0x40) != 0 ? 16 : 8;
    const PngChannelChoice keep = [channel](int channels) {
        return cli::sampleIndex(channel, channels);
    };

    std::vector<std::uint8_t> whole;
    bool wholeRead = false;
    PngErrorCode code{};
    std::string words;
    try {
        const SampleImage image = readPng(in, {}, keep);
        if (image.channels != 1)
            return 0;  // several samples kept: not streamed
        const HeightField field{image.samples.data(), image.width, image.height, image.depth};
        for (const auto& block : encodeNormalMapPng(field, options, depth, 1))
            whole.insert(whole.end(), block.begin(), block.end());
        wholeRead = true;
    } catch (const PngError& e) {
        code = e.code();
        words = e.what();
    } catch (const std::exception&) {
        __builtin_trap();  // readPng refuses files with PngError only
    }

    std::remove(out.c_str());
    try {
        const auto bands = cli::pngBands(in, keep);
        if (!bands)
            return 0;  // interlaced: read whole
        cli::streamNormalMap(*bands, options, cli::OutputFormat::Png, depth, PngCompression::Fast,
                             out, 1, bandRows);
    } catch (const PngError& e) {
        // A damaged deflate stream is worded by its inflater: libdeflate decodes some invalid
        // codes (the fixed code's literals 286 and 287) on, and may report the image's bytes
        // overflowing where zlib reports the invalid code. The code is the same.
        const bool inflaterWords = code == PngErrorCode::BadCompression;
        if (wholeRead || e.code() != code || (!inflaterWords && words != e.what()))
            __builtin_trap();  // refused otherwise than the whole decoder refuses it
        if (std::FILE* f = std::fopen(out.c_str(), "rb")) {
            std::fclose(f);
            __builtin_trap();  // a refused file left a map
        }
        return 0;
    }
    if (!wholeRead || readFileBytes(out) != whole)
        __builtin_trap();
    return 0;
}
