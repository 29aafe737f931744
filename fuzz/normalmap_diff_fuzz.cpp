// Differential fuzzing of the normal-map kernel: the fast paths, on one thread and on two, must
// give exactly the references' bits for any heightmap and any options.
//
// Input: byte 0 gives the width and byte 1 the height (1..64 each); byte 2 the options: bit 0
// 16-bit heights, bit 1 DirectX, bit 2 clamped edges, bits 3..5 one of eight strengths (1, 0.1,
// 3.7, 1e-6, 1e6, 40, 0.37 and 2^-41, which is computed in long double throughout); byte 3 the
// kernel (its value modulo 5 in the low three bits: sobel, scharr, prewitt, central, sobel5) and
// the switches: bit 3 invert, bit 4 flip-x, bit 5 unsigned z, bit 6 two channels; the remaining
// bytes, repeated as needed, give the levels (two bytes each for 16-bit heights). The pixel-word
// entry point is checked too, with noise in the bits it must ignore.
#include "heightfield.h"
#include "normalmap.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

template <class T, class Fast, class Reference>
void check(std::size_t n, Fast fast, Reference reference)
{
    std::vector<T> want(n);
    std::vector<T> got(n);
    reference(want.data());
    for (unsigned threads : {1u, 2u}) {
        std::memset(got.data(), 0xAB, n * sizeof(T));
        fast(got.data(), threads);
        if (std::memcmp(got.data(), want.data(), n * sizeof(T)) != 0)
            __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 5)
        return 0;
    const int width = 1 + data[0] % 64;
    const int height = 1 + data[1] % 64;
    const unsigned flags = data[2];
    const unsigned kernelByte = data[3];
    const std::uint8_t* levels = data + 4;
    const std::size_t nLevels = size - 4;
    const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);

    static constexpr long double kStrengths[] = {1.0L, 0.1L,  3.7L,  1e-6L,
                                                 1e6L, 40.0L, 0.37L, 0x1p-41L};
    static constexpr orvane::Kernel kKernels[] = {orvane::Kernel::Sobel, orvane::Kernel::Scharr,
                                                  orvane::Kernel::Prewitt, orvane::Kernel::Central,
                                                  orvane::Kernel::Sobel5};
    orvane::NormalMapOptions options{
        kStrengths[(flags >> 3) & 7u], (flags & 2u) != 0,
        (flags & 4u) != 0 ? orvane::Edges::Clamp : orvane::Edges::Wrap};
    options.kernel = kKernels[(kernelByte & 7u) % 5];
    options.invert = (kernelByte & 8u) != 0;
    options.flipX = (kernelByte & 16u) != 0;
    options.normalZ = (kernelByte & 32u) != 0 ? orvane::NormalZ::Unsigned : orvane::NormalZ::Full;
    options.twoChannel = (kernelByte & 64u) != 0;
    const int depth = (flags & 1u) != 0 ? 16 : 8;
    std::vector<std::uint16_t> samples(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (depth == 8)
            samples[i] = levels[i % nLevels];
        else
            samples[i] = static_cast<std::uint16_t>(levels[(2 * i) % nLevels] |
                                                    (levels[(2 * i + 1) % nLevels] << 8));
    }
    const orvane::HeightField field{samples.data(), width, height, depth};

    check<std::uint32_t>(
        n, [&](std::uint32_t* dst, unsigned t) { orvane::normalMap8(field, options, dst, t); },
        [&](std::uint32_t* dst) { orvane::normalMap8Reference(field, options, dst); });
    check<std::uint16_t>(
        3 * n, [&](std::uint16_t* dst, unsigned t) { orvane::normalMap16(field, options, dst, t); },
        [&](std::uint16_t* dst) { orvane::normalMap16Reference(field, options, dst); });

    if (depth == 8) {
        std::vector<std::uint32_t> words(n);
        std::uint32_t noise = 0x9E3779B9u ^ static_cast<std::uint32_t>(size);
        for (std::size_t i = 0; i < n; ++i) {
            noise = noise * 1664525u + 1013904223u;
            words[i] = (std::uint32_t{samples[i]} << 16) | (noise & 0xFF00FFFFu);
        }
        check<std::uint32_t>(
            n,
            [&](std::uint32_t* dst, unsigned t) {
                orvane::normalMap(words.data(), width, height, dst, t);
            },
            [&](std::uint32_t* dst) {
                orvane::normalMapReference(words.data(), width, height, dst);
            });
    }
    return 0;
}
