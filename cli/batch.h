// A numbered series of heightmaps in one folder, converted on several threads.
#pragma once

#include "formats.h"

#include <cstdint>
#include <cstdio>
#include <string>

namespace orvane::cli {

struct BatchSettings {
    std::string folder;
    std::string prefix = "test_";
    std::int32_t first = 1;
    std::int32_t last = 30;
    unsigned jobs = 0;         // files converted at once; 0: one per core
    std::uint64_t memory = 0;  // bytes the files converted at once may take; 0: defaultMemoryBudget
    std::string inputExtension = "bmp";  // used verbatim; the content decides how it is read
    OutputFormat format = OutputFormat::Bmp;
    ConversionOptions options;
};

// Converts folder/<prefix><n>.<inputExtension> into folder/normalmap<n>.<format's extension>
// for n = first..last, with convertImage and `options`.
//
// When last < first nothing is done, and one line on `report` says so; the run counts as a
// success. A folder that cannot be looked at or is no folder is one line on `report`, and
// nothing else is done. Otherwise a missing input (FileExists false) or a file that fails to
// load, convert or save is reported as one line on `report` ("orvane: " and a line from
// messages.h naming the file), in the order of the numbers whatever the number of jobs, and the
// run goes on.
//
// Up to `jobs` files are converted at once, each with a one-thread filter (a single job lets the
// filter use every core), and a file starts only when the memory its conversion takes (from its
// header, see conversionMemory) fits beside the files running within `memory`; a file larger
// than that converts alone. The files written do not depend on `jobs` or `memory`: files run one
// at a time in the order of the numbers when an input may be the output of another number (see
// inputsMayBeOutputs), and a number whose input or output name is a symbolic link, or a file
// with more than one hard link, runs alone, after every number before it and before any after
// it.
//
// When `showProgress`, a "processed k of n" line is kept up to date on `report` with carriage
// returns and erased at the end. Returns true when every file of the series was converted.
bool runBatch(const BatchSettings& settings, std::FILE* report, bool showProgress);

// True when an input name of the series may be the output name of another number: the prefix's
// last component is "normalmap" (in any case) followed by more text, so that with prefix
// "normalmap1" the input of 5 is the output of 15. With the prefix "normalmap" itself each
// number reads and writes its own file only.
bool inputsMayBeOutputs(const std::string& prefix);

}  // namespace orvane::cli
