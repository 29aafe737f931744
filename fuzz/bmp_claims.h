// What a BMP file's header claims, read the way the decoder reads it, for the fuzzers to skip
// inputs that are correct but only slow the search.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace orvane::fuzz {

struct ClaimedSize {
    std::int64_t width;   // as stored (negative is refused by the decoder)
    std::int64_t height;  // made positive (a negative height means rows top first)
};

// The width and height of the bitmap header after the 14-byte file header: an OS/2 1.x header's
// 16-bit unsigned fields, any other header's 32-bit signed ones; nothing when the file is too
// short to hold them. Both are at most 2^31 in size, so their product fits.
inline std::optional<ClaimedSize> bmpClaimedSize(const std::uint8_t* data, std::size_t size)
{
    if (size < 26)
        return std::nullopt;
    auto le = [data](int at, int n) {
        std::uint32_t v = 0;
        for (int i = n - 1; i >= 0; --i)
            v = (v << 8) | data[at + i];
        return v;
    };
    const bool os2v1 = le(14, 4) == 12;
    const std::int64_t w =
        os2v1 ? std::int64_t{le(18, 2)} : std::int64_t{static_cast<std::int32_t>(le(18, 4))};
    const std::int64_t h =
        os2v1 ? std::int64_t{le(20, 2)} : std::int64_t{static_cast<std::int32_t>(le(22, 4))};
    return ClaimedSize{w, h < 0 ? -h : h};
}

}  // namespace orvane::fuzz
