// Placeholder until the decoder lands: every file is refused.
#include "bmp.h"

namespace orvane {

BmpError::BmpError(BmpErrorCode code, const std::string& file, const std::string& what)
    : EInvalidGraphic("Cannot read bitmap \"" + file + "\": " + what), code_(code)
{
}

TBitmap decodeBmp(std::span<const std::uint8_t> bytes, const std::string& name)
{
    if (bytes.empty())
        throw BmpError(BmpErrorCode::EmptyFile, name, "empty file");
    throw BmpError(BmpErrorCode::BadSignature, name, "not yet supported");
}

TBitmap readBmp(const std::string& path)
{
    return decodeBmp({}, path);
}

}  // namespace orvane
