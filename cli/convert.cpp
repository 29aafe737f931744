#include "convert.h"

#include "picture.h"

#include <sys/stat.h>
#include <exception>

#include "posix_files.h"

namespace orvane::cli {

std::optional<FileProblem> heightmapProblem(const std::string& heightmap)
{
    if (heightmap.empty())
        return FileProblem::NoExtension;
    if (heightmap == "-")
        return std::nullopt;
    // stat, not open: opening a FIFO for reading waits for a writer.
    struct stat st {};
    if (::stat(heightmap.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return FileProblem::IsFolder;
        if (!S_ISREG(st.st_mode))
            return FileProblem::NotRegularFile;
    }
    const std::string ext = lowerExtension(heightmap);
    if (ext.empty())
        return FileProblem::NoExtension;
    if (ext == "ico")
        return FileProblem::IsIcon;
    if (ext == "wmf" || ext == "emf")
        return FileProblem::IsMetafile;
    return std::nullopt;
}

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
            return problemLine(FileProblem::NoPixels, heightmap);
        concerned = &normalmap;
        target.SaveToFile(normalmap);
        return std::nullopt;
    } catch (const std::exception& e) {
        return failureLine(e, *concerned);
    }
}

}  // namespace orvane::cli
