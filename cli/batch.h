// A numbered series of heightmaps in one folder, converted on several threads.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace orvane::cli {

struct BatchSettings {
    std::string folder;
    std::string prefix = "test_";
    std::int32_t first = 1;
    std::int32_t last = 30;
    unsigned jobs = 0;  // files converted at once; 0: one per core
};

// Converts folder/<prefix><n>.bmp into folder/normalmap<n>.bmp for n = first..last (nothing when
// last < first). A missing input (FileExists false) or a file that fails to load, convert or
// save is reported as one line on `report`, "orvane: missing: <file>" or "orvane: <reason naming
// the file>", in the order of the numbers whatever the number of jobs, and the run goes on.
// Each of the `jobs` workers converts whole files with a one-thread filter; a single worker lets
// the filter use every core. The files written do not depend on `jobs`. When `showProgress`,
// a "processed k of n" line is kept up to date on `report` with carriage returns and erased at
// the end. Returns true when every file of the series was converted.
bool runBatch(const BatchSettings& settings, std::FILE* report, bool showProgress);

}  // namespace orvane::cli
