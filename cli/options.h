// What the command line asks for, read from the arguments without running anything.
#pragma once

#include "batch.h"

#include <string>
#include <variant>
#include <vector>

namespace orvane::cli {

struct HelpRequest {};
struct VersionRequest {};

struct ConvertRequest {
    std::string heightmap;
    std::string normalmap;
};

// A command line that cannot be used: the line that says why, from usageLine.
struct UsageFailure {
    std::string line;
};

using Request =
    std::variant<UsageFailure, HelpRequest, VersionRequest, ConvertRequest, BatchSettings>;

// Reads the arguments given to the program (argv[1] onward):
//   convert HEIGHTMAP NORMALMAP
//   batch FOLDER [--prefix TEXT] [--first N] [--last M] [--jobs J] [--memory SIZE]
//   --help | -h | --version
// Options take their value as the next argument or after "=" ("--last=9"); "--" ends the
// options; the last of a repeated option counts. "--help" or "-h" among a command's arguments
// asks for help, unless a usage error comes before it. Numbers are read with StrToInt, sizes with
// parseMemorySize. The first thing found wrong, from left to right, is the UsageFailure.
Request parseCommandLine(const std::vector<std::string>& args);

}  // namespace orvane::cli
