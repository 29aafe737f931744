// Round trip of the PNG writer: bytes 0-1 give the width and height (1..64), byte 2 the number
// of threads (1..4), the rest the pixels' colours. encodePng8 (both compressions) and encodePng16
// must give files that our decoder reads back to exactly those samples, and our run-length deflater
// a stream that zlib inflates to its input, on those bytes and on a longer input made of them
// (up to 320 KiB, past a block's end). Anything else is a finding.
#include "deflate_rle.h"
#include "image.h"

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 3)
        return 0;
    const int w = data[0] % 64 + 1, h = data[1] % 64 + 1;
    const unsigned threads = data[2] % 4 + 1;
    const std::uint8_t* rest = data + 3;
    const std::size_t restSize = size - 3;
    auto byteAt = [&](std::size_t i) -> std::uint8_t { return restSize ? rest[i % restSize] : 0; };

    const std::size_t pixels = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
    std::vector<std::uint32_t> words(pixels);
    std::vector<std::uint16_t> rgb16(pixels * 3);
    for (std::size_t i = 0; i < pixels; ++i) {
        words[i] = (std::uint32_t{byteAt(3 * i)} << 16) | (std::uint32_t{byteAt(3 * i + 1)} << 8) |
                   byteAt(3 * i + 2);
        for (std::size_t c = 0; c < 3; ++c)
            rgb16[3 * i + c] =
                static_cast<std::uint16_t>((byteAt(3 * i + c) << 8) | byteAt(3 * i + c + 7));
    }
    const auto png8 = orvane::decodePng(orvane::encodePng8(words.data(), w, h, threads), "8.png");
    for (std::size_t i = 0; i < pixels; ++i)
        for (int c = 0; c < 3; ++c)
            if (png8.samples[3 * i + static_cast<std::size_t>(c)] !=
                ((words[i] >> (16 - 8 * c)) & 0xFF))
                __builtin_trap();
    const auto png16 =
        orvane::decodePng(orvane::encodePng16(rgb16.data(), w, h, threads), "16.png");
    if (png16.samples != rgb16)
        __builtin_trap();
    // The small compression reads back to the same samples as the fast one.
    const auto small8 = orvane::decodePng(
        orvane::encodePng8(words.data(), w, h, threads, orvane::PngCompression::Small), "s8.png");
    if (small8.samples != png8.samples)
        __builtin_trap();

    // The deflater alone on the raw bytes, written in two parts; the stream must inflate to
    // exactly its input.
    auto inflatesTo = [](const std::vector<std::uint8_t>& stream, const std::uint8_t* want,
                         std::size_t n) {
        std::vector<std::uint8_t> out(n + 1);
        z_stream z{};
        if (inflateInit2(&z, -15) != Z_OK)
            __builtin_trap();
        z.next_in = const_cast<std::uint8_t*>(stream.data());
        z.avail_in = static_cast<uInt>(stream.size());
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        const int r = inflate(&z, Z_FINISH);
        const std::size_t got = out.size() - z.avail_out;
        inflateEnd(&z);
        return r == Z_STREAM_END && got == n && (n == 0 || std::memcmp(out.data(), want, n) == 0);
    };
    std::vector<std::uint8_t> stream;
    auto sink = [&](const std::uint8_t* b, std::size_t n) {
        stream.insert(stream.end(), b, b + n);
    };
    const std::size_t half = restSize / 2;
    {
        orvane::png_detail::RleDeflater a(sink);
        a.write(rest, half);
        a.finish(false);
        orvane::png_detail::RleDeflater b(sink);
        b.write(rest + half, restSize - half);
        b.finish(true);
    }
    if (!inflatesTo(stream, rest, restSize))
        __builtin_trap();

    // A longer input, past the first 64 KiB of a block (which decide whether the rest is
    // searched for repeated strings) and up to past a block's end: the fuzz bytes over and over,
    // in stretches of 4 KiB that the bytes choose to leave as they are (repeats) or to scramble
    // with a counter (noise).
    if (restSize >= 2) {
        const std::size_t length = 65536 - 512 + std::size_t{data[0]} * 1024;
        std::vector<std::uint8_t> longer(length);
        std::uint32_t noise = data[1];
        for (std::size_t i = 0; i < length; ++i) {
            const bool scramble = (rest[(i / 4096) % restSize] & 1) != 0;
            noise = noise * 1103515245u + 12345u;
            const std::uint8_t b = rest[i % restSize];
            longer[i] = scramble ? static_cast<std::uint8_t>(b ^ (noise >> 24)) : b;
        }
        stream.clear();
        {
            orvane::png_detail::RleDeflater d(sink);
            d.write(longer.data(), length);
            d.finish(true);
        }
        if (!inflatesTo(stream, longer.data(), length))
            __builtin_trap();
    }
    return 0;
}
