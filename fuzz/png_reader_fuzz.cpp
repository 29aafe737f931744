// Feeds arbitrary bytes to the PNG decoder. Damaged input must end in PngError and nothing
// else: any other exception, a sanitizer report, or a result whose size or sample range does not
// match its header is a finding. Random changes nearly always break a chunk's CRC, which would
// keep the search at the first chunk; so each input is also decoded with every CRC made right.
#include "image.h"

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

void check(const std::uint8_t* data, std::size_t size)
{
    try {
        const orvane::SampleImage img = orvane::decodePng({data, size}, "fuzz.png");
        if (img.width <= 0 || img.height <= 0 || img.channels < 1 || img.channels > 4 ||
            (img.depth != 8 && img.depth != 16))
            __builtin_trap();
        if (img.samples.size() != static_cast<std::size_t>(img.width) *
                                      static_cast<std::size_t>(img.height) *
                                      static_cast<std::size_t>(img.channels))
            __builtin_trap();
        if (img.depth == 8)
            for (std::uint16_t s : img.samples)
                if (s > 255)
                    __builtin_trap();
    } catch (const orvane::PngError&) {
    }
}

// The same bytes with the CRC of every whole chunk recomputed.
std::vector<std::uint8_t> withGoodCrcs(const std::uint8_t* data, std::size_t size)
{
    std::vector<std::uint8_t> f(data, data + size);
    for (std::size_t i = 8; i + 12 <= f.size();) {
        const std::uint64_t len =
            (std::uint64_t{f[i]} << 24) | (f[i + 1] << 16) | (f[i + 2] << 8) | f[i + 3];
        if (len > f.size() - i - 12)
            break;
        const auto crc =
            static_cast<std::uint32_t>(crc32(0, f.data() + i + 4, static_cast<uInt>(len + 4)));
        std::uint8_t* c = f.data() + i + 8 + len;
        c[0] = static_cast<std::uint8_t>(crc >> 24);
        c[1] = static_cast<std::uint8_t>(crc >> 16);
        c[2] = static_cast<std::uint8_t>(crc >> 8);
        c[3] = static_cast<std::uint8_t>(crc);
        i += 12 + len;
    }
    return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    (void)orvane::sniffFormat({data, size}, size);
    check(data, size);
    const std::vector<std::uint8_t> fixed = withGoodCrcs(data, size);
    check(fixed.data(), fixed.size());
    return 0;
}
