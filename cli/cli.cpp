#include "cli.h"

#include "batch.h"
#include "convert.h"
#include "messages.h"
#include "options.h"
#include "version.h"

#include <unistd.h>
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

namespace {

constexpr std::string_view kUsage =
    "Usage: orvane convert HEIGHTMAP.bmp NORMALMAP.bmp\n"
    "       orvane batch FOLDER [--prefix TEXT] [--first N] [--last M] [--jobs J]\n"
    "                           [--memory SIZE]\n"
    "       orvane --help | --version\n"
    "       orvane [[--] HEIGHTMAP.bmp]\n";

constexpr std::string_view kHelp =
    "Turns BMP heightmaps (red channel = height) into tangent-space normal maps.\n"
    "Without arguments orvane opens its window; with a command it runs without one.\n"
    "Given one heightmap instead of a command, it opens the window with that file loaded\n"
    "(\"--\" first reaches a file named like a command).\n"
    "\n"
    "  convert HEIGHTMAP NORMALMAP\n"
    "      Writes the normal map of HEIGHTMAP, at its size, to NORMALMAP as a 32-bit BMP.\n"
    "\n"
    "  batch FOLDER [options]\n"
    "      Converts FOLDER/<prefix><n>.bmp into FOLDER/normalmap<n>.bmp for n = first..last.\n"
    "      --prefix TEXT   file name before the number (default \"test_\")\n"
    "      --first N       first number (default 1)\n"
    "      --last M        last number (default 30); nothing is done when M < N\n"
    "      --jobs J        files converted at once (default: one per core)\n"
    "      --memory SIZE   memory the files converted at once may take, in bytes or with\n"
    "                      K, M, G or T (default: half of the memory available); a file\n"
    "                      that needs more converts alone\n"
    "      Numbers are decimal or hexadecimal after \"$\", \"x\" or \"0x\", with an optional\n"
    "      sign and leading blanks. Missing and damaged files are reported on standard error,\n"
    "      in the order of the numbers, and the run goes on with the next number.\n"
    "\n"
    "  --help       this text\n"
    "  --version    the program's version\n"
    "\n"
    "File names in messages are quoted as in C: \"a\\nb\" is a, newline, b.\n"
    "Exit status: 0 when every file was converted (or there was nothing to convert),\n"
    "1 when any was missing or failed, 2 when the command line cannot be used.\n";

bool writeOut(std::string_view text)
{
    return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() &&
           std::fflush(stdout) == 0;
}

void writeError(const std::string& text)
{
    std::fwrite(text.data(), 1, text.size(), stderr);
}

int runConvert(const cli::ConvertRequest& request)
{
    std::optional<std::string> failure;
    if (const auto problem = cli::heightmapProblem(request.heightmap))
        failure = cli::problemLine(*problem, request.heightmap);
    else
        failure = cli::convertFile(request.heightmap, request.normalmap, 0);
    if (!failure)
        return 0;
    writeError(cli::reportLine(*failure));
    return 1;
}

int run(const std::vector<std::string>& args)
{
    const cli::Request request = cli::parseCommandLine(args);
    if (const auto* usage = std::get_if<cli::UsageFailure>(&request)) {
        writeError(cli::reportLine(usage->line) + std::string(kUsage) +
                   "Try 'orvane --help' for more information.\n");
        return 2;
    }
    if (std::holds_alternative<cli::HelpRequest>(request))
        return writeOut(std::string(kUsage) + "\n" + std::string(kHelp)) ? 0 : 1;
    if (std::holds_alternative<cli::VersionRequest>(request))
        return writeOut("orvane " ORVANE_VERSION "\n") ? 0 : 1;
    if (const auto* convert = std::get_if<cli::ConvertRequest>(&request))
        return runConvert(*convert);
    const auto& batch = std::get<cli::BatchSettings>(request);
    return cli::runBatch(batch, stderr, ::isatty(STDERR_FILENO) == 1) ? 0 : 1;
}

}  // namespace

int runCommandLine(int argc, char** argv)
{
    try {
        std::vector<std::string> args;
        for (int i = 1; i < argc; ++i)
            args.emplace_back(argv[i]);
        return run(args);
    } catch (const std::exception& e) {
        writeError(cli::reportLine(cli::failureLine(e, {})));
        return 1;
    }
}

std::optional<std::string> fileToOpen(int argc, char** argv)
{
    if (argc == 3 && std::string_view(argv[1]) == "--" && argv[2][0] != '\0')
        return std::string(argv[2]);
    if (argc != 2)
        return std::nullopt;
    const std::string_view arg = argv[1];
    // Every word the command line takes as its first argument stays a command or an option.
    if (arg.empty() || arg.starts_with("-") || arg == "convert" || arg == "batch")
        return std::nullopt;
    return std::string(arg);
}

}  // namespace orvane
