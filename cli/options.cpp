#include "options.h"

#include "errors.h"
#include "memory.h"
#include "messages.h"
#include "series.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>

namespace orvane::cli {

namespace {

// The arguments after the command: positionals, and options among the names `known`.
struct Arguments {
    std::vector<std::string> positionals;
    std::vector<std::pair<std::string, std::string>> options;  // in the order given
    bool help = false;
    std::optional<UsageFailure> failure;
};

Arguments splitArguments(const std::vector<std::string>& args,
                         const std::vector<std::string_view>& known)
{
    Arguments parsed;
    bool optionsEnded = false;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
            parsed.positionals.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        if (arg == "--help" || arg == "-h") {
            parsed.help = true;
            return parsed;
        }
        const auto equals = arg.find('=');
        const std::string name = arg.substr(0, equals);
        if (std::find(known.begin(), known.end(), name) == known.end()) {
            parsed.failure = UsageFailure{usageLine(UsageProblem::UnknownOption, name)};
            return parsed;
        }
        if (equals != std::string::npos) {
            parsed.options.emplace_back(name, arg.substr(equals + 1));
        } else if (i + 1 < args.size()) {
            parsed.options.emplace_back(name, args[++i]);
        } else {
            parsed.failure = UsageFailure{usageLine(UsageProblem::NeedsValue, name)};
            return parsed;
        }
    }
    return parsed;
}

std::optional<std::int32_t> integer(const std::string& text)
{
    try {
        return StrToInt(text);
    } catch (const EConvertError&) {
        return std::nullopt;
    }
}

Request parseVersion(const std::vector<std::string>& args)
{
    const Arguments parsed = splitArguments(args, {});
    if (parsed.help)
        return HelpRequest{};
    if (parsed.failure)
        return *parsed.failure;
    if (!parsed.positionals.empty())
        return UsageFailure{usageLine(UsageProblem::UnexpectedArgument, parsed.positionals[0])};
    return VersionRequest{};
}

Request parseConvert(const std::vector<std::string>& args)
{
    const Arguments parsed = splitArguments(args, {});
    if (parsed.help)
        return HelpRequest{};
    if (parsed.failure)
        return *parsed.failure;
    if (parsed.positionals.size() < 2)
        return UsageFailure{usageLine(UsageProblem::ConvertNeedsFiles)};
    if (parsed.positionals.size() > 2)
        return UsageFailure{usageLine(UsageProblem::UnexpectedArgument, parsed.positionals[2])};
    return ConvertRequest{parsed.positionals[0], parsed.positionals[1]};
}

Request parseBatch(const std::vector<std::string>& args)
{
    const Arguments parsed =
        splitArguments(args, {"--prefix", "--first", "--last", "--jobs", "--memory"});
    if (parsed.help)
        return HelpRequest{};
    if (parsed.failure)
        return *parsed.failure;
    if (parsed.positionals.empty())
        return UsageFailure{usageLine(UsageProblem::BatchNeedsFolder)};
    if (parsed.positionals.size() > 1)
        return UsageFailure{usageLine(UsageProblem::UnexpectedArgument, parsed.positionals[1])};
    // An empty name would make the series "/<prefix><n>.bmp", at the root.
    if (parsed.positionals[0].empty())
        return UsageFailure{usageLine(UsageProblem::EmptyFolderName)};

    BatchSettings settings;
    settings.folder = parsed.positionals[0];
    for (const auto& [name, value] : parsed.options) {
        if (name == "--prefix") {
            settings.prefix = value;
        } else if (name == "--memory") {
            const auto bytes = parseMemorySize(value);
            if (!bytes)
                return UsageFailure{usageLine(UsageProblem::NotASize, value, name)};
            settings.memory = *bytes;
        } else {
            const auto number = integer(value);
            if (!number)
                return UsageFailure{usageLine(UsageProblem::NotAnInteger, value, name)};
            if (name == "--first") {
                settings.first = *number;
            } else if (name == "--last") {
                settings.last = *number;
            } else {
                if (*number < 1)
                    return UsageFailure{usageLine(UsageProblem::JobsTooFew)};
                settings.jobs = static_cast<unsigned>(*number);
            }
        }
    }
    return settings;
}

}  // namespace

Request parseCommandLine(const std::vector<std::string>& args)
{
    if (args.empty())
        return UsageFailure{usageLine(UsageProblem::NoCommand)};
    const std::string& command = args[0];
    if (command == "--help" || command == "-h")
        return HelpRequest{};
    if (command == "--version")
        return parseVersion(args);
    if (command == "convert")
        return parseConvert(args);
    if (command == "batch")
        return parseBatch(args);
    if (command.starts_with("-"))
        return UsageFailure{usageLine(UsageProblem::UnknownOption, command)};
    return UsageFailure{usageLine(UsageProblem::UnknownCommand, command)};
}

}  // namespace orvane::cli
