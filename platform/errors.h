// The errors the platform layer raises. Each carries data, not a sentence: what kind of failure,
// the file concerned (empty when none) and a detail (the system's reason, what is wrong with the
// content, the offending text). Whoever shows an error puts the sentence together: the window
// layer in the platform's own wording, the command line in its own.
#pragma once

#include <stdexcept>
#include <string>

namespace orvane {

enum class ErrorKind {
    CannotOpen,        // a file could not be opened for reading; detail: the system's reason
    CannotRead,        // reading an opened file failed; detail: the system's reason
    CannotCreate,      // an output file could not be created or written; detail: the reason
    CannotReplace,     // an existing file the process may write could not be replaced, because
                       // its folder does not take the new file; detail: the system's reason
    DamagedBitmap,     // a BMP file's content is damaged; detail: what is wrong
    DamagedImage,      // another picture file's content is damaged; detail: what is wrong
    DamagedIcon,       // an icon file is not valid; no detail
    DamagedMetafile,   // a metafile is not valid; no detail
    UnknownExtension,  // a picture file name with an unknown extension; detail: the extension
    NotABitmap,        // pixels asked of a picture that holds an icon or a metafile; no file
    BadSize,           // a bitmap size beyond the limits; detail: "W x H"; no file
    NotAnInteger,      // a text that is not a valid integer; detail: the text; no file
};

class Error : public std::runtime_error {
public:
    Error(ErrorKind kind, std::string file, std::string detail);

    ErrorKind kind() const { return kind_; }
    const std::string& file() const { return file_; }
    const std::string& detail() const { return detail_; }

private:
    ErrorKind kind_;
    std::string file_;
    std::string detail_;
};

// A picture that holds an icon or a metafile was asked for its bitmap's pixels.
class EInvalidGraphicOperation : public Error {
public:
    EInvalidGraphicOperation() : Error(ErrorKind::NotABitmap, {}, {}) {}
};

// A file could not be opened, read, created, replaced or written (CannotOpen, CannotRead,
// CannotCreate, CannotReplace).
class EFOpenError : public Error {
public:
    using Error::Error;
};

// A picture file whose kind is unknown or whose content is damaged, or a bitmap size beyond the
// limits.
class EInvalidGraphic : public Error {
public:
    using Error::Error;
};

// A text that is not a valid integer (number parsing).
class EConvertError : public Error {
public:
    explicit EConvertError(std::string text) : Error(ErrorKind::NotAnInteger, {}, std::move(text))
    {
    }
};

}  // namespace orvane
