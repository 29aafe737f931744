// Many heightmaps that are not a numbered series, each to a normal map in one output folder.
#pragma once

#include "formats.h"
#include "options.h"

#include <cstdio>
#include <string>
#include <vector>

namespace orvane::cli {

// The format a heightmap's normal map takes when --format does not say: the one its own name's
// extension names (bmp, png, tga, in any case), PNG for any other name.
OutputFormat defaultOutputFormat(const std::string& heightmap);

// folder + "/" + <name> + suffix + "." + extension, where <name> is the last component of
// `heightmap` without its extension (the text from its last dot), and the extension is
// `format`'s, or defaultOutputFormat's when there is none. A folder ending in "/" gets no other.
std::string manyOutputName(const std::string& heightmap, const std::string& folder,
                           const std::string& suffix, const std::optional<OutputFormat>& format);

// The lines refusing to write `outputs[i]` from `inputs[i]`, before anything is read or written:
// an output that would replace an input (the same name once made absolute and normalised, or
// the same regular file, by device and inode, where both exist: links included), and an output
// that two inputs would share (the same way), each in the order of the outputs. "-" is standard
// input as an input and standard output as an output: only the files they are open on count.
// Empty when every output may be written.
std::vector<std::string> outputRefusals(const std::vector<std::string>& inputs,
                                        const std::vector<std::string>& outputs);

// Converts each heightmap of `request` to its manyOutputName.
//
// First, before anything is written, the outputs are refused when one would replace an input
// (the same name once made absolute and normalised, or the same file, by device and inode,
// where both exist: links included) or when two heightmaps would give the same output (the same
// way): each such output is one line on `report` and the result is Refused. Then the output
// folder is created when missing (with its parents), and the heightmaps are converted with
// convertImage, up to `jobs` at once within the memory budget, as runBatch does. A heightmap
// refused by heightmapProblem or that fails is one line on `report`, in the order given, and
// the run goes on.
enum class ManyResult { AllConverted, SomeFailed, Refused };
ManyResult runMany(const ManyRequest& request, std::FILE* report, bool showProgress);

}  // namespace orvane::cli
