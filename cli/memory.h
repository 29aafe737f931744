// How much memory a conversion takes, and how much the files converted at once may take together.
#pragma once

#include "formats.h"
#include "probe.h"

#include <cstdint>
#include <optional>
#include <string_view>

namespace orvane::cli {

// A size given on the command line: decimal digits, optionally followed by K, M, G or T (either
// case) for KiB, MiB, GiB or TiB, as `sort -S` reads them. Nothing for anything else, for 0 and
// for values beyond 64 bits.
std::optional<std::uint64_t> parseMemorySize(std::string_view text);

// Half of the memory available now: the kernel's MemAvailable estimate, lowered to what the
// process's memory control group still allows when it sets a limit; half of the physical memory
// when /proc/meminfo cannot be read.
std::uint64_t defaultMemoryBudget();

// The memory converting a picture with these facts into a normal map of `output` format and
// `depth` bits a channel takes at its peak: the larger of the decoding (the format's own figure,
// format_table.h, with the heights copied out of the decoded image) and the writing (the heights
// and the normal map as the output format holds it), plus a fixed allowance for buffers. An
// unknown picture (refused before anything large is allocated) is the allowance.
std::uint64_t conversionMemory(const std::optional<PictureFacts>& picture, OutputFormat output,
                               int depth);

// The accounting that decides when the next file may start. A file starts when nothing else is
// running (so a file larger than the whole budget still converts, alone), or when it need not
// run alone, no file is running alone, and its memory fits beside the files running.
class MemoryBudget {
public:
    explicit MemoryBudget(std::uint64_t limit) : limit_(limit) {}

    std::uint64_t limit() const { return limit_; }
    std::uint64_t used() const { return used_; }
    unsigned running() const { return running_; }

    bool fits(std::uint64_t bytes, bool alone) const;
    // A file starts (precondition: fits) or ends; `bytes` and `alone` as it started with.
    void take(std::uint64_t bytes, bool alone);
    void give(std::uint64_t bytes, bool alone);

private:
    std::uint64_t limit_;
    std::uint64_t used_ = 0;
    unsigned running_ = 0;
    bool aloneRunning_ = false;
};

}  // namespace orvane::cli
