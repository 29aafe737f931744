// Small PNG files written for the tests with zlib, independently of our own encoder: rows
// unfiltered, one IDAT chunk.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace orvane::test_support {

inline void putBe32(std::vector<std::uint8_t>& v, std::uint32_t x)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        v.push_back(static_cast<std::uint8_t>(x >> shift));
}

// Appends a chunk of `type` holding `data`, with its length and CRC.
inline void putChunk(std::vector<std::uint8_t>& file, const char* type,
                     const std::vector<std::uint8_t>& data)
{
    putBe32(file, static_cast<std::uint32_t>(data.size()));
    const std::size_t start = file.size();
    file.insert(file.end(), type, type + 4);
    file.insert(file.end(), data.begin(), data.end());
    putBe32(file, static_cast<std::uint32_t>(
                      crc32(0, file.data() + start, static_cast<uInt>(file.size() - start))));
}

// A non-interlaced PNG of `channels` (1 grey, 3 RGB) samples of `depth` (8 or 16) bits a pixel,
// rows top first; `badRow`, if any, gets the filter type 7, which does not exist.
inline std::vector<std::uint8_t> pngFile(const std::vector<std::uint16_t>& samples, int width,
                                         int height, int channels, int depth, int badRow = -1)
{
    std::vector<std::uint8_t> raw;
    for (int y = 0; y < height; ++y) {
        raw.push_back(y == badRow ? 7 : 0);
        for (int i = 0; i < width * channels; ++i) {
            const std::uint16_t v =
                samples[static_cast<std::size_t>(y) * static_cast<std::size_t>(width * channels) +
                        static_cast<std::size_t>(i)];
            if (depth == 16)
                raw.push_back(static_cast<std::uint8_t>(v >> 8));
            raw.push_back(static_cast<std::uint8_t>(v));
        }
    }
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    std::vector<std::uint8_t> z(size);
    if (compress2(z.data(), &size, raw.data(), static_cast<uLong>(raw.size()), 1) != Z_OK)
        throw std::runtime_error("zlib could not compress a test PNG's rows");
    z.resize(size);
    std::vector<std::uint8_t> file = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<std::uint8_t> ihdr;
    putBe32(ihdr, static_cast<std::uint32_t>(width));
    putBe32(ihdr, static_cast<std::uint32_t>(height));
    ihdr.insert(ihdr.end(), {static_cast<std::uint8_t>(depth),
                             static_cast<std::uint8_t>(channels == 1 ? 0 : 2), 0, 0, 0});
    putChunk(file, "IHDR", ihdr);
    putChunk(file, "IDAT", z);
    putChunk(file, "IEND", {});
    return file;
}

}  // namespace orvane::test_support
