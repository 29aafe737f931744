#include "convert.h"

#include "picture.h"

#include <exception>
#include <new>

namespace orvane::cli {

namespace {

// The library's messages name the file they are about; the few that do not (a picture that is
// not a bitmap, an unknown extension) get the file put in front.
std::string aboutFile(const std::string& message, const std::string& file)
{
    if (message.find(file) != std::string::npos)
        return message;
    return file + ": " + message;
}

}  // namespace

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
            return aboutFile("the picture has no pixels to convert", heightmap);
        concerned = &normalmap;
        target.SaveToFile(normalmap);
        return std::nullopt;
    } catch (const std::bad_alloc&) {
        return aboutFile("not enough memory", *concerned);
    } catch (const std::exception& e) {
        return aboutFile(e.what(), *concerned);
    }
}

}  // namespace orvane::cli
