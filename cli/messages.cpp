#include "messages.h"

#include "errors.h"

#include <new>

namespace orvane::cli {

namespace {

std::string about(const std::string& file, const std::string& text)
{
    return file.empty() ? text : file + ": " + text;
}

}  // namespace

std::string failureLine(const std::exception& error, const std::string& file)
{
    if (dynamic_cast<const std::bad_alloc*>(&error) != nullptr)
        return about(file, "not enough memory");
    const auto* e = dynamic_cast<const Error*>(&error);
    if (e == nullptr)
        return about(file, error.what());
    const std::string& f = e->file().empty() ? file : e->file();
    const std::string& d = e->detail();
    switch (e->kind()) {
        case ErrorKind::CannotOpen:
            return "Cannot open file \"" + f + "\". " + d;
        case ErrorKind::CannotRead:
            return "Cannot read file \"" + f + "\". " + d;
        case ErrorKind::CannotCreate:
            return "Cannot create file \"" + f + "\". " + d;
        case ErrorKind::DamagedBitmap:
            return "Cannot read bitmap \"" + f + "\": " + d;
        case ErrorKind::DamagedImage:
            return "Cannot read image \"" + f + "\": " + d;
        case ErrorKind::DamagedIcon:
            return "Icon image is not valid: \"" + f + "\"";
        case ErrorKind::DamagedMetafile:
            return "Metafile is not valid: \"" + f + "\"";
        case ErrorKind::UnknownExtension:
            return about(f, "Unknown picture file extension (." + d + ")");
        case ErrorKind::NotABitmap:
            return about(f, "Can only modify an image if it contains a bitmap");
        case ErrorKind::BadSize:
            return about(f, "Bitmap size " + d + " is out of range");
        case ErrorKind::NotAnInteger:
            return "'" + d + "' is not a valid integer value";
    }
    return about(file, error.what());
}

}  // namespace orvane::cli
