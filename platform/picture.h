// A picture: no graphic, or one bitmap, icon or metafile.
#pragma once

#include "bitmap.h"

#include <cstdint>
#include <functional>
#include <string>
#include <variant>
#include <vector>

namespace orvane {

// An icon file as loaded: its bytes and the size of its first image. The window layer draws it.
struct TIcon {
    std::vector<std::uint8_t> data;
    int width = 0;
    int height = 0;
};

// A Windows or enhanced metafile as loaded: its bytes and the size its header gives. It is
// recognised, not drawn.
struct TMetafile {
    std::vector<std::uint8_t> data;
    int width = 0;
    int height = 0;
};

// The extension of the path's last component, in lower case, without the dot; empty when the
// last component has no dot.
std::string lowerExtension(const std::string& path);

class TPicture {
public:
    using Graphic = std::variant<std::monostate, TBitmap, TIcon, TMetafile>;

    TPicture() = default;
    // Copies and moves take the graphic only; the change handler stays with its owner, and an
    // assignment to a picture counts as its change.
    TPicture(const TPicture& other) : graphic_(other.graphic_) {}
    TPicture(TPicture&& other) noexcept : graphic_(std::move(other.graphic_)) {}
    TPicture& operator=(const TPicture& other);
    TPicture& operator=(TPicture&& other);

    // Called after every change of the graphic: an assignment, a successful load, and each
    // request for the bitmap's pixels through Bitmap() (the caller may change them; whoever
    // shows the picture draws it later). A view sets it to repaint itself.
    std::function<void()> OnChange;

    bool Empty() const { return std::holds_alternative<std::monostate>(graphic_); }
    int Width() const;
    int Height() const;

    // The picture's bitmap or icon; null when it holds none. Never throws.
    const TBitmap* bitmapIfAny() const { return std::get_if<TBitmap>(&graphic_); }
    const TIcon* icon() const { return std::get_if<TIcon>(&graphic_); }

    // The bitmap whose pixels may be read and changed (canvas access). An empty picture gets an
    // empty bitmap. Throws EInvalidGraphicOperation when the picture holds an icon or a
    // metafile. The program's own code reads pixels through makeNormalMap and bitmapIfAny; this
    // is the picture's canvas access, and the tests hold it to that contract.
    TBitmap& Bitmap();

    void Assign(TBitmap bitmap);
    void Assign(const TPicture& other);

    // Loads by the file name's extension, case-insensitively: "bmp" a bitmap, "ico" an icon,
    // "emf" and "wmf" a metafile; anything else throws EInvalidGraphic naming the extension.
    // A failed load throws (EFOpenError, EInvalidGraphic) and leaves the picture as it was.
    // Icons and metafiles are read only from regular files (else CannotOpen, "Is a directory" or
    // "Not a regular file") of at most 64 MiB (else CannotRead, "File too large (over 64 MiB)").
    void LoadFromFile(const std::string& path);

    // Writes the graphic in its own format with writeFileReplacing; does nothing when the picture
    // holds no graphic. A bitmap is written as 32-bit BMP (see writeBmp), an icon or a metafile
    // as the bytes it was loaded from. Throws EFOpenError.
    void SaveToFile(const std::string& path) const;

private:
    void changed() const;

    Graphic graphic_;
};

// The normal map of `source` into `target`. A source that holds an icon or a metafile throws
// EInvalidGraphicOperation, whatever its size (zero included), and `target` is untouched. A
// source with no graphic, or a W x H bitmap with W or H <= 0, gives nothing to do: nothing is
// read or written. Otherwise `target` becomes a W x H bitmap, every pixel computed from the
// source. `threads` as for normalMap (0: one per core).
void makeNormalMap(const TPicture& source, TPicture& target, unsigned threads = 0);

}  // namespace orvane
