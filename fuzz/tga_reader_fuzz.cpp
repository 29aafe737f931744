// Feeds arbitrary bytes to the TGA decoder. Damaged input must end in TgaError and nothing
// else: any other exception, a sanitizer report, or a result whose size or sample range does not
// match its header is a finding.
#include "format_table.h"
#include "image.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    (void)orvane::sniffFormat({data, size}, size);
    try {
        const orvane::SampleImage img = orvane::decodeTga({data, size}, "fuzz.tga");
        if (img.width <= 0 || img.height <= 0 || img.channels < 1 || img.channels > 4 ||
            img.depth != 8)
            __builtin_trap();
        if (img.samples.size() != static_cast<std::size_t>(img.width) *
                                      static_cast<std::size_t>(img.height) *
                                      static_cast<std::size_t>(img.channels))
            __builtin_trap();
        for (std::uint16_t s : img.samples)
            if (s > 255)
                __builtin_trap();
    } catch (const orvane::TgaError&) {
    }
    return 0;
}
