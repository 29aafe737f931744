#include "batch.h"

#include "convert.h"
#include "memory.h"
#include "messages.h"
#include "probe.h"
#include "scheduler.h"
#include "series.h"

#include <sys/stat.h>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

#include "posix_files.h"

namespace orvane::cli {

namespace {

// What is known of one number before it starts.
struct NumberPlan {
    std::string input;
    std::string output;
    // The input or the output name is a symbolic link or a file with other hard links, which
    // may be a file another number reads or writes: the number runs with nothing else, when
    // every number before it is done.
    bool alone = false;
    std::optional<std::string> refusal;  // its input is missing, or no file
    std::uint64_t memory = 0;
};

bool mayBeAnotherName(const std::string& name)
{
    struct stat st {};
    return ::lstat(name.c_str(), &st) == 0 &&
           (S_ISLNK(st.st_mode) || (S_ISREG(st.st_mode) && st.st_nlink > 1));
}

// A series name ending in ".bmp" with `extension` in its place.
std::string withExtension(std::string name, std::string_view extension)
{
    name.resize(name.size() - 3);
    name += extension;
    return name;
}

// The report line for a series input that is not a regular file: a folder or another kind of
// file of that name is said to be one, anything else is missing.
std::string absentLine(const std::string& input)
{
    const auto problem = heightmapProblem(input);
    if (problem == FileProblem::IsFolder || problem == FileProblem::NotRegularFile)
        return problemLine(*problem, input);
    return problemLine(FileProblem::Missing, input);
}

// Looks at the files of number n; run in the order of the numbers, one at a time.
NumberPlan planNumber(const BatchSettings& s, std::int64_t n)
{
    NumberPlan plan;
    plan.input = withExtension(seriesInputName(s.folder, s.prefix, n), s.inputExtension);
    plan.output = withExtension(seriesOutputName(s.folder, n), extensionOf(s.format));
    plan.alone = mayBeAnotherName(plan.input) || mayBeAnotherName(plan.output);
    // A number that runs alone looks at its input only when its turn comes, after the numbers
    // before it have written their files.
    if (!plan.alone) {
        if (!FileExists(plan.input))
            plan.refusal = absentLine(plan.input);
        else
            plan.memory = conversionMemory(probePicture(plan.input), s.format, s.options.depth);
    }
    return plan;
}

// The report line for a number that has started, or nothing when its file was converted.
std::optional<std::string> convertNumber(const BatchSettings& s, const NumberPlan& plan,
                                         unsigned threads)
{
    if (plan.alone && !FileExists(plan.input))
        return absentLine(plan.input);
    return convertImage(plan.input, plan.output, s.format, s.options, threads);
}

// One line on `report` and false when the folder of the series cannot be used.
bool folderUsable(const std::string& folder, std::FILE* report)
{
    struct stat st {};
    std::string line;
    if (::stat(folder.c_str(), &st) != 0)
        line = folderLine(folder, std::strerror(errno));
    else if (!S_ISDIR(st.st_mode))
        line = problemLine(FileProblem::NotAFolder, folder);
    else
        return true;
    const std::string text = reportLine(line);
    std::fwrite(text.data(), 1, text.size(), report);
    return false;
}

}  // namespace

bool inputsMayBeOutputs(const std::string& prefix)
{
    const auto slash = prefix.rfind('/');
    std::string last = slash == std::string::npos ? prefix : prefix.substr(slash + 1);
    // Case-insensitive file systems (FAT, exFAT) are mounted on Linux too.
    std::transform(last.begin(), last.end(), last.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const std::string outputStem = "normalmap";
    return last.size() > outputStem.size() && last.starts_with(outputStem);
}

bool runBatch(const BatchSettings& settings, std::FILE* report, bool showProgress)
{
    if (settings.last < settings.first) {
        const std::string text = reportLine(emptyRangeLine(settings.first, settings.last));
        std::fwrite(text.data(), 1, text.size(), report);
        return true;
    }
    if (!folderUsable(settings.folder, report))
        return false;

    const std::int64_t first = settings.first;
    const std::int64_t count = std::int64_t{settings.last} - first + 1;
    unsigned jobs = settings.jobs != 0 ? settings.jobs : std::thread::hardware_concurrency();
    // Only the numbers' own order then gives the same files every time.
    if (jobs == 0 || inputsMayBeOutputs(settings.prefix))
        jobs = 1;
    const ScheduleSettings schedule{count, jobs,
                                    settings.memory != 0 ? settings.memory : defaultMemoryBudget(),
                                    report, showProgress};
    return runScheduled(
        schedule, [&](std::int64_t i) { return planNumber(settings, first + i); },
        [&](std::int64_t, const NumberPlan& plan, unsigned threads) {
            return convertNumber(settings, plan, threads);
        });
}

}  // namespace orvane::cli
