// Feeds arbitrary bytes to the PFM decoder, and the same bytes as a RAW file laid out as the
// first byte says. Damaged input must end in EInvalidGraphic and nothing else: any other
// exception, a sanitizer report, or a result whose size does not match its samples is a finding.
#include "errors.h"
#include "format_table.h"
#include "image.h"
#include "raw.h"

#include <cstddef>
#include <cstdint>

namespace {

void checkImage(const orvane::SampleImage& img)
{
    const std::size_t n = static_cast<std::size_t>(img.width) *
                          static_cast<std::size_t>(img.height) *
                          static_cast<std::size_t>(img.channels);
    if (img.width <= 0 || img.height <= 0)
        __builtin_trap();
    if (img.floating ? img.reals.size() != n : img.samples.size() != n)
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::span<const std::uint8_t> bytes{data, size};
    (void)orvane::sniffFormat(bytes, size);
    (void)orvane::pfmHeaderFacts(bytes, size);
    try {
        const orvane::SampleImage img = orvane::decodePfm(bytes, "fuzz.pfm");
        if (img.depth != 32 || !img.floating || (img.channels != 1 && img.channels != 3))
            __builtin_trap();
        checkImage(img);
    } catch (const orvane::EInvalidGraphic&) {
    }
    if (size == 0)
        return 0;
    orvane::RawOptions options;
    options.bigEndian = (data[0] & 1) != 0;
    options.flipRows = (data[0] & 2) != 0;
    if ((data[0] & 4) != 0)
        options.size = std::pair<std::int64_t, std::int64_t>{1 + (data[0] >> 4), 1 + (data[0] & 8)};
    try {
        checkImage(
            orvane::decodeRaw(bytes.subspan(1), "fuzz.raw", (data[0] & 128) ? 4 : 2, options));
    } catch (const orvane::EInvalidGraphic&) {
    }
    return 0;
}
