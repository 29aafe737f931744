// Every sentence the command line writes, built here from data: the failures of the library
// (from an error's kind, file and detail), the command line's own findings about its inputs, and
// the usage errors. Lines come without the "orvane: " lead; reportLine adds it.
//
// Names and other texts the user gave are always written through quoteText(), so that no name can
// split a report line or send control sequences to a terminal.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace orvane::cli {

// `text` between double quotes, written as a C string literal that gives back its exact bytes:
// backslash and double quote as \\ and \", the controls with a short escape as \a \b \t \n \v
// \f \r, every other control byte (below 0x20, 0x7F) and every byte that is not part of valid
// UTF-8 as three octal digits (\033). Valid UTF-8 is kept as it is, except the characters that
// a terminal acts on or that hide or reorder text: the C1 controls U+0080..U+009F, U+061C,
// U+200B..U+200F, U+2028..U+202E, U+2060..U+206F and U+FEFF, whose bytes are written in octal.
std::string quoteText(std::string_view text);

// "orvane: " + line + "\n".
std::string reportLine(std::string_view line);

// The line for `error`, raised while working on `file`. The library's errors are worded from
// their kind, their file (or `file` when they carry none) and their detail; out of memory is
// "not enough memory"; anything else is its what(). File names are quoted.
std::string failureLine(const std::exception& error, const std::string& file);

// What the command line finds wrong with a file before it reads it, or after.
enum class FileProblem {
    Missing,         // a number of a series whose input file does not exist
    IsFolder,        // a folder given as a heightmap
    NotRegularFile,  // a FIFO, device or socket given as a heightmap
    NoExtension,     // a heightmap name without an extension (or no name at all)
    IsIcon,          // an .ico file given as a heightmap
    IsMetafile,      // a .wmf or .emf file given as a heightmap
    NoPixels,        // a picture loaded but had no pixels to convert
    NotAFolder,      // the folder of a series is something else
    NoAlpha,         // the alpha channel asked of a picture that has none
};
std::string problemLine(FileProblem problem, const std::string& file);

// The folder of a series cannot be used; `reason` is the system's (strerror).
std::string folderLine(const std::string& folder, const std::string& reason);

// The range of a series is empty.
std::string emptyRangeLine(std::int32_t first, std::int32_t last);

// The progress of a series: "processed <done> of <total>".
std::string progressText(std::int64_t done, std::int64_t total);

// A command line that cannot be used. `subject` is the text concerned (the command, option or
// argument as given; the text of a bad value), `option` the option whose value is bad.
enum class UsageProblem {
    NoCommand,           // nothing given
    UnknownCommand,      // subject: the command
    UnknownOption,       // subject: the option
    NeedsValue,          // subject: the option
    TakesNoValue,        // subject: the option, a switch given "=value"
    NotAnInteger,        // option, subject: the value
    JobsTooFew,          // --jobs below 1
    NotASize,            // option, subject: the value
    ConvertNeedsFiles,   // convert without two file names
    BatchNeedsFolder,    // batch without a folder
    EmptyFolderName,     // batch ""
    UnexpectedArgument,  // subject: the argument
    NotAChoice,          // option, subject: the value; not one of the option's words
    NotAStrength,        // option, subject: the value
    StrengthTooLarge,    // option, subject: the value, beyond the largest long double
    StrengthTooSmall,    // option, subject: the value, above 0 but below the smallest one
    BadOutputFormat,     // subject: the output name, or the value of --format (option)
    DepthNotHeld,        // subject: the format's extension, which cannot hold 16 bits
    BlueNotHeld,         // subject: --two-channel or --normal-z unsigned, asked of a DDS map
    NeedsOutputFolder,   // option: given to convert without --output-dir
    OutputFolderAndTwo,  // --format given with convert HEIGHTMAP NORMALMAP
    ConvertNeedsInputs,  // convert --output-dir without a heightmap
    StandardInputMany,   // "-" among the heightmaps of convert --output-dir
    NotADecimal,         // option, subject: the value; not a decimal number (--nodata)
    NotAPixelSize,       // option, subject: the value; not X or X,Y above 0 (--pixel-size)
    NotAnImageSize,      // option, subject: the value; not WxH within the limits (--size)
    NotATilePattern,     // subject: the pattern of --tiles, without {x} and {y} or {col} and {row}
    NeedsTiles,          // option: --only or --tile-overlap given without --tiles
    NotATilePosition,    // option, subject: the value; not X,Y (--only)
    TilesNotWritten,     // subject: the extension of a format a tile's map is not written in
};

// The words an option of the command line takes, as the usage line lists them.
std::string_view choicesOf(std::string_view option);

// Outputs refused before anything is written: `output` would replace the input `input`, or is
// the output of two inputs, `input` and `other`.
std::string overwritesInputLine(const std::string& output, const std::string& input);
std::string sameOutputLine(const std::string& output, const std::string& input,
                           const std::string& other);
// The output of convert, `output` ("-" or a name of a descriptor), is a terminal, refused for a
// normal map in the format of `extension` ("bmp", "png", "tga"), which is binary.
std::string terminalOutputLine(const std::string& output, std::string_view extension);
// A tile set that cannot be converted as a whole (tiles.h): no file matches `pattern`; two
// files name one place; the tile --only names is not there; a tile's heights of another kind
// than the first tile's; a tile smaller than the kernel's reach and the overlap (`least` pixels
// a side); a tile whose width (`acrossColumn`) or height differs from that of `other`, the first
// tile of its column or row.
std::string noTilesLine(const std::string& pattern);
std::string sameTileLine(const std::string& tile, const std::string& other, int column, int row);
std::string absentTileLine(const std::string& pattern, int column, int row);
std::string tileKindLine(const std::string& tile, const std::string& kind, const std::string& first,
                         const std::string& firstKind);
std::string tileTooSmallLine(const std::string& tile, int width, int height, int least);
std::string tileSizeLine(const std::string& tile, int width, int height, const std::string& other,
                         int size, bool acrossColumn);
std::string usageLine(UsageProblem problem, std::string_view subject = {},
                      std::string_view option = {});

}  // namespace orvane::cli
