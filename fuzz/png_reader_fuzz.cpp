// Feeds arbitrary bytes to the PNG decoder, and compares its two ways. Damaged input must end in
// PngError and nothing else: any other exception, a sanitizer report, or a result whose size or
// sample range does not match its header is a finding. decodePng (the direct path for
// non-interlaced files) and the libspng path must agree: both refuse, or both give the same
// image. Two disagreements are allowed, where the direct path is stricter: it refuses as damaged
// compressed data a file whose whole zlib stream zlib itself finds damaged or not of the image's
// length (libspng stops inflating once it has the image), and it refuses a file cut within
// IEND's CRC (which libspng does not miss). Random changes nearly always break a chunk's CRC,
// which would keep the search at the first chunk; so each input is also decoded with every CRC
// made right. The direct path on bytes it may rearrange, watched row by row, must give what
// decodePng gives.
#include "format_table.h"
#include "image.h"
#include "png_reader_paths.h"

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace {

std::uint32_t be32(const std::uint8_t* p)
{
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

void checkImage(const orvane::SampleImage& img)
{
    if (img.width <= 0 || img.height <= 0 || img.channels < 1 || img.channels > 4 ||
        (img.depth != 8 && img.depth != 16))
        __builtin_trap();
    if (img.samples.size() != static_cast<std::size_t>(img.width) *
                                  static_cast<std::size_t>(img.height) *
                                  static_cast<std::size_t>(img.channels))
        __builtin_trap();
    if (img.depth == 8)
        for (std::uint16_t s : img.samples)
            if (s > 255)
                __builtin_trap();
}

struct Outcome {
    std::optional<orvane::SampleImage> image;
    orvane::PngErrorCode code{};
};

template <class F>
Outcome attempt(F&& decode)
{
    Outcome o;
    try {
        o.image = decode();
        checkImage(*o.image);
    } catch (const orvane::PngError& e) {
        o.code = e.code();
    }
    return o;
}

// True when the file's first run of IDAT chunks holds one whole zlib stream that inflates
// (by zlib, independently of both paths) to exactly the filtered rows its IHDR asks for.
// True when the file ends within the CRC of its IEND chunk.
bool cutInIendCrc(const std::uint8_t* f, std::size_t size)
{
    for (std::size_t i = 8; i + 8 <= size;) {
        const std::uint64_t len = be32(f + i);
        if (std::equal(f + i + 4, f + i + 8, "IEND"))
            return len == 0 && size - i < 12;
        if (len > size - i - 12)
            return false;
        i += 12 + len;
    }
    return false;
}

bool zlibStreamIsExact(const std::uint8_t* f, std::size_t size)
{
    if (size < 33)
        return false;
    const std::uint64_t width = be32(f + 16), height = be32(f + 20);
    const unsigned depth = f[24], type = f[25];
    const unsigned channels = type == 2 ? 3 : type == 4 ? 2 : type == 6 ? 4 : 1;
    const std::uint64_t expected = ((width * depth * channels + 7) / 8 + 1) * height;
    if (expected > (std::uint64_t{1} << 28))
        return false;
    std::vector<std::uint8_t> stream;
    bool inIdat = false;
    for (std::size_t i = 33; i + 12 <= size;) {
        const std::uint64_t len = be32(f + i);
        if (len > size - i - 12)
            break;
        const bool idat = std::equal(f + i + 4, f + i + 8, "IDAT");
        if (!idat && inIdat)
            break;
        if (idat) {
            inIdat = true;
            stream.insert(stream.end(), f + i + 8, f + i + 8 + len);
        }
        i += 12 + len;
    }
    std::vector<std::uint8_t> out(expected + 1);
    z_stream z{};
    if (inflateInit(&z) != Z_OK)
        return false;
    z.next_in = stream.data();
    z.avail_in = static_cast<uInt>(stream.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    const int r = inflate(&z, Z_FINISH);
    const bool exact = r == Z_STREAM_END && z.total_out == expected;
    inflateEnd(&z);
    return exact;
}

// The direct path on a copy it may rearrange (the IDATs moved together), watched as rows are
// done: counts that grow up to the height, the height last on success, -1 last on a failure
// after a count; else a finding. Interlaced files go to libspng as decodePng sends them.
Outcome rearrangedAndWatched(const std::uint8_t* data, std::size_t size)
{
    std::vector<std::uint8_t> copy(data, data + size);
    int last = 0;
    const orvane::RowsDone watch = [&](const orvane::SampleImage& image, int rows) {
        if (rows < 0) {
            if (last <= 0)
                __builtin_trap();
            last = -1;
            return;
        }
        if (last < 0 || rows <= last || rows > image.height)
            __builtin_trap();
        last = rows;
    };
    bool interlaced = false;
    Outcome o = attempt([&] {
        if (auto image = orvane::png_detail::decodePngDirectRearranging(copy, "fuzz.png", watch))
            return std::move(*image);
        interlaced = true;
        return orvane::png_detail::decodePngSpng(copy, "fuzz.png");
    });
    if (!interlaced && (o.image ? last != o.image->height : last > 0))
        __builtin_trap();
    return o;
}

void check(const std::uint8_t* data, std::size_t size)
{
    const Outcome direct = attempt([&] { return orvane::decodePng({data, size}, "fuzz.png"); });
    const Outcome rearranged = rearrangedAndWatched(data, size);
    if (direct.image.has_value() != rearranged.image.has_value() ||
        (direct.image && direct.image->samples != rearranged.image->samples) ||
        (!direct.image && direct.code != rearranged.code))
        __builtin_trap();
    const Outcome spng = attempt([&] {
        return orvane::png_detail::decodePngSpng({data, size}, "fuzz.png");
    });
    if (direct.image && spng.image) {
        const auto &a = *direct.image, &b = *spng.image;
        if (a.width != b.width || a.height != b.height || a.channels != b.channels ||
            a.depth != b.depth || a.samples != b.samples)
            __builtin_trap();
        return;
    }
    if (!direct.image && !spng.image)
        return;
    if (spng.image && direct.code == orvane::PngErrorCode::BadCompression &&
        !zlibStreamIsExact(data, size))
        return;
    if (spng.image && direct.code == orvane::PngErrorCode::Truncated && cutInIendCrc(data, size))
        return;
    __builtin_trap();
}

// The same bytes with the CRC of every whole chunk recomputed.
std::vector<std::uint8_t> withGoodCrcs(const std::uint8_t* data, std::size_t size)
{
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    (void)orvane::sniffFormat({data, size}, size);
    check(data, size);
    const std::vector<std::uint8_t> fixed = withGoodCrcs(data, size);
    check(fixed.data(), fixed.size());
    return 0;
}
