// What the command line asks for, read from the arguments without running anything.
#pragma once

#include "batch.h"
#include "tiles.h"

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace orvane::cli {

struct HelpRequest {};
struct VersionRequest {};

// convert HEIGHTMAP NORMALMAP: one file, the format from NORMALMAP's extension.
struct ConvertRequest {
    std::string heightmap;
    std::string normalmap;
    OutputFormat format = OutputFormat::Bmp;
    ConversionOptions options;
};

// convert HEIGHTMAP... --output-dir FOLDER: each heightmap to FOLDER/<name><suffix>.<ext>.
struct ManyRequest {
    std::vector<std::string> heightmaps;
    std::string folder;
    std::string suffix;
    std::optional<OutputFormat> format;  // nothing: each input's own (see manyOutputName)
    ConversionOptions options;
    unsigned jobs = 0;
    std::uint64_t memory = 0;
};

// A command line that cannot be used: the line that says why, from usageLine.
struct UsageFailure {
    std::string line;
};

using Request = std::variant<UsageFailure, HelpRequest, VersionRequest, ConvertRequest, ManyRequest,
                             BatchSettings, TilesRequest>;

// Reads the arguments given to the program (argv[1] onward):
//   convert HEIGHTMAP NORMALMAP [conversion options]
//   convert HEIGHTMAP... --output-dir|-o FOLDER [--suffix TEXT] [--format bmp|png|tga]
//           [--jobs J] [--memory SIZE] [conversion options]
//   convert --tiles PATTERN --output-dir|-o FOLDER [--only X,Y] [--tile-overlap 0|1]
//           [--suffix TEXT] [--format bmp|png|tga] [--jobs J] [--memory SIZE] [conversion options]
//   batch FOLDER [--prefix TEXT] [--first N] [--last M] [--jobs J] [--memory SIZE]
//         [--input-ext EXT] [--format bmp|png|tga] [conversion options]
//   --help | -h | --version
// The conversion options: --channel red|green|blue|alpha, --strength S (parseStrength),
// --directx (no value), --edges wrap|clamp, --depth 8|16. An output format that cannot hold
// --depth 16, or an output name whose extension is not bmp, png or tga, is a usage failure. A
// NORMALMAP whose last component has no dot at all (/dev/null, a FIFO) is written as BMP.
// Options take their value as the next argument or after "=" ("--last=9"); "--" ends the
// options; the last of a repeated option counts. "--help" or "-h" among a command's arguments
// asks for help, unless a usage error comes before it. Numbers are read with StrToInt, sizes with
// parseMemorySize. The first thing found wrong, from left to right, is the UsageFailure.
Request parseCommandLine(const std::vector<std::string>& args);

}  // namespace orvane::cli
