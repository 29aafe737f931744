// One heightmap file to one normal-map file, as the window does it.
#pragma once

#include "messages.h"

#include <optional>
#include <string>

namespace orvane::cli {

// What makes `heightmap` unusable as a heightmap before anything is read from it, looked up
// without opening it (a FIFO is never opened): an empty name or one without extension, a
// folder, anything but a regular file (following symbolic links), an icon (".ico") or a metafile
// (".wmf", ".emf"). Nothing when it may be loaded, including when it does not exist: loading it
// then says why. Nothing for "-", standard input, which convertImage reads.
std::optional<FileProblem> heightmapProblem(const std::string& heightmap);

// Loads `heightmap` with TPicture::LoadFromFile, computes its normal map with makeNormalMap on
// `threads` threads (0: one per core) and writes it with TPicture::SaveToFile to `normalmap`,
// at the heightmap's size. Returns nothing on success; otherwise the reason it failed, as one
// line from messages.h that names the file concerned (without the "orvane: " lead). Does not
// check heightmapProblem. Never throws.
std::optional<std::string> convertFile(const std::string& heightmap, const std::string& normalmap,
                                       unsigned threads);

}  // namespace orvane::cli
