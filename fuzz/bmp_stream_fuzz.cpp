// Feeds arbitrary bytes, as a BMP file, to the conversion that reads a heightmap a band of rows
// at a time, and checks it against the whole-image path: when the whole decoder reads the file,
// the streamed PNG must be byte for byte the one made from the decoded bitmap; when it refuses
// the file, the stream must refuse it too. The last byte also picks the edges, the kernel and the
// band's height (1 to 4 rows), so that bands start and end everywhere. A sanitizer report, an
// exception other than std::exception, or a difference is a finding.
#include "bmp.h"
#include "bmp_claims.h"
#include "file_bytes.h"
#include "fuzz_files.h"
#include "heightfield.h"
#include "image.h"
#include "stream.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

namespace {

// Run-length images may claim large bitmaps in a few bytes; they do not stream, and filling them
// only slows the search. Skip claims above 2^16 pixels.
bool claimsLarge(const std::uint8_t* data, std::size_t size)
{
    const auto claim = orvane::fuzz::bmpClaimedSize(data, size);
    return claim && claim->width > 0 && claim->width * claim->height > (std::int64_t{1} << 16);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace orvane;
    if (size == 0 || claimsLarge(data, size))
        return 0;
    const std::string in = orvane::fuzz::scratchFolder("bmp-stream-fuzz") + "/in.bmp";
    const std::string out = orvane::fuzz::scratchFolder("bmp-stream-fuzz") + "/out.png";
    if (std::FILE* f = std::fopen(in.c_str(), "wb")) {
        const bool written = std::fwrite(data, 1, size, f) == size;
        if (std::fclose(f) != 0 || !written)
            std::abort();
    } else {
        std::abort();
    }
    const std::uint8_t pick = data[size - 1];
    NormalMapOptions options;
    options.edges = (pick & 1) != 0 ? Edges::Clamp : Edges::Wrap;
    options.kernel = (pick & 2) != 0 ? Kernel::Sobel5 : Kernel::Sobel;
    const int bandRows = 1 + ((pick >> 2) & 3);

    std::vector<std::uint8_t> whole;
    bool wholeRead = false;
    try {
        const TBitmap bitmap = decodeBmp({data, size}, in);
        const std::size_t n =
            static_cast<std::size_t>(bitmap.Width()) * static_cast<std::size_t>(bitmap.Height());
        std::vector<std::uint16_t> red(n);
        for (std::size_t i = 0; i < n; ++i)
            red[i] = static_cast<std::uint16_t>((bitmap.words()[i] >> 16) & 0xFFu);
        const HeightField field{red.data(), bitmap.Width(), bitmap.Height(), 8};
        for (const auto& block : encodeNormalMapPng(field, options, 8, 1))
            whole.insert(whole.end(), block.begin(), block.end());
        wholeRead = true;
    } catch (const std::exception&) {
    }

    std::remove(out.c_str());
    try {
        const auto bands = cli::bmpBands(in, cli::Channel::Red);
        if (!bands)
            return 0;  // run-length data: read whole
        cli::streamNormalMap(*bands, options, cli::OutputFormat::Png, 8, PngCompression::Fast, out,
                             1, bandRows);
    } catch (const std::exception&) {
        if (wholeRead)
            __builtin_trap();  // the stream refuses what the whole decoder reads
        return 0;
    }
    if (!wholeRead || readFileBytes(out) != whole)
        __builtin_trap();
    return 0;
}
