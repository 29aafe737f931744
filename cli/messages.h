// How the command line words a failure: one line, without the "orvane: " lead.
#pragma once

#include <exception>
#include <string>

namespace orvane::cli {

// The line for `error`, raised while working on `file`. The library's errors are worded from
// their kind, their file (or `file` when they carry none) and their detail; out of memory is
// "not enough memory"; anything else is its what().
std::string failureLine(const std::exception& error, const std::string& file);

}  // namespace orvane::cli
