// Feeds arbitrary bytes to the BMP decoder. Damaged input must end in BmpError and nothing
// else: any other exception, a sanitizer report or a pixel word with its unused top byte set is
// a finding.
#include "bmp.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

std::uint32_t le(const std::uint8_t* p, int n)
{
    std::uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

// A run-length image may legally claim up to TBitmap's 2^28 pixels in a few bytes; filling that
// is correct but slow, and a few such inputs cut the search's speed tenfold. Skip headers that
// claim more than 2^18 pixels within the limits: dimensions beyond the limits still go through,
// since the decoder refuses those before allocating anything.
bool claimsHugeButAllowedBitmap(const std::uint8_t* data, std::size_t size)
{
    if (size < 26)
        return false;
    const bool os2v1 = le(data + 14, 4) == 12;
    const std::int64_t w = os2v1 ? le(data + 18, 2) : static_cast<std::int32_t>(le(data + 18, 4));
    std::int64_t h = os2v1 ? le(data + 20, 2) : static_cast<std::int32_t>(le(data + 22, 4));
    h = h < 0 ? -h : h;
    return orvane::TBitmap::sizeAllowed(w, h) && w * h > (std::int64_t{1} << 18);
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
