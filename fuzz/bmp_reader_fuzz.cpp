// Feeds arbitrary bytes to the BMP decoder. Damaged input must end in BmpError and nothing
// else: any other exception, a sanitizer report or a pixel word with its unused top byte set is
// a finding.
#include "bmp.h"
#include "bmp_claims.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

// A run-length image may legally claim up to TBitmap's 2^28 pixels in a few bytes; filling that
// is correct but slow, and a few such inputs cut the search's speed tenfold. Skip headers that
// claim more than 2^18 pixels within the limits: dimensions beyond the limits still go through,
// since the decoder refuses those before allocating anything.
bool claimsHugeButAllowedBitmap(const std::uint8_t* data, std::size_t size)
{
    const auto claim = orvane::fuzz::bmpClaimedSize(data, size);
    return claim && orvane::TBitmap::sizeAllowed(claim->width, claim->height) &&
           claim->width * claim->height > (std::int64_t{1} << 18);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (claimsHugeButAllowedBitmap(data, size))
        return 0;
    try {
        const orvane::TBitmap b = orvane::decodeBmp({data, size}, "fuzz.bmp");
        if (b.Empty())
            __builtin_trap();  // a decoded bitmap always has pixels
        const std::size_t n =
            static_cast<std::size_t>(b.Width()) * static_cast<std::size_t>(b.Height());
        for (std::size_t i = 0; i < n; ++i)
            if (b.words()[i] > 0x00FFFFFFu)
                __builtin_trap();
    } catch (const orvane::BmpError&) {
    }
    return 0;
}
