#include "convert.h"

#include "messages.h"
#include "picture.h"

#include <exception>

namespace orvane::cli {

std::optional<std::string> convertFile(const std::string& heightmap, const std::string& normalmap,
                                       unsigned threads)
{
    const std::string* concerned = &heightmap;
    try {
        TPicture source;
        source.LoadFromFile(heightmap);
        TPicture target;
        makeNormalMap(source, target, threads);
        // A bitmap of size 0 converts to nothing, and SaveToFile would silently write no file.
        // (The BMP reader gives none today; an icon or a metafile fails in makeNormalMap.)
        if (target.Empty())
            return heightmap + ": the picture has no pixels to convert";
        concerned = &normalmap;
        target.SaveToFile(normalmap);
        return std::nullopt;
    } catch (const std::exception& e) {
        return failureLine(e, *concerned);
    }
}

}  // namespace orvane::cli
