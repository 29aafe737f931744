// PNG bytes with their CRCs made right, for the PNG fuzzers.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvane::fuzz {

// The bytes of a PNG file with the CRC of every whole chunk recomputed, so that the search goes
// past the CRC checks into what they guard.
inline std::vector<std::uint8_t> withGoodCrcs(const std::uint8_t* data, std::size_t size)
{
    auto be32 = [](const std::uint8_t* p) {
        return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
               (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
    };
    std::vector<std::uint8_t> f(data, data + size);
    for (std::size_t i = 8; i + 12 <= f.size();) {
        const std::uint64_t len = be32(f.data() + i);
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

}  // namespace orvane::fuzz
