#include "many.h"

#include "convert.h"
#include "memory.h"
#include "messages.h"
#include "probe.h"
#include "scheduler.h"
#ifdef _WIN32
#include "windows/windows_system.h"
#endif

#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "posix_files.h"

namespace orvane::cli {

namespace {

namespace fs = std::filesystem;

std::string baseName(const std::string& path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The name without its extension, and the extension (empty when there is none).
std::pair<std::string, std::string> splitExtension(const std::string& name)
{
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0)
        return {name, {}};
    return {name.substr(0, dot), name.substr(dot + 1)};
}

#ifdef _WIN32
// The same name as Windows compares names (windows_system.h).
std::string sameNameKey(const std::string& path)
{
    return windows::sameNameKey(path);
}

// A UTF-8 name as a path: std::filesystem takes a plain string on Windows in the ANSI code page.
fs::path pathOf(const std::string& name)
{
    return fs::path(std::u8string(name.begin(), name.end()));
}
#else
// The same name, however it was written: absolute and without "." and ".." steps, with the
// folder's symbolic links resolved where it exists.
std::string sameNameKey(const std::string& path)
{
    std::error_code error;
    fs::path absolute = fs::absolute(path, error);
    if (error)
        absolute = path;
    const fs::path folder = absolute.parent_path();
    const fs::path resolved = fs::weakly_canonical(folder, error);
    return ((error ? folder : resolved) / absolute.filename()).lexically_normal().string();
}

const std::string& pathOf(const std::string& name)
{
    return name;
}
#endif

struct FileId {
    std::uint64_t device;  // on Windows the volume's serial number and the file's index
    std::uint64_t inode;
    auto operator<=>(const FileId&) const = default;
};

// The regular file `path` names, following links; "-" names the descriptor `standard`. Only a
// regular file is replaced by a write: a pipe, a socket or a device that is both an input and
// an output (a socket as standard input and output) loses nothing.
std::optional<FileId> fileId(const std::string& path, int standard)
{
    struct stat st {};
    if ((path == "-" ? ::fstat(standard, &st) : ::stat(path.c_str(), &st)) != 0 ||
        !S_ISREG(st.st_mode))
        return std::nullopt;
    return FileId{st.st_dev, st.st_ino};
}

// sameNameKey, but for "-", which is standard input or output whatever the folder: a key that
// no absolute path can be.
std::string nameKey(const std::string& path, const char* standard)
{
    return path == "-" ? standard : sameNameKey(path);
}

void write(std::FILE* report, const std::string& line)
{
    const std::string text = reportLine(line);
    std::fwrite(text.data(), 1, text.size(), report);
}

}  // namespace

std::vector<std::string> outputRefusals(const std::vector<std::string>& inputs,
                                        const std::vector<std::string>& outputs)
{
    std::map<std::string, std::size_t> inputNames;
    std::map<FileId, std::size_t> inputFiles;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        inputNames.emplace(nameKey(inputs[i], "<standard input>"), i);
        if (const auto id = fileId(inputs[i], STDIN_FILENO))
            inputFiles.emplace(*id, i);
    }
    std::vector<std::string> lines;
    std::map<std::string, std::size_t> outputNames;
    std::map<FileId, std::size_t> outputFiles;
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        const std::string key = nameKey(outputs[i], "<standard output>");
        const auto id = fileId(outputs[i], STDOUT_FILENO);
        std::optional<std::size_t> input;
        if (const auto it = inputNames.find(key); it != inputNames.end())
            input = it->second;
        else if (const auto at = id ? inputFiles.find(*id) : inputFiles.end();
                 at != inputFiles.end())
            input = at->second;
        if (input) {
            lines.push_back(overwritesInputLine(outputs[i], inputs[*input]));
            continue;
        }
        std::optional<std::size_t> earlier;
        if (const auto it = outputNames.find(key); it != outputNames.end())
            earlier = it->second;
        else if (const auto at = id ? outputFiles.find(*id) : outputFiles.end();
                 at != outputFiles.end())
            earlier = at->second;
        if (earlier) {
            lines.push_back(sameOutputLine(outputs[i], inputs[*earlier], inputs[i]));
            continue;
        }
        outputNames.emplace(key, i);
        if (id)
            outputFiles.emplace(*id, i);
    }
    return lines;
}

OutputFormat defaultOutputFormat(const std::string& heightmap)
{
    return outputFormatNamed(splitExtension(baseName(heightmap)).second)
        .value_or(OutputFormat::Png);
}

std::string manyOutputName(const std::string& heightmap, const std::string& folder,
                           const std::string& suffix, const std::optional<OutputFormat>& format)
{
    std::string name = folder;
    if (!name.ends_with('/'))
        name += '/';
    name += splitExtension(baseName(heightmap)).first;
    name += suffix;
    name += '.';
    name += extensionOf(format.value_or(defaultOutputFormat(heightmap)));
    return name;
}

ManyResult runMany(const ManyRequest& request, std::FILE* report, bool showProgress)
{
    const auto& inputs = request.heightmaps;
    const auto count = static_cast<std::int64_t>(inputs.size());
    std::vector<std::string> outputs;
    std::vector<OutputFormat> formats;
    for (const auto& input : inputs) {
        outputs.push_back(manyOutputName(input, request.folder, request.suffix, request.format));
        formats.push_back(request.format.value_or(defaultOutputFormat(input)));
    }
    const auto refused = outputRefusals(inputs, outputs);
    for (const auto& line : refused)
        write(report, line);
    if (!refused.empty())
        return ManyResult::Refused;

    std::error_code error;
    fs::create_directories(pathOf(request.folder), error);
    if (error) {
        write(report, folderLine(request.folder, error.message()));
        return ManyResult::SomeFailed;
    }

    unsigned jobs = request.jobs != 0 ? request.jobs : std::thread::hardware_concurrency();
    struct Plan {
        std::optional<std::string> refusal;  // the heightmap cannot be one
        std::uint64_t memory = 0;
        bool alone = false;
    };
    const ScheduleSettings schedule{count, jobs == 0 ? 1 : jobs,
                                    request.memory != 0 ? request.memory : defaultMemoryBudget(),
                                    report, showProgress};
    const bool all = runScheduled(
        schedule,
        [&](std::int64_t i) {
            const auto index = static_cast<std::size_t>(i);
            Plan plan;
            if (const auto problem = heightmapProblem(inputs[index]))
                plan.refusal = problemLine(*problem, inputs[index]);
            else
                plan.memory = conversionMemory(probePicture(inputs[index]), formats[index],
                                               request.options.depth);
            return plan;
        },
        [&](std::int64_t i, const Plan&, unsigned threads) {
            const auto index = static_cast<std::size_t>(i);
            return convertImage(inputs[index], outputs[index], formats[index], request.options,
                                threads);
        });
    return all ? ManyResult::AllConverted : ManyResult::SomeFailed;
}

}  // namespace orvane::cli
