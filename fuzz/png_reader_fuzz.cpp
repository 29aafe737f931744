// Feeds arbitrary bytes to the PNG reader, from memory (decodePng on bytes it must leave alone)
// and from disk (readPng on a scratch file, which rearranges the bytes it read: the image data
// of several IDAT chunks moved together), watched row by row. Damaged input must end in
// PngError and nothing else: any other exception, a sanitizer report, or a result whose size or
// sample range does not match its header is a finding, and so is any difference between the
// two ways (one accepts, the other refuses, other samples, another error code), a watch that
// does not see counts that grow up to the height, and a decode keeping one sample of each pixel
// that differs from that sample of the whole decode. Random changes nearly always break a
// chunk's CRC, which would keep the search at the first chunk; so each input is also decoded
// with every CRC made right.
#include "format_table.h"
#include "image.h"
#include "png_crcs.h"

#include <unistd.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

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

// The scratch file readPng reads, made once per process and removed at its end.
class ScratchFile {
public:
    ScratchFile()
    {
        const char* tmp = std::getenv("TMPDIR");
        path_ =
            std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/png_reader_fuzz-XXXXXX";
        const int fd = mkstemp(path_.data());
        if (fd < 0)
            __builtin_trap();
        close(fd);
    }
    ~ScratchFile() { std::remove(path_.c_str()); }
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;

    const std::string& write(const std::uint8_t* data, std::size_t size) const
    {
        std::FILE* f = std::fopen(path_.c_str(), "wb");
        if (f == nullptr || (size > 0 && std::fwrite(data, 1, size, f) != size) ||
            std::fclose(f) != 0)
            __builtin_trap();
        return path_;
    }

private:
    std::string path_;
};

// readPng on the bytes written to disk, watched as rows are done: counts that grow up to the
// height, the height last on success, -1 last on a failure after a count; else a finding.
Outcome fromDiskAndWatched(const std::uint8_t* data, std::size_t size)
{
    static const ScratchFile scratch;
    const std::string& path = scratch.write(data, size);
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
    Outcome o = attempt([&] { return orvane::readPng(path, watch); });
    if (o.image ? last != o.image->height : last > 0)
        __builtin_trap();
    return o;
}

void check(const std::uint8_t* data, std::size_t size)
{
    const Outcome memory = attempt([&] { return orvane::decodePng({data, size}, "fuzz.png"); });
    const Outcome disk = fromDiskAndWatched(data, size);
    if (memory.image.has_value() != disk.image.has_value())
        __builtin_trap();
    if (memory.image) {
        const auto &a = *memory.image, &b = *disk.image;
        if (a.width != b.width || a.height != b.height || a.channels != b.channels ||
            a.depth != b.depth || a.samples != b.samples)
            __builtin_trap();
    } else if (memory.code != disk.code) {
        __builtin_trap();
    }
    // The last sample of each pixel kept alone: that sample of the whole decode, or the same
    // refusal.
    const orvane::PngChannelChoice last = [](int channels) { return channels - 1; };
    const Outcome kept = attempt([&] {
        return orvane::decodePng({data, size}, "fuzz.png", {}, last);
    });
    if (kept.image.has_value() != memory.image.has_value() ||
        (!kept.image && kept.code != memory.code))
        __builtin_trap();
    if (kept.image) {
        const auto &a = *memory.image, &b = *kept.image;
        const auto channels = static_cast<std::size_t>(a.channels);
        if (b.channels != 1 || b.depth != a.depth)
            __builtin_trap();
        for (std::size_t i = 0; i < b.samples.size(); ++i)
            if (b.samples[i] != a.samples[i * channels + channels - 1])
                __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    (void)orvane::sniffFormat({data, size}, size);
    check(data, size);
    const std::vector<std::uint8_t> fixed = orvane::fuzz::withGoodCrcs(data, size);
    check(fixed.data(), fixed.size());
    return 0;
}
