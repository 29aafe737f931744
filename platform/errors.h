// The errors the platform layer raises. what() is the text the user is shown; the window layer
// turns any of them into the error report, the command line into one line on standard error.
#pragma once

#include <stdexcept>
#include <string>

namespace orvane {

class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A picture that holds an icon or a metafile was asked for its bitmap's pixels.
class EInvalidGraphicOperation : public Error {
public:
    EInvalidGraphicOperation() : Error("Can only modify an image if it contains a bitmap") {}
};

// A file could not be opened, created or written: names the file and the system's reason.
class EFOpenError : public Error {
public:
    using Error::Error;
};

// A picture file whose kind is unknown or whose content is damaged: names the file and what
// is wrong with it.
class EInvalidGraphic : public Error {
public:
    using Error::Error;
};

// A text that is not a valid integer (number parsing).
class EConvertError : public Error {
public:
    using Error::Error;
};

}  // namespace orvane
