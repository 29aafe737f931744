// Heightmaps in BMP, PNG or TGA to normal maps in BMP, PNG or TGA, with the filter's options.
#pragma once

#include "dds.h"
#include "format_table.h"
#include "heightfield.h"
#include "raw.h"
#include "terrain.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::cli {

// The formats a normal map can be written in (format_table.h's rows with output depths), chosen
// by the output name's extension.
using OutputFormat = ImageFormat;

// An extension (either case, without its dot) of a format the normal map can be written in, and
// that format; nothing for any other text.
std::optional<OutputFormat> outputFormatNamed(std::string_view extension);
// The format the extension of the last component of `path` names; nothing when it names none.
std::optional<OutputFormat> outputFormatOf(const std::string& path);
// The extension a file written in `format` gets: "bmp", "png"...
std::string_view extensionOf(OutputFormat format);
// Whether the format holds `depth` bits a channel. A format of floats (floatOutput) holds the
// default depth, 8, which then means none asked, and no other.
bool holdsDepth(OutputFormat format, int depth);
// Whether the format is written as 32-bit floats (EXR), whatever --depth.
bool floatOutput(OutputFormat format);

// The sample of each pixel that gives its height. A grey image's grey value is its red, green
// and blue.
enum class Channel { Red, Green, Blue, Alpha };

// The index of `channel`'s sample in a pixel of `channels` samples (1 grey, 2 grey and alpha,
// 3 RGB, 4 RGBA); -1 when the image has no such channel.
int sampleIndex(Channel channel, int channels);

// How the heights become a normal map: the channel read, the filter's options, and the bits a
// channel of the output (8, or 16 for PNG).
struct ConversionOptions {
    Channel channel = Channel::Red;
    NormalMapOptions filter;
    int depth = 8;
    DdsOptions dds;                                     // for DDS output
    PngCompression compression = PngCompression::Fast;  // for PNG output
    UnitOptions units;                                  // physical slopes and NoData
    RawOptions raw;                                     // for RAW input
    // --channel's text when it names no colour (red, green, blue, alpha): an EXR channel's
    // name, which only an EXR heightmap can have; empty when none.
    std::string exrChannel;
    // Whether --channel was given (an EXR's default channel is Y, else R, else the only one).
    bool channelGiven = false;

    // Nothing asked for: BMP to BMP then goes exactly the window's way.
    bool isDefault() const
    {
        return channel == Channel::Red && filter.strength == 1.0L && !filter.directx &&
               filter.edges == Edges::Wrap && filter.kernel == Kernel::Sobel && !filter.invert &&
               !filter.flipX && filter.normalZ == NormalZ::Full && !filter.twoChannel &&
               depth == 8 && !units.given() && exrChannel.empty();
    }
};

// The strength given as decimal text: digits with at most one point and an optional exponent
// ("2", "0.5", ".25", "1e-3"), with an optional sign, read correctly rounded to long double (in
// the C locale whatever the process's locale). Nothing for anything else (blanks, hexadecimal,
// "inf", "nan", trailing text) and for values that are not finite or not above 0.
std::optional<long double> parseStrength(const std::string& text);

// The same reading, saying what is wrong with a text it refuses: not decimal text, not above 0,
// or decimal text above 0 whose value is beyond the largest long double or rounds to 0.
struct StrengthText {
    enum Problem { Fine, NotADecimal, NotAboveZero, TooLarge, TooSmall };
    Problem problem = NotADecimal;
    long double value = 0;  // when Fine
};
StrengthText readStrength(const std::string& text);

// Converts the heightmap `input` into the normal map `output` in `format`. An `input` of "-" is
// standard input, read whole and recognised by its content alone (else "not a BMP, PNG or TGA
// image"); an `output` of "-" is standard output, written into as it is open
// (writeIntoDescriptor).
//
// The input is recognised by its content (sniffFormat): a BMP is loaded by TPicture as the
// window does (its heights are 8-bit; a BMP has no alpha channel here), a PNG by decodePng, a
// TGA by decodeTga; content that is none of them goes to TPicture, which says why it cannot be
// read. 16-bit PNG samples keep their 16 bits. A BMP input with default options and BMP output
// goes exactly the window's way (TPicture, makeNormalMap, SaveToFile).
//
// The normal map is computed with normalMap8 (depth 8) or normalMap16 (depth 16, PNG only) on
// `threads` threads (0: one per core) and written as a 32-bit BMP (encodeBmp), an RGB PNG of 8 or
// 16 bits, or a 24-bit TGA, with writeFileReplacing (file_writer.h).
//
// Returns nothing on success; otherwise one line from messages.h naming the file concerned (the
// alpha channel asked of an image without one included). Never throws.
std::optional<std::string> convertImage(const std::string& input, const std::string& output,
                                        OutputFormat format, const ConversionOptions& options,
                                        unsigned threads);

#if ORVANE_EXR
// The OpenEXR heightmap `path` read as convertImage reads it with `options`: the channel
// --channel names, else the letter of the colour asked for (R, G, B, A; Y for a colour the file
// lacks when it has Y), else the file's default (Y, else R, else its only channel). The image
// holds that one channel. Throws the reader's errors (a missing channel lists those there are).
SampleImage readExrFor(const std::string& path, const ConversionOptions& options);
#endif

}  // namespace orvane::cli
