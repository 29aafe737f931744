// The headless command line: `orvane convert` and `orvane batch`. Plain C++, no Qt: it runs
// without a display.
#pragma once

namespace orvane {

// Runs the command line given to the program (argv[1] onward) without any window or display:
//   orvane convert HEIGHTMAP NORMALMAP
//   orvane batch FOLDER [--prefix TEXT] [--first N] [--last M] [--jobs J] [--memory SIZE]
//   orvane --help | --version
// Failures are reported on standard error, one line each, starting "orvane: ", with every name
// quoted (see quoteText in messages.h). Returns the process's exit status: 0 when every file was
// converted (and for --help, --version, and an empty range), 1 when a file was missing or could
// not be converted, 2 for a command line that cannot be used.
int runCommandLine(int argc, char** argv);

}  // namespace orvane
