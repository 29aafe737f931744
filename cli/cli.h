// The headless command line: `orvane convert` and `orvane batch`. Plain C++, no Qt: it runs
// without a display.
#pragma once

#include <optional>
#include <string>

namespace orvane {

// Runs the command line given to the program (argv[1] onward) without any window or display:
//   orvane convert HEIGHTMAP NORMALMAP [options]
//   orvane convert HEIGHTMAP... --output-dir FOLDER [options]
//   orvane batch FOLDER [options]
// (see parseCommandLine in options.h).
//   orvane --help | --version
// Failures are reported on standard error, one line each, starting "orvane: ", with every name
// quoted (see quoteText in messages.h). Returns the process's exit status: 0 when every file was
// converted (and for --help, --version, and an empty range), 1 when a file was missing or could
// not be converted, 2 for a command line that cannot be used and for outputs refused before
// anything is written.
int runCommandLine(int argc, char** argv);

// The heightmap the window should open when the program's arguments name one instead of a
// command: a lone argument that is neither a command nor an option ("orvane hills.bmp"), or the
// lone argument after "--" ("orvane -- convert" opens a file named "convert"). Empty for anything
// else, which is then a command line for runCommandLine to run or to reject.
std::optional<std::string> fileToOpen(int argc, char** argv);

}  // namespace orvane
