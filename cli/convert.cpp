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
        // A picture without pixels (a metafile whose header gives no size) converts to nothing,
        // and SaveToFile would silently write no file.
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
