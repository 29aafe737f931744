// One heightmap file to one normal-map file, as the window does it.
#pragma once

#include <optional>
#include <string>

namespace orvane::cli {

// Loads `heightmap` with TPicture::LoadFromFile, computes its normal map with makeNormalMap on
// `threads` threads (0: one per core) and writes it with TPicture::SaveToFile to `normalmap`,
// at the heightmap's size. Returns nothing on success; otherwise the reason it failed, as one
// line that names the file concerned (without the "orvane: " lead). Never throws.
std::optional<std::string> convertFile(const std::string& heightmap, const std::string& normalmap,
                                       unsigned threads);

}  // namespace orvane::cli
