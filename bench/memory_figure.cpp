// The memory budget's figure for converting one file: what the many-file convert and batch count
// for it before it starts. bench/memory-budget.sh sets it beside the measured peak.
//   orvane_memory_figure HEIGHTMAP FORMAT DEPTH
#include "formats.h"
#include "memory.h"
#include "probe.h"

#include <cstdio>
#include <string>

int main(int argc, char** argv)
{
    using namespace orvane::cli;
    if (argc != 4) {
        std::fprintf(stderr, "usage: orvane_memory_figure HEIGHTMAP FORMAT DEPTH\n");
        return 2;
    }
    const auto format = outputFormatNamed(argv[2]);
    if (!format) {
        std::fprintf(stderr, "unknown output format %s\n", argv[2]);
        return 2;
    }
    std::printf("%llu\n", static_cast<unsigned long long>(conversionMemory(
                              probePicture(argv[1]), *format, std::stoi(argv[3]))));
    return 0;
}
