// The headless command line: `orvane convert` and `orvane batch`.
#pragma once

namespace orvane {

// Runs the command line given to the program (argv[1] onward) without any window or display.
// Returns the process's exit status.
int runCommandLine(int argc, char** argv);

}  // namespace orvane
