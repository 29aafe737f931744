// Differential fuzzing of the normal-map kernel: the fast path, on one thread and on two, must
// give exactly the reference's bits for any heightmap.
//
// Input: byte 0 gives the width and byte 1 the height (1..64 each); the remaining bytes, repeated
// as needed, give the red levels. The other bits of each source word are filled with noise that
// the kernel must ignore.
#include "normalmap.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 3)
        return 0;
    const int width = 1 + data[0] % 64;
    const int height = 1 + data[1] % 64;
    const std::uint8_t* levels = data + 2;
    const std::size_t nLevels = size - 2;
    const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);

    std::vector<std::uint32_t> src(n);
    std::uint32_t noise = 0x9E3779B9u ^ static_cast<std::uint32_t>(size);
    for (std::size_t i = 0; i < n; ++i) {
        noise = noise * 1664525u + 1013904223u;
        src[i] = (std::uint32_t{levels[i % nLevels]} << 16) | (noise & 0xFF00FFFFu);
    }

    std::vector<std::uint32_t> want(n);
    std::vector<std::uint32_t> got(n);
    orvane::normalMapReference(src.data(), width, height, want.data());
    for (unsigned threads : {1u, 2u}) {
        std::memset(got.data(), 0xAB, n * sizeof(std::uint32_t));
        orvane::normalMap(src.data(), width, height, got.data(), threads);
        if (std::memcmp(got.data(), want.data(), n * sizeof(std::uint32_t)) != 0)
            __builtin_trap();
    }
    return 0;
}
