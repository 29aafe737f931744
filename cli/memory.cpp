#include "memory.h"

#include "bitmap.h"

#ifdef _WIN32
#include "windows/windows_system.h"
#else
#include <unistd.h>
#endif
#include <algorithm>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

namespace orvane::cli {

namespace {

// The reader's blocks (1 MiB), the writer's list of rows, the filter's caches, the allocator's
// rounding.
constexpr std::uint64_t kFileAllowance = std::uint64_t{4} << 20;

#ifndef _WIN32
std::optional<std::uint64_t> readNumber(const std::string& path)
{
    std::ifstream in(path);
    std::uint64_t value = 0;
    if (in >> value)
        return value;
    return std::nullopt;  // also "max", cgroup v2's "no limit"
}

// What the process's memory control group still allows, when it sets a limit: version 2's
// memory.max and memory.current, or version 1's limit_in_bytes and usage_in_bytes, in the
// group /proc/self/cgroup names (or at the mount's root, which is the group inside a container).
std::optional<std::uint64_t> controlGroupRoom()
{
    std::ifstream groups("/proc/self/cgroup");
    std::string v2;
    std::string v1;
    for (std::string line; std::getline(groups, line);) {
        if (line.starts_with("0::"))
            v2 = line.substr(3);
        const auto memory = line.find(":memory:");
        if (memory != std::string::npos)
            v1 = line.substr(memory + 8);
    }
    const struct {
        std::string base;
        std::string group;
        const char* limit;
        const char* usage;
    } places[] = {
        {"/sys/fs/cgroup", v2, "memory.max", "memory.current"},
        {"/sys/fs/cgroup/memory", v1, "memory.limit_in_bytes", "memory.usage_in_bytes"},
    };
    for (const auto& place : places) {
        for (const std::string& dir : {place.base + place.group, place.base}) {
            const auto limit = readNumber(dir + "/" + place.limit);
            if (!limit)
                continue;
            const std::uint64_t usage = readNumber(dir + "/" + place.usage).value_or(0);
            return *limit > usage ? *limit - usage : 0;
        }
    }
    return std::nullopt;
}

std::optional<std::uint64_t> memAvailable()
{
    std::ifstream in("/proc/meminfo");
    for (std::string line; std::getline(in, line);) {
        if (!line.starts_with("MemAvailable:"))
            continue;
        std::istringstream fields(line.substr(13));
        std::uint64_t kib = 0;
        if (fields >> kib && kib <= std::numeric_limits<std::uint64_t>::max() / 1024)
            return kib * 1024;
    }
    return std::nullopt;
}
#endif

}  // namespace

std::optional<std::uint64_t> parseMemorySize(std::string_view text)
{
    std::uint64_t value = 0;
    std::size_t i = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const auto digit = static_cast<std::uint64_t>(text[i] - '0');
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    if (i == 0)
        return std::nullopt;
    unsigned shift = 0;
    if (i < text.size()) {
        switch (text[i]) {
            case 'K':
            case 'k':
                shift = 10;
                break;
            case 'M':
            case 'm':
                shift = 20;
                break;
            case 'G':
            case 'g':
                shift = 30;
                break;
            case 'T':
            case 't':
                shift = 40;
                break;
            default:
                return std::nullopt;
        }
        ++i;
    }
    if (i != text.size() || value == 0 ||
        value > (std::numeric_limits<std::uint64_t>::max() >> shift))
        return std::nullopt;
    return value << shift;
}

std::uint64_t defaultMemoryBudget()
{
#ifdef _WIN32
    // Windows: the physical memory GlobalMemoryStatusEx finds available; no control groups.
    const std::optional<std::uint64_t> available = windows::availableMemory();
    return available ? *available / 2 : std::uint64_t{1} << 29;
#else
    std::optional<std::uint64_t> available = memAvailable();
    if (!available) {
        const long pages = ::sysconf(_SC_PHYS_PAGES);
        const long pageSize = ::sysconf(_SC_PAGESIZE);
        available = pages > 0 && pageSize > 0
                        ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize)
                        : std::uint64_t{1} << 30;
    }
    if (const auto room = controlGroupRoom(); room && *room < *available)
        available = room;
    return *available / 2;
#endif
}

std::uint64_t conversionMemory(const std::optional<PictureFacts>& picture, OutputFormat output,
                               int depth)
{
    // Beyond the bitmap limits the reader refuses the file before it allocates the pixels.
    if (!picture || !TBitmap::sizeAllowed(picture->header.width, picture->header.height))
        return kFileAllowance;
    const HeaderFacts& facts = picture->header;
    const auto pixels =
        static_cast<std::uint64_t>(facts.width) * static_cast<std::uint64_t>(facts.height);
    // Decoding: the format's own figure. The file's bytes are gone when the heights are copied
    // out of the decoded image, which happens unless it has one channel of samples (the PNG
    // decoder keeps the height's sample alone).
    const bool copied = picture->format == ImageFormat::Bmp ||
                        (picture->format != ImageFormat::Png && facts.channels > 1);
    // 16-bit samples, or 32-bit ones (floats and 32-bit integers) for a 32-bit image.
    const std::uint64_t heights = (facts.depth == 32 ? 4 : 2) * pixels;
    const std::uint64_t whileDecoding =
        formatRow(picture->format).decodeBytes(facts, picture->fileSize);
    const std::uint64_t decoded =
        whileDecoding - std::min(whileDecoding, picture->format == ImageFormat::Bmp
                                                    ? std::uint64_t{0}
                                                    : picture->fileSize);
    const std::uint64_t decoding =
        copied ? std::max(whileDecoding, decoded + heights) : whileDecoding;
    // Writing: the output format's own figure, from the heights, which for a 16-bit PNG keep
    // the room its rows were inflated into.
    const std::uint64_t held = picture->format == ImageFormat::Png && facts.depth == 16
                                   ? 2 * static_cast<std::uint64_t>(facts.channels) * pixels
                                   : heights;
    const std::uint64_t writing = formatRow(output).writeBytes(pixels, held, depth);
    return std::max(decoding, writing) + kFileAllowance;
}

bool MemoryBudget::fits(std::uint64_t bytes, bool alone) const
{
    if (running_ == 0)
        return true;
    return !alone && !aloneRunning_ && bytes <= limit_ && used_ <= limit_ - bytes;
}

void MemoryBudget::take(std::uint64_t bytes, bool alone)
{
    used_ += bytes;
    ++running_;
    if (alone)
        aloneRunning_ = true;
}

void MemoryBudget::give(std::uint64_t bytes, bool alone)
{
    used_ -= bytes;
    --running_;
    if (alone)
        aloneRunning_ = false;
}

}  // namespace orvane::cli
