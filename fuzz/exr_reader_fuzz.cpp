// Feeds arbitrary bytes to the EXR decoder (the OpenEXR library through our use of it): the
// default channel, and a channel named by the last byte. Damaged input must end in
// EInvalidGraphic and nothing else: any other exception, a sanitizer report, or a result whose
// size does not match its samples is a finding.
#include "errors.h"
#include "exr.h"
#include "format_table.h"
#include "image.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

namespace {

void decodeOnce(std::span<const std::uint8_t> bytes, const std::string& channel)
{
    try {
        const orvane::SampleImage img = orvane::decodeExr(bytes, "fuzz.exr", channel);
        const std::size_t n =
            static_cast<std::size_t>(img.width) * static_cast<std::size_t>(img.height);
        if (img.width <= 0 || img.height <= 0 || img.channels != 1 || img.depth != 32)
            __builtin_trap();
        if ((img.floating ? img.reals.size() : img.wide.size()) != n)
            __builtin_trap();
    } catch (const orvane::EInvalidGraphic&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::span<const std::uint8_t> bytes{data, size};
    (void)orvane::sniffFormat(bytes, size);
    (void)orvane::exrHeaderFacts(bytes.first(std::min(size, orvane::kHeadBytes)), size);
    (void)orvane::exrChannels(bytes);
    decodeOnce(bytes, {});
    // A channel name the seeds have or lack, chosen by the file's last byte.
    static const char* const names[] = {"R", "G", "B", "Y", "Z", "A"};
    if (size > 0)
        decodeOnce(bytes, names[data[size - 1] % 6]);
    return 0;
}
