/*
 * Turns an error's kind, file and detail into the one-line what() text handed to
 * std::runtime_error, and keeps the three values as fields beside it.
 */
#include "errors.h"

#include <utility>

namespace orvane {

namespace {

// A plain statement of the error for code that only logs what(); the window and the command line
// build their own sentences from the fields.
std::string plainText(ErrorKind kind, const std::string& file, const std::string& detail)
{
    std::string text;
    // No default case: a kind without its own case leaves the text empty, and what() then names no
    // failure.
    switch (kind) {
        case ErrorKind::CannotOpen:
            text = "cannot open";
            break;
        case ErrorKind::CannotRead:
            text = "cannot read";
            break;
        case ErrorKind::CannotCreate:
            text = "cannot create";
            break;
        case ErrorKind::CannotReplace:
            text = "cannot replace: the folder is not writable";
            break;
        case ErrorKind::DamagedBitmap:
            text = "damaged bitmap";
            break;
        case ErrorKind::DamagedImage:
            text = "damaged image";
            break;
        case ErrorKind::DamagedIcon:
            text = "damaged icon";
            break;
        case ErrorKind::DamagedMetafile:
            text = "damaged metafile";
            break;
        case ErrorKind::UnknownExtension:
            text = "unknown picture file extension";
            break;
        case ErrorKind::NotABitmap:
            text = "not a bitmap";
            break;
        case ErrorKind::BadSize:
            text = "bitmap size out of range";
            break;
        case ErrorKind::NotAnInteger:
            text = "not a valid integer";
            break;
    }
    // Empty parts drop out with their separators: DamagedImage with file "a.png" and detail "bad
    // row" gives "a.png: damaged image: bad row", and with both empty just "damaged image".
    if (!file.empty())
        text = file + ": " + text;
    if (!detail.empty())
        text += ": " + detail;
    return text;
}

}  // namespace

// The base is initialized before the members, so plainText reads file and detail while they are
// still whole; the moves that empty them come after.
Error::Error(ErrorKind kind, std::string file, std::string detail)
    : std::runtime_error(plainText(kind, file, detail)),
      kind_(kind),
      file_(std::move(file)),
      detail_(std::move(detail))
{
}

}  // namespace orvane
