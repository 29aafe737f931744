// Feeds arbitrary bytes to the TIFF decoder (libtiff through our use of it). Damaged input must
// end in EInvalidGraphic and nothing else: any other exception, a sanitizer report, or a result
// whose size does not match its samples is a finding.
#include "errors.h"
#include "format_table.h"
#include "image.h"
#include "tiff.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::span<const std::uint8_t> bytes{data, size};
    (void)orvane::sniffFormat(bytes, size);
    (void)orvane::tiffHeaderFacts(bytes.first(std::min(size, orvane::kHeadBytes)), size);
    try {
        const orvane::SampleImage img = orvane::decodeTiff(bytes, "fuzz.tif");
        const std::size_t n = static_cast<std::size_t>(img.width) *
                              static_cast<std::size_t>(img.height) *
                              static_cast<std::size_t>(img.channels);
        if (img.width <= 0 || img.height <= 0 || img.channels < 1 || img.channels > 4)
            __builtin_trap();
        const std::size_t held = img.depth == 32
                                     ? (img.floating ? img.reals.size() : img.wide.size())
                                     : img.samples.size();
        if (held != n)
            __builtin_trap();
    } catch (const orvane::EInvalidGraphic&) {
    }
    return 0;
}
