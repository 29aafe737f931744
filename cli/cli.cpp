#include "cli.h"

#include "batch.h"
#include "convert.h"
#include "errors.h"
#include "messages.h"
#include "series.h"

#include <unistd.h>
#include <algorithm>
#include <cstdio>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#ifndef ORVANE_VERSION
#error "ORVANE_VERSION must be defined by the build"
#endif

namespace orvane {

namespace {

constexpr std::string_view kUsage =
    "Usage: orvane convert HEIGHTMAP.bmp NORMALMAP.bmp\n"
    "       orvane batch FOLDER [--prefix TEXT] [--first N] [--last M] [--jobs J]\n"
    "       orvane --help | --version\n";

constexpr std::string_view kHelp =
    "Turns BMP heightmaps (red channel = height) into tangent-space normal maps.\n"
    "Without arguments orvane opens its window; with a command it runs without one.\n"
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
    "      Numbers are decimal or hexadecimal after \"$\", \"x\" or \"0x\", with an optional\n"
    "      sign and leading blanks. Missing and damaged files are reported on standard error,\n"
    "      in the order of the numbers, and the run goes on with the next number.\n"
    "\n"
    "  --help       this text\n"
    "  --version    the program's version\n"
    "\n"
    "Exit status: 0 when every file was converted, 1 when any was missing or failed,\n"
    "2 when the command line cannot be used.\n";

// A command line that cannot be used; what() says why.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Thrown when --help appears among a command's arguments.
struct HelpRequested {};

bool writeOut(std::string_view text)
{
    return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() &&
           std::fflush(stdout) == 0;
}

int printHelp()
{
    return writeOut(std::string(kUsage) + "\n" + std::string(kHelp)) ? 0 : 1;
}

// The arguments after the command: positionals, and "--name value" or "--name=value" options
// among the names `known`. "--" ends the options.
struct ParsedArguments {
    std::vector<std::string> positionals;
    std::vector<std::pair<std::string, std::string>> options;  // in the order given
};

ParsedArguments parseArguments(const std::vector<std::string>& args, std::size_t from,
                               const std::vector<std::string_view>& known)
{
    ParsedArguments parsed;
    bool optionsEnded = false;
    for (std::size_t i = from; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
            parsed.positionals.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        if (arg == "--help" || arg == "-h")
            throw HelpRequested{};
        const auto equals = arg.find('=');
        const std::string name = arg.substr(0, equals);
        if (std::find(known.begin(), known.end(), name) == known.end())
            throw UsageError("unknown option '" + name + "'");
        if (equals != std::string::npos) {
            parsed.options.emplace_back(name, arg.substr(equals + 1));
        } else if (i + 1 < args.size()) {
            parsed.options.emplace_back(name, args[++i]);
        } else {
            throw UsageError("option '" + name + "' needs a value");
        }
    }
    return parsed;
}

std::int32_t parseNumber(const std::string& option, const std::string& text)
{
    try {
        return StrToInt(text);
    } catch (const EConvertError& e) {
        throw UsageError(option + ": '" + e.detail() + "' is not a valid integer value");
    }
}

int runConvert(const std::vector<std::string>& args)
{
    const ParsedArguments parsed = parseArguments(args, 1, {});
    if (parsed.positionals.size() < 2)
        throw UsageError("convert needs a HEIGHTMAP and a NORMALMAP file");
    if (parsed.positionals.size() > 2)
        throw UsageError("unexpected argument '" + parsed.positionals[2] + "'");
    if (auto failure = cli::convertFile(parsed.positionals[0], parsed.positionals[1], 0)) {
        const std::string line = "orvane: " + *failure + "\n";
        std::fputs(line.c_str(), stderr);
        return 1;
    }
    return 0;
}

int runBatchCommand(const std::vector<std::string>& args)
{
    const ParsedArguments parsed =
        parseArguments(args, 1, {"--prefix", "--first", "--last", "--jobs"});
    if (parsed.positionals.empty())
        throw UsageError("batch needs a FOLDER");
    if (parsed.positionals.size() > 1)
        throw UsageError("unexpected argument '" + parsed.positionals[1] + "'");

    cli::BatchSettings settings;
    settings.folder = parsed.positionals[0];
    for (const auto& [name, value] : parsed.options) {
        if (name == "--prefix") {
            settings.prefix = value;
        } else if (name == "--first") {
            settings.first = parseNumber(name, value);
        } else if (name == "--last") {
            settings.last = parseNumber(name, value);
        } else {
            const std::int32_t jobs = parseNumber(name, value);
            if (jobs < 1)
                throw UsageError("--jobs must be at least 1");
            settings.jobs = static_cast<unsigned>(jobs);
        }
    }
    return cli::runBatch(settings, stderr, ::isatty(STDERR_FILENO) == 1) ? 0 : 1;
}

int run(const std::vector<std::string>& args)
{
    if (args.empty())
        throw UsageError("no command given");
    const std::string& command = args[0];
    if (command == "--help" || command == "-h")
        return printHelp();
    if (command == "--version")
        return writeOut("orvane " ORVANE_VERSION "\n") ? 0 : 1;
    if (command == "convert")
        return runConvert(args);
    if (command == "batch")
        return runBatchCommand(args);
    if (command.starts_with("-"))
        throw UsageError("unknown option '" + command + "'");
    throw UsageError("unknown command '" + command + "'");
}

}  // namespace

int runCommandLine(int argc, char** argv)
{
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i)
        args.emplace_back(argv[i]);
    try {
        return run(args);
    } catch (const HelpRequested&) {
        return printHelp();
    } catch (const UsageError& e) {
        const std::string text = std::string("orvane: ") + e.what() + "\n" + std::string(kUsage) +
                                 "Try 'orvane --help' for more information.\n";
        std::fputs(text.c_str(), stderr);
        return 2;
    } catch (const std::exception& e) {
        const std::string line = "orvane: " + cli::failureLine(e, {}) + "\n";
        std::fputs(line.c_str(), stderr);
        return 1;
    }
}

}  // namespace orvane
