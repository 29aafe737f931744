// The pieces of the command line, in this process: quoting, the option parser, the memory
// budget, the header probe, the ordering of results, the progress line and the worker threads.
#include "batch.h"
#include "bmp.h"
#include "convert.h"
#include "image.h"
#include "in_order.h"
#include "many.h"
#include "memory.h"
#include "messages.h"
#include "options.h"
#include "probe.h"
#include "progress.h"
#include "workers.h"

#include "bitmaps.h"
#include "scratch_files.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <sys/stat.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace orvane::cli {
namespace {

using test_support::TempDir;
using test_support::writeBytes;

// Reads a C string literal back into its bytes: the reader's side of quoteText().
std::string unquote(const std::string& literal)
{
    // These checks are non-fatal: a badly framed literal is reported and decoding goes on, so the
    // caller's comparison shows the damage as well.
    EXPECT_GE(literal.size(), 2u);
    EXPECT_EQ(literal.front(), '"');
    EXPECT_EQ(literal.back(), '"');
    std::string out;
    // Starts after the opening quote and stops before the closing one. Writing the bound as i + 1
    // < size, not i < size - 1, keeps the unsigned arithmetic from wrapping on an empty string.
    for (std::size_t i = 1; i + 1 < literal.size(); ++i) {
        if (literal[i] != '\\') {
            EXPECT_NE(literal[i], '"') << "unescaped quote in " << literal;
            out += literal[i];
            continue;
        }
        // Steps over the backslash, so c is the character that selects the escape, and i stays on
        // it for the cases below. The loop's own ++i then moves past a one-letter escape.
        const char c = literal[++i];
        switch (c) {
            case 'a':
                out += '\a';
                break;
            case 'b':
                out += '\b';
                break;
            case 't':
                out += '\t';
                break;
            case 'n':
                out += '\n';
                break;
            case 'v':
                out += '\v';
                break;
            case 'f':
                out += '\f';
                break;
            case 'r':
                out += '\r';
                break;
            case '\\':
            case '"':
                out += c;
                break;
            // Anything that is no named escape has to be an octal one of exactly three digits. The
            // fixed length matters when a digit follows: in \2332 the escape ends after 233 and
            // the 2 is plain text.
            default: {
                int value = 0;
                // Begins with c itself, since i already stands on the first digit. For \303 the
                // value grows 3, 24, 195, which is the byte 0xC3.
                for (int k = 0; k < 3; ++k, ++i) {
                    EXPECT_TRUE(literal[i] >= '0' && literal[i] <= '7') << literal;
                    value = value * 8 + (literal[i] - '0');
                }
                // The digit loop leaves i one past the third digit and the outer loop adds one
                // more, so without this step back the character after an octal escape would be
                // lost.
                --i;
                out += static_cast<char>(value);
            }
        }
    }
    return out;
}

// No byte a terminal acts on, no line break.
bool safeForATerminal(const std::string& s)
{
    // The bytes are read as unsigned char because a plain char may be signed; bytes from 0x80 up
    // would then be negative and count as below 0x20, which would reject ordinary UTF-8 names.
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7F)
            return false;
    // The two sequences are the UTF-8 forms of U+009B and U+202E. They need a search of their own
    // because each of their bytes is above 0x7F and passes the loop.
    return s.find("\xC2\x9B") == std::string::npos && s.find("\xE2\x80\xAE") == std::string::npos;
}

// Checks quoteText() in three ways: the exact text for chosen cases, the way back through
// unquote(), and the absence of bytes a terminal obeys. The random part repeats the last two,
// where no expected text could be written by hand.
TEST(Quoting, EscapesWhatATerminalActsOnAndReadsBack)
{
    // Named escapes are used where C has them and three octal digits for the other bytes. Escaping
    // goes byte by byte even when a whole character is refused, so U+202E becomes \342\200\256,
    // while accepted UTF-8 is copied unchanged.
    const struct {
        std::string text;
        std::string quoted;
    } table[] = {
        {"rock_3.bmp", R"("rock_3.bmp")"},
        {"", R"("")"},
        {"my maps/a b.bmp", R"("my maps/a b.bmp")"},
        {"say \"hi\" 'x'", R"("say \"hi\" 'x'")"},
        {"back\\slash", R"("back\\slash")"},
        {"two\nlines", R"("two\nlines")"},
        {"tab\there\r", R"("tab\there\r")"},
        {"\a\b\v\f", R"("\a\b\v\f")"},
        {"\x1B[31mred", R"("\033[31mred")"},
        {std::string("nul\0x", 5), R"("nul\000x")"},
        {"del\x7F", R"("del\177")"},
        // valid UTF-8 stays as it is
        {"h\xC3\xB6he_\xE6\x97\xA5\xE6\x9C\xAC_\xF0\x9F\x97\xBB.bmp",
         "\"h\xC3\xB6he_\xE6\x97\xA5\xE6\x9C\xAC_\xF0\x9F\x97\xBB.bmp\""},
        // invalid UTF-8: stray continuation, lone lead byte, overlong "/", surrogate, > U+10FFFF
        {"a\x80z", R"("a\200z")"},
        {"a\xC3", R"("a\303")"},
        {"\xC0\xAF", R"("\300\257")"},
        {"\xED\xA0\x80", R"("\355\240\200")"},
        {"\xF4\x90\x80\x80", R"("\364\220\200\200")"},
        // characters a terminal acts on or that reorder text: CSI (U+009B), right-to-left
        // override (U+202E), line separator (U+2028), byte order mark
        {"x\xC2\x9B"
         "2J",
         R"("x\302\2332J")"},
        {"evil\xE2\x80\xAEpmb.bmp", R"("evil\342\200\256pmb.bmp")"},
        {"a\xE2\x80\xA8z", R"("a\342\200\250z")"},
        {"\xEF\xBB\xBFname", R"("\357\273\277name")"},
    };
    for (const auto& row : table) {
        // The trace shows the expected literal instead of the raw text, which would put control
        // bytes into the test's own output.
        SCOPED_TRACE(row.quoted);
        const std::string q = quoteText(row.text);
        EXPECT_EQ(q, row.quoted);
        // Equality with the table alone would not show that the table is right; reading the
        // literal back ties it to the original bytes.
        EXPECT_EQ(unquote(q), row.text);
        EXPECT_TRUE(safeForATerminal(q));
    }

    // Any bytes at all come back.
    std::mt19937 rng(7);
    // The generator has a fixed seed and std::mt19937's sequence is set by the standard, so a
    // failing round comes back on the next run.
    for (int round = 0; round < 2000; ++round) {
        // Lengths run from 0 to 11, so the empty string turns up too. Short strings are enough to
        // cut multi-byte sequences off at the end.
        std::string text(rng() % 12, '\0');
        for (char& c : text)
            c = static_cast<char>(rng());
        const std::string q = quoteText(text);
        // ASSERT ends the test at the first bad string; EXPECT could repeat one fault up to 2000
        // times.
        ASSERT_EQ(unquote(q), text) << q;
        ASSERT_TRUE(safeForATerminal(q)) << q;
    }
}

// One log line per problem is the rule here: a file name with a line break in it must neither
// split the message nor imitate a second one.
TEST(Messages, FileNamesAreQuotedInEveryLine)
{
    // The line break makes the check bite: a name inserted without quoteText() would lack the
    // quoted form and would also break the line.
    const std::string name = "a\nb.bmp";
    const std::string q = R"("a\nb.bmp")";
    // The exceptions built with a name are passed with an empty second argument, while
    // EInvalidGraphicOperation and std::bad_alloc carry none, so failureLine() gets it from the
    // caller. The checks further down pick lines by index, so a new entry belongs at the end.
    const std::string lines[] = {
        problemLine(FileProblem::Missing, name),
        problemLine(FileProblem::IsFolder, name),
        problemLine(FileProblem::IsIcon, name),
        folderLine(name, "No such file or directory"),
        failureLine(EFOpenError(ErrorKind::CannotOpen, name, "Permission denied"), {}),
        failureLine(EInvalidGraphic(ErrorKind::DamagedBitmap, name, "empty file"), {}),
        failureLine(EInvalidGraphic(ErrorKind::UnknownExtension, name, "x\ny"), {}),
        failureLine(EInvalidGraphicOperation(), name),
        failureLine(std::bad_alloc(), name),
    };
    for (const auto& line : lines) {
        EXPECT_NE(line.find(q), std::string::npos) << line;
        EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    }
    // The exact wording is pinned for a few of the lines; the loop above only proves that the name
    // is quoted and the line unbroken.
    EXPECT_EQ(lines[0], "missing: " + q);
    EXPECT_EQ(lines[4], "Cannot open file " + q + ". Permission denied");
    // The extension inside the message comes from the input as well, so its line break has to be
    // escaped too, here without quotes around it.
    EXPECT_EQ(lines[6], q + ": Unknown picture file extension (.x\\ny)");
    // reportLine() is what adds the program's name in front and the line break at the end, so the
    // other functions return bare text.
    EXPECT_EQ(reportLine(lines[1]), "orvane: " + q + ": is a folder\n");
}

// The request the arguments make, written as one line for comparison.
std::string describe(const Request& request)
{
    // The alternatives of the variant are tried one after another, and each branch returns, so the
    // code below a branch can rely on that alternative being absent.
    if (const auto* u = std::get_if<UsageFailure>(&request))
        return "usage: " + u->line;
    if (std::holds_alternative<HelpRequest>(request))
        return "help";
    if (std::holds_alternative<VersionRequest>(request))
        return "version";
    // The conversion options, only those that differ from the defaults.
    const auto options = [](const ConversionOptions& o) {
        // Each part starts with a blank, so the result can be appended directly and is empty when
        // the options are all at their defaults.
        std::string text;
        // Indexed by the enumerator's value, so the order of the names must follow the order of
        // Channel. A new channel needs its name here, or the lookup runs past the array.
        const char* channels[] = {"red", "green", "blue", "alpha"};
        if (o.channel != Channel::Red)
            text += std::string(" channel=") + channels[static_cast<int>(o.channel)];
        if (!o.exrChannel.empty())
            text += " exr-channel=" + o.exrChannel;
        // std::to_string prints six decimals, which is why 2.5 appears in the table as 2.500000
        // and 1e-3 as 0.001000. Smaller differences would not show; the test of parseStrength()
        // compares the values exactly.
        if (o.filter.strength != 1.0L)
            text += " strength=" + std::to_string(static_cast<double>(o.filter.strength));
        if (o.filter.directx)
            text += " directx";
        if (o.filter.edges == Edges::Clamp)
            text += " clamp";
        if (o.depth != 8)
            text += " depth=" + std::to_string(o.depth);
        // As with the channels, the order must match the enumerators of Kernel, because the value
        // is used as the index.
        const char* kernels[] = {"sobel", "scharr", "prewitt", "central", "sobel5"};
        if (o.filter.kernel != Kernel::Sobel)
            text += std::string(" kernel=") + kernels[static_cast<int>(o.filter.kernel)];
        if (o.filter.invert)
            text += " invert";
        if (o.filter.flipX)
            text += " flip-x";
        if (o.filter.normalZ == NormalZ::Unsigned)
            text += " unsigned-z";
        if (o.filter.twoChannel)
            text += " two-channel";
        return text;
    };
    // The format is printed next to the output name because it is derived from it: b.PNG gives
    // png, and a name without an extension gives bmp.
    if (const auto* c = std::get_if<ConvertRequest>(&request))
        return "convert " + c->heightmap + " -> " + c->normalmap + " " +
               std::string(extensionOf(c->format)) + options(c->options);
    // A missing format prints as "own", meaning that each output follows its own input. That keeps
    // it apart from an explicit --format.
    if (const auto* m = std::get_if<ManyRequest>(&request)) {
        std::string text = "many";
        for (const auto& h : m->heightmaps)
            text += " " + h;
        text += " -> " + m->folder + " suffix=" + m->suffix +
                " format=" + (m->format ? std::string(extensionOf(*m->format)) : "own") +
                " jobs=" + std::to_string(m->jobs) + options(m->options);
        return text;
    }
    // The last alternative is taken without a test. If Request gains another kind that is not
    // handled above, std::get throws std::bad_variant_access and the test fails instead of
    // printing something wrong.
    const auto& b = std::get<BatchSettings>(request);
    return "batch " + b.folder + " prefix=" + b.prefix + " " + std::to_string(b.first) + ".." +
           std::to_string(b.last) + " jobs=" + std::to_string(b.jobs) +
           " memory=" + std::to_string(b.memory) + " " + b.inputExtension + "->" +
           std::string(extensionOf(b.format)) + options(b.options);
}

// parseCommandLine() reports bad arguments as a value, a UsageFailure with its line, so one table
// can hold accepted and refused command lines side by side and compare them as text.
TEST(Options, ReadTheRequestWithoutExceptions)
{
    // Arguments are taken from left to right: --help before --bogus gives help, the other way
    // round gives the unknown option. For a repeated option the last value counts, and
    // combinations are judged on the final values, so --normal-z unsigned followed by --normal-z
    // full is accepted for a .dds output.
    const struct {
        // The arguments without the program's name. An empty list is a case of its own and asks
        // for a command.
        std::vector<std::string> args;
        // The wording of describe(), so an option left at its default does not appear. jobs=0 and
        // memory=0 stand for options not given; typed by the user, a 0 is refused for both. A
        // channel name that is none of the four lower-case ones is kept as an EXR channel, so
        // "Red" is accepted and an empty name is not.
        std::string request;
    } table[] = {
        {{}, "usage: no command given"},
        {{"--help"}, "help"},
        {{"-h", "whatever"}, "help"},
        {{"--version"}, "version"},
        {{"--version", "extra"}, R"(usage: unexpected argument "extra")"},
        {{"--version", "--help"}, "help"},
        {{"convert", "a.bmp", "b.bmp"}, "convert a.bmp -> b.bmp bmp"},
        {{"convert", "--", "-a.bmp", "-b.bmp"}, "convert -a.bmp -> -b.bmp bmp"},
        {{"convert", "a.png", "b.PNG", "--depth", "16", "--directx", "--edges=clamp", "--channel",
          "alpha", "--strength", "2.5"},
         "convert a.png -> b.PNG png channel=alpha strength=2.500000 directx clamp depth=16"},
        {{"convert", "a.tga", "b.Tga", "--channel=green", "--edges", "wrap", "--depth", "8"},
         "convert a.tga -> b.Tga tga channel=green"},
        {{"convert", "a.png", "b.jpg"},
         R"(usage: "b.jpg": the normal map's name must end in .bmp, .png (8 or 16 bits), .tga, .dds, .tif (8 or 16 bits) or .exr)"},
        {{"convert", "a.png", "b.x/c"}, "convert a.png -> b.x/c bmp"},
        {{"convert", "a.png", "/dev/null", "--channel", "green"},
         "convert a.png -> /dev/null bmp channel=green"},
        {{"convert", "a.png", "b.", "--channel", "green"},
         R"(usage: "b.": the normal map's name must end in .bmp, .png (8 or 16 bits), .tga, .dds, .tif (8 or 16 bits) or .exr)"},
        {{"convert", "a.png", "/dev/null", "--depth", "16"},
         "usage: --depth 16: .bmp holds 8 bits a channel; only .png and .tif hold 16 (possible: "
         ".png and .tif "
         "with --depth 8 or 16, .bmp, .tga and .dds with --depth 8)"},
        {{"convert", "a.png", "b.tga", "--depth", "16"},
         "usage: --depth 16: .tga holds 8 bits a channel; only .png and .tif hold 16 (possible: "
         ".png and .tif "
         "with --depth 8 or 16, .bmp, .tga and .dds with --depth 8)"},
        {{"convert", "a.png", "b.bmp", "--depth=16"},
         "usage: --depth 16: .bmp holds 8 bits a channel; only .png and .tif hold 16 (possible: "
         ".png and .tif with "
         "--depth 8 or 16, .bmp, .tga and .dds with --depth 8)"},
        {{"convert", "a.png", "b.exr", "--depth", "16"},
         "usage: --depth 16: .exr holds 32-bit floats, and takes no --depth; only .png and .tif "
         "hold 16 (possible: .png and .tif with --depth 8 or 16, .bmp, .tga and .dds with --depth "
         "8)"},
        {{"convert", "a.png", "b.exr"}, "convert a.png -> b.exr exr"},
        {{"convert", "a.png", "b.tif", "--depth", "16"}, "convert a.png -> b.tif tif depth=16"},
        {{"convert", "a.png", "b.png", "--depth", "12"},
         R"(usage: --depth: "12" is not one of 8, 16)"},
        {{"convert", "a.png", "b.png", "--channel", "Red"},
         "convert a.png -> b.png png exr-channel=Red"},
        {{"convert", "a.png", "b.png", "--channel", ""},
         R"(usage: --channel: "" is not one of red, green, blue, alpha)"},
        {{"convert", "a.png", "b.png", "--edges", "mirror"},
         R"(usage: --edges: "mirror" is not one of wrap, clamp)"},
        {{"convert", "a.png", "b.png", "--strength", "0"},
         R"(usage: --strength: "0" is not a decimal number above 0 (such as 2, 0.5 or 1e-3))"},
        {{"convert", "a.png", "b.png", "--directx=1"},
         R"(usage: option "--directx" takes no value)"},
        {{"batch", "d", "--directx=yes"}, R"(usage: option "--directx" takes no value)"},
        {{"convert", "a.png", "b.png", "--strength", "1.2e4932"},
         R"(usage: --strength: "1.2e4932" is too large (at most about 1.19e4932))"},
        {{"convert", "a.png", "b.png", "--strength", "1e-5000"},
         R"(usage: --strength: "1e-5000" is too small to tell from 0 (at least about 3.6e-4951))"},
        {{"convert", "a.png", "b.png", "--strength", "-1e5000"},
         R"(usage: --strength: "-1e5000" is not a decimal number above 0 (such as 2, 0.5 or 1e-3))"},
        {{"convert", "a.png", "b.png", "--strength", "0e5000"},
         R"(usage: --strength: "0e5000" is not a decimal number above 0 (such as 2, 0.5 or 1e-3))"},
        {{"convert", "a.png", "b.png", "--suffix", "_n"},
         "usage: --suffix needs --output-dir (convert HEIGHTMAP... --output-dir FOLDER)"},
        {{"convert", "a.png", "b.png", "--format", "png"},
         "usage: --format needs --output-dir (convert HEIGHTMAP... --output-dir FOLDER)"},
        {{"convert", "a.png", "b.png", "--jobs", "2"},
         "usage: --jobs needs --output-dir (convert HEIGHTMAP... --output-dir FOLDER)"},
        {{"convert", "a.png", "b.tga", "c.bmp", "-o", "out", "--suffix", "_n", "--jobs", "2"},
         "many a.png b.tga c.bmp -> out suffix=_n format=own jobs=2"},
        {{"convert", "--output-dir=out", "a.png", "--format", "TGA", "--strength", "1e-3"},
         "many a.png -> out suffix= format=tga jobs=0 strength=0.001000"},
        {{"convert", "-o", "out"}, "usage: convert --output-dir needs at least one HEIGHTMAP"},
        {{"convert", "a.png", "-o", ""}, "usage: the FOLDER name is empty"},
        {{"convert", "a.png", "-o", "out", "--format", "jpg"},
         R"(usage: --format: "jpg" is not one of bmp, png, tga, dds, tif, exr)"},
        // The format each input gives must hold the depth: a.bmp's own format cannot.
        {{"convert", "a.png", "a.bmp", "-o", "out", "--depth", "16"},
         "usage: --depth 16: .bmp holds 8 bits a channel; only .png and .tif hold 16 (possible: "
         ".png and .tif "
         "with --depth 8 or 16, .bmp, .tga and .dds with --depth 8)"},
        {{"convert", "a.png", "a.bmp", "-o", "out", "--depth", "16", "--format", "png"},
         "many a.png a.bmp -> out suffix= format=png jobs=0 depth=16"},
        {{"batch", "d", "--input-ext", "png", "--format", "tga", "--channel", "blue"},
         "batch d prefix=test_ 1..30 jobs=0 memory=0 png->tga channel=blue"},
        {{"batch", "d", "--input-ext=.TGA", "--format=.png", "--depth", "16"},
         "batch d prefix=test_ 1..30 jobs=0 memory=0 TGA->png depth=16"},
        {{"batch", "d", "--depth", "16"},
         "usage: --depth 16: .bmp holds 8 bits a channel; only .png and .tif hold 16 (possible: "
         ".png and .tif "
         "with --depth 8 or 16, .bmp, .tga and .dds with --depth 8)"},
        {{"batch", "d", "--format", "gif"},
         R"(usage: --format: "gif" is not one of bmp, png, tga, dds, tif, exr)"},
        // The kernels and switches; a DDS normal map keeps its own blue.
        {{"convert", "a.png", "b.png", "--kernel", "sobel5", "--invert", "--flip-x", "--normal-z",
          "unsigned", "--two-channel"},
         "convert a.png -> b.png png kernel=sobel5 invert flip-x unsigned-z two-channel"},
        {{"convert", "a.png", "b.dds", "--kernel=scharr", "--invert", "--flip-x"},
         "convert a.png -> b.dds dds kernel=scharr invert flip-x"},
        {{"convert", "a.png", "b.png", "--kernel", "prewitt", "--kernel", "central", "--normal-z",
          "unsigned", "--normal-z", "full"},
         "convert a.png -> b.png png kernel=central"},
        {{"convert", "a.png", "b.png", "--kernel", "sobel3"},
         R"(usage: --kernel: "sobel3" is not one of sobel, scharr, prewitt, central, sobel5)"},
        {{"convert", "a.png", "b.png", "--normal-z", "signed"},
         R"(usage: --normal-z: "signed" is not one of full, unsigned)"},
        {{"convert", "a.png", "b.png", "--invert=yes"},
         R"(usage: option "--invert" takes no value)"},
        {{"convert", "a.png", "b.dds", "--two-channel"},
         "usage: --two-channel: a .dds normal map keeps its own channels (--dds says which); it "
         "is for bmp, png and tga"},
        {{"convert", "a.png", "b.DDS", "--normal-z", "unsigned"},
         "usage: --normal-z unsigned: a .dds normal map keeps its own channels (--dds says "
         "which); it is for bmp, png and tga"},
        {{"convert", "a.png", "b.dds", "--normal-z", "unsigned", "--normal-z", "full"},
         "convert a.png -> b.dds dds"},
        {{"convert", "a.png", "-o", "out", "--format", "dds", "--two-channel"},
         "usage: --two-channel: a .dds normal map keeps its own channels (--dds says which); it "
         "is for bmp, png and tga"},
        {{"batch", "d", "--format", "dds", "--normal-z", "unsigned"},
         "usage: --normal-z unsigned: a .dds normal map keeps its own channels (--dds says "
         "which); it is for bmp, png and tga"},
        {{"batch", "d", "--kernel", "sobel5", "--two-channel", "--format", "tga"},
         "batch d prefix=test_ 1..30 jobs=0 memory=0 bmp->tga kernel=sobel5 two-channel"},
        {{"convert", "a.bmp"}, "usage: convert needs a HEIGHTMAP and a NORMALMAP file"},
        {{"convert", "a", "b", "c\n"}, R"(usage: unexpected argument "c\n")"},
        {{"convert", "a", "--help", "--bogus"}, "help"},
        {{"convert", "--bogus", "--help"}, R"(usage: unknown option "--bogus")"},
        {{"batch", "d"}, "batch d prefix=test_ 1..30 jobs=0 memory=0 bmp->bmp"},
        {{"batch", "d", "--prefix=", "--first", " -$A", "--last=0x7FFFFFFF", "--jobs", "3",
          "--memory", "2G"},
         "batch d prefix= -10..2147483647 jobs=3 memory=2147483648 bmp->bmp"},
        {{"batch", "d", "--last", "1", "--last", "2"},
         "batch d prefix=test_ 1..2 jobs=0 memory=0 bmp->bmp"},
        {{"batch"}, "usage: batch needs a FOLDER"},
        {{"batch", ""}, "usage: the FOLDER name is empty"},
        {{"batch", "d", "e"}, R"(usage: unexpected argument "e")"},
        {{"batch", "d", "--last"}, R"(usage: option "--last" needs a value)"},
        {{"batch", "d", "--colour=red"}, R"(usage: unknown option "--colour")"},
        {{"batch", "d", "--first", "7 "}, R"(usage: --first: "7 " is not a valid integer value)"},
        {{"batch", "d", "--jobs", "0"}, "usage: --jobs must be at least 1"},
        {{"batch", "d", "--memory", "0"},
         R"(usage: --memory: "0" is not a size (a number of bytes above 0, with K, M, G or T for KiB, MiB, GiB, TiB))"},
        {{"frobnicate"}, R"(usage: unknown command "frobnicate")"},
        {{"--frobnicate"}, R"(usage: unknown option "--frobnicate")"},
    };
    for (const auto& row : table) {
        // PrintToString shows the list with its separate strings, so an argument with a blank in
        // it can be told from two arguments.
        SCOPED_TRACE(testing::PrintToString(row.args));
        EXPECT_EQ(describe(parseCommandLine(row.args)), row.request);
    }
}

// Tests the number parser by itself, where the value can be compared at full precision; through
// describe() it would be rounded to six decimals.
TEST(Options, StrengthIsAPlainDecimalReadCorrectlyRounded)
{
    // The expected values carry the L suffix because a literal without it is a double: where long
    // double is wider, 0.1 and 0.1L are different numbers, and a parser that went through double
    // would fail on that row.
    const struct {
        const char* text;
        // Empty for malformed text and for numbers out of range alike. The parser of the command
        // line tells these apart in its messages: 1.2e4932 is too large, while -1e5000 counts as
        // not above 0 whatever its size.
        std::optional<long double> value;
    } table[] = {
        {"1", 1.0L},
        {"2.5", 2.5L},
        {"+2", 2.0L},
        {".5", 0.5L},
        {"5.", 5.0L},
        {"1e-3", 1e-3L},
        {"1E+2", 100.0L},
        // correctly rounded to long double, not to double
        {"0.1", 0.1L},
        {"3.14159265358979323846264338327950288", 3.14159265358979323846264338327950288L},
        {"0.1000000000000000000013552527156068805425093160010874271392822265625",
         0.1000000000000000000013552527156068805425093160010874271392822265625L},
        {"0", std::nullopt},
        {"0.0", std::nullopt},
        {"-1", std::nullopt},
        {"-0", std::nullopt},
        {"1e-99999", std::nullopt},  // rounds to 0
        {"1e99999", std::nullopt},   // beyond long double
        {"inf", std::nullopt},
        {"nan", std::nullopt},
        {"infinity", std::nullopt},
        {"0x1p3", std::nullopt},
        {"", std::nullopt},
        {".", std::nullopt},
        {"e5", std::nullopt},
        {"1e", std::nullopt},
        {"1e+", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"1,5", std::nullopt},
        {"1.5x", std::nullopt},
        {"1..5", std::nullopt},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.text);
        const auto got = parseStrength(row.text);
        // Has to be fatal: past this line both optionals are known to agree, so testing one of
        // them is enough before both are dereferenced.
        ASSERT_EQ(got.has_value(), row.value.has_value());
        if (got) {
            // An exact comparison on purpose. A tolerance would hide an error in the last bit,
            // which is what correct rounding is about.
            EXPECT_EQ(*got, *row.value);
        }
    }
}

// Output names are built from the last part of the heightmap's path, the folder, the suffix and an
// extension, with no file needed on disk.
TEST(ManyFiles, OutputNames)
{
    // The input's folders are dropped, and a dot in one of them is no extension: a/b.c/rock.BMP
    // gives o/rock.bmp. Just the last extension is cut, so rock.tar.gz keeps .tar, and a leading
    // dot as in .hidden belongs to the name. A slash at the end of the folder is not doubled.
    const struct {
        const char* heightmap;
        const char* folder;
        const char* suffix;
        // Without a value the heightmap's own extension decides, written in lower case, with PNG
        // when it names no output format.
        std::optional<OutputFormat> format;
        const char* output;
    } table[] = {
        {"textures/rock.png", "out", "_n", std::nullopt, "out/rock_n.png"},
        {"textures/rock.png", "out/", "_n", OutputFormat::Tga, "out/rock_n.tga"},
        {"rock.TGA", "/tmp/o", "", std::nullopt, "/tmp/o/rock.tga"},
        {"a/b.c/rock.BMP", "o", "", std::nullopt, "o/rock.bmp"},
        {"rock.tar.gz", "o", "", std::nullopt, "o/rock.tar.png"},  // not a format: PNG
        {"rock", "o", "-n", std::nullopt, "o/rock-n.png"},
        {"dir.x/rock", "o", "", OutputFormat::Bmp, "o/rock.bmp"},
        {".hidden", "o", "", std::nullopt, "o/.hidden.png"},
    };
    for (const auto& row : table)
        EXPECT_EQ(manyOutputName(row.heightmap, row.folder, row.suffix, row.format), row.output)
            << row.heightmap;
}

// A size is a whole number with at most one unit letter in either case. Blanks, signs, fractions
// and a second letter make the text invalid as a whole; no leading part of it is used.
TEST(Memory, SizesOnTheCommandLine)
{
    // The limits are tried from both sides: 2^64 - 1 is the largest value without a unit. With T,
    // which multiplies by 2^40, 16777216 is 2^24 and gives 2^64, one too many, while 16777215T
    // still fits.
    const struct {
        const char* text;
        std::optional<std::uint64_t> bytes;
    } table[] = {
        {"1", 1},
        {"4096", 4096},
        {"1k", 1024},
        {"512M", 512ull << 20},
        {"2G", 2ull << 30},
        {"3t", 3ull << 40},
        {"18446744073709551615", 18446744073709551615ull},
        {"18446744073709551616", std::nullopt},
        {"16777216T", std::nullopt},  // 2^64
        {"16777215T", 16777215ull << 40},
        {"0", std::nullopt},
        {"0G", std::nullopt},
        {"", std::nullopt},
        {"G", std::nullopt},
        {"2GB", std::nullopt},
        {"1.5G", std::nullopt},
        {" 2G", std::nullopt},
        {"-1", std::nullopt},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(parseMemorySize(row.text), row.bytes);
    }
}

TEST(Memory, DefaultBudgetIsHalfOfWhatIsAvailable)
{
    // Independent reading of /proc/meminfo: the budget is at most half of MemAvailable.
    std::FILE* f = std::fopen("/proc/meminfo", "r");
    // Fatal, because the loop below would read from a null stream.
    ASSERT_NE(f, nullptr);
    // Stays 0 if no line matches, which the assertion after the loop turns into a clear failure
    // instead of a comparison with a budget of 0.
    unsigned long long kib = 0;
    char line[256];
    // sscanf returns 1 once the label has matched and a number was read, so lines with other
    // labels are passed over until the right one ends the loop.
    while (std::fgets(line, sizeof line, f) != nullptr)
        if (std::sscanf(line, "MemAvailable: %llu kB", &kib) == 1)
            break;
    std::fclose(f);
    ASSERT_GT(kib, 0u);
    // Taken after the test's own reading, so the two can differ by whatever the machine did in
    // between; the slack below is 64 MiB.
    const std::uint64_t budget = defaultMemoryBudget();
    EXPECT_GT(budget, 0u);
    // MemAvailable moves while the test runs: allow it a little.
    EXPECT_LE(budget, kib * 1024 / 2 + (64u << 20));
}

// Walks one MemoryBudget through its states. fits() asks without reserving anything, so a caller
// has to follow it with take(), and later give() with the same amount and the same flag.
TEST(Memory, BudgetStartsFilesThatFitAndBigOnesAlone)
{
    // A limit of 100 keeps the sums readable; the class counts plain numbers.
    MemoryBudget budget(100);
    EXPECT_TRUE(budget.fits(1000, false));  // nothing running: even a file beyond the budget
    budget.take(60, false);
    // The limit itself is allowed: 60 + 40 is exactly 100, and 60 + 41 is one too many.
    EXPECT_TRUE(budget.fits(40, false));
    EXPECT_FALSE(budget.fits(41, false));
    EXPECT_FALSE(budget.fits(0, true));  // alone waits for the running file
    budget.take(40, false);
    EXPECT_TRUE(budget.fits(0, false));  // full, but nothing more is asked
    EXPECT_FALSE(budget.fits(1, false));
    budget.give(60, false);
    budget.give(40, false);
    // Both counters must return to zero. The running count matters as much as the bytes, since an
    // idle budget is what lets an oversized file start at all.
    EXPECT_EQ(budget.used(), 0u);
    EXPECT_EQ(budget.running(), 0u);

    // The oversized file was let in because nothing ran. While it runs, even a request for 0 bytes
    // is refused, unlike the exactly full budget above.
    budget.take(1000, false);  // larger than the budget: nothing joins it
    EXPECT_FALSE(budget.fits(0, false));
    budget.give(1000, false);
    budget.take(10, true);  // alone: nothing joins it either, however small
    EXPECT_FALSE(budget.fits(0, false));
    budget.give(10, true);
    // Giving back the lone file must also end its exclusive hold, or no other file could start
    // afterwards.
    EXPECT_TRUE(budget.fits(100, false));
    // 2^64 - 1 must not wrap around the comparison.
    budget.take(50, false);
    // Added naively, 50 + (2^64 - 1) wraps round to 49, which is below 100 and would admit the
    // largest request there is.
    EXPECT_FALSE(budget.fits(~std::uint64_t{0}, false));
}

// The estimate is the peak, not the sum: decoding and writing follow each other, so the larger of
// the two phases counts, plus a fixed allowance.
TEST(Memory, ConversionTakesTheLargerOfDecodingAndWriting)
{
    // With no facts about the picture the result is the allowance alone. Taking it from the
    // function keeps its size out of the table, so it can change without touching a row.
    const std::uint64_t allowance = conversionMemory(std::nullopt, OutputFormat::Png, 8);
    EXPECT_GT(allowance, 0u);
    // Puts the facts together from plain numbers, so huge pictures can be described without any
    // file. The depth is that of one sample in bits.
    const auto facts = [](ImageFormat f, std::int64_t w, std::int64_t h, int channels, int depth,
                          std::uint64_t fileSize) {
        return std::optional<PictureFacts>(PictureFacts{f, {w, h, channels, depth}, fileSize});
    };
    // The ull suffix makes the product and the sums built on it 64 bits wide; twelve bytes for
    // each of these 268435456 pixels would not fit in 32 bits.
    const std::uint64_t big = 16384ull * 16384;
    // In the first row six pixels take 36 bytes to decode and 48 to write as BMP, so 48 counts.
    // The two 100 x 10 TGA rows differ in file size alone: with 4018 bytes decoding wins at 12018
    // against 10000, with 1000 bytes writing wins at 10000 against 9000.
    const struct {
        std::optional<PictureFacts> picture;
        OutputFormat output;
        // Bits a channel of the normal map to be written, not of the heightmap; it raises the cost
        // of the same PNG input from 3.5 to 5.75 bytes a pixel.
        int depth;
        std::uint64_t bytes;  // without the allowance
    } table[] = {
        // BMP: a bitmap of words with the heights copied out of it (6 bytes a pixel); writing
        // a BMP takes 8 a pixel, a TGA 7.
        {facts(ImageFormat::Bmp, 3, 2, 3, 8, 78), OutputFormat::Bmp, 8, 48},
        {facts(ImageFormat::Bmp, 3, 2, 3, 8, 78), OutputFormat::Tga, 8, 42},
        // A 16-bit grey PNG inflates into its samples, which are the heights: writing the PNG
        // (the heights and 1.5 or 3.75 bytes a pixel of compressed map) is the peak.
        {facts(ImageFormat::Png, 16384, 16384, 1, 16, 1000), OutputFormat::Png, 8, big * 7 / 2},
        {facts(ImageFormat::Png, 16384, 16384, 1, 16, 1000), OutputFormat::Png, 16, big * 23 / 4},
        {facts(ImageFormat::Png, 16384, 16384, 1, 16, 1000), OutputFormat::Dds, 8, 12 * big},
        // 16-bit RGBA: rows inflated into room for 8 bytes a pixel, which the height's samples
        // keep while the map is written.
        {facts(ImageFormat::Png, 8192, 8192, 4, 16, 5000), OutputFormat::Png, 8,
         8192ull * 8192 * 19 / 2},
        {facts(ImageFormat::Png, 8192, 8192, 4, 16, 5000), OutputFormat::Tga, 8,
         12 * 8192ull * 8192},
        // 8-bit RGB: the inflated rows (3 bytes a pixel and a filter byte a row), then the
        // height's samples.
        {facts(ImageFormat::Png, 100, 10, 3, 8, 700), OutputFormat::Png, 8,
         700 + 301 * 10 + 2 * 1000},
        // TGA: the file and 16-bit samples, then the samples and the heights copied out.
        {facts(ImageFormat::Tga, 100, 10, 4, 8, 4018), OutputFormat::Png, 8, 4018 + 8 * 1000},
        {facts(ImageFormat::Tga, 100, 10, 4, 8, 1000), OutputFormat::Png, 8, 8000 + 2 * 1000},
        // A float RGB TIFF: 12 bytes a pixel of samples, then 4 a pixel of heights beside them
        // (floats, not 16-bit samples).
        {facts(ImageFormat::Tiff, 1000, 1000, 3, 32, 1000), OutputFormat::Bmp, 8, 16000000},
        // beyond the bitmap limits the reader refuses before allocating
        {facts(ImageFormat::Png, 65536, 1, 1, 8, 100), OutputFormat::Png, 8, 0},
        {facts(ImageFormat::Bmp, 65535, 65535, 3, 8, 100), OutputFormat::Bmp, 8, 0},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(std::to_string(row.picture->header.width) + " x " +
                     std::to_string(row.picture->header.height));
        // A row with 0 bytes expects just the allowance: the picture is refused before its pixels
        // need memory.
        EXPECT_EQ(conversionMemory(row.picture, row.output, row.depth), row.bytes + allowance);
    }
}

// The first 160 bytes of a BMP file whose headers give `w` x `h` pixels of 24 bits (an OS/2 1.x
// header when `headerSize` is 12); the rest is zero.
std::vector<std::uint8_t> bmpHead(std::uint32_t headerSize, std::uint32_t w, std::uint32_t h)
{
    // Long enough for the 14-byte file header and the largest valid info header used here: 14 +
    // 124 is 138.
    std::vector<std::uint8_t> b(160, 0);
    b[0] = 'B';
    b[1] = 'M';
    // The size field has four bytes, but the values passed are below 256, so the low byte is
    // enough and the others stay zero.
    b[14] = static_cast<std::uint8_t>(headerSize);
    // The old header stores width and height in 16 bits each, which moves the planes and the bit
    // count forward to offsets 22 and 24. A width of 300 is 0x012C and is written as 2C 01.
    if (headerSize == 12) {
        b[18] = static_cast<std::uint8_t>(w);
        b[19] = static_cast<std::uint8_t>(w >> 8);
        b[20] = static_cast<std::uint8_t>(h);
        b[21] = static_cast<std::uint8_t>(h >> 8);
        b[22] = 1;   // planes
        b[24] = 24;  // bits a pixel
    } else {
        // Four bytes each, lowest first, width at 18 and height at 22. A negative value arrives in
        // two's complement: -16384 is 0xFFFFC000 and becomes 00 C0 FF FF.
        for (int k = 0; k < 4; ++k) {
            b[18 + k] = static_cast<std::uint8_t>(w >> (8 * k));
            b[22 + k] = static_cast<std::uint8_t>(h >> (8 * k));
        }
        // Planes and bits a pixel again, at the offsets that follow 32-bit dimensions.
        b[26] = 1;
        b[28] = 24;
    }
    return b;
}

// Most of the files here are bare headers with no pixels worth the name, so a size can be reported
// only by reading the header. The rest are things the probe must turn down without an exception or
// a wait.
TEST(Probe, ReadsTheSizeFromTheHeadersOnly)
{
    TempDir dir;
    test_support::writeHeightmap(dir.file("written.bmp"), 7, 5, 1);
    writeBytes(dir.file("os2.bmp"), bmpHead(12, 300, 200));
    // A negative height marks a BMP stored from the top row down. The probe must report 16384, not
    // the signed value, and it does so although the file holds just 160 bytes.
    writeBytes(dir.file("topdown.bmp"), bmpHead(40, 16384, static_cast<std::uint32_t>(-16384)));
    writeBytes(dir.file("v5.bmp"), bmpHead(124, 9, 4));
    auto shortFile = bmpHead(40, 9, 4);
    // Cuts the file in the middle of the height field, which takes up bytes 22 to 25, so the width
    // is complete and the height is not.
    shortFile.resize(24);
    writeBytes(dir.file("short.bmp"), shortFile);
    auto notBmp = bmpHead(40, 9, 4);
    notBmp[0] = 'X';
    writeBytes(dir.file("notbmp.bmp"), notBmp);
    writeBytes(dir.file("badheader.bmp"), bmpHead(200, 9, 4));
    writeBytes(dir.file("zero.bmp"), bmpHead(40, 0, 4));
    // The counterpart of the top-down file: a negative height has a meaning in BMP, a negative
    // width has none and is refused.
    writeBytes(dir.file("negative.bmp"), bmpHead(40, static_cast<std::uint32_t>(-3), 4));
    // Fatal because an absent file gives the same empty result: if the pipe could not be made, its
    // row would pass without testing anything.
    ASSERT_EQ(::mkfifo(dir.file("fifo.bmp").c_str(), 0600), 0);
    std::filesystem::create_directory(dir.file("folder.bmp"));

    const struct {
        const char* name;
        // Empty where the probe should give no facts. The sizes are positive even if the header's
        // height is not.
        std::optional<std::pair<std::int64_t, std::int64_t>> size;
    } table[] = {
        {"written.bmp", std::pair{7, 5}},
        {"os2.bmp", std::pair{300, 200}},
        {"topdown.bmp", std::pair{16384, 16384}},
        {"v5.bmp", std::pair{9, 4}},
        {"short.bmp", std::nullopt},
        {"notbmp.bmp", std::nullopt},
        {"badheader.bmp", std::nullopt},
        {"zero.bmp", std::nullopt},
        {"negative.bmp", std::nullopt},
        {"absent.bmp", std::nullopt},
        {"fifo.bmp", std::nullopt},  // must not wait for a writer
        {"folder.bmp", std::nullopt},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        const auto facts = probePicture(dir.file(row.name));
        // Fatal, so that row.size can be dereferenced below whenever facts is set.
        ASSERT_EQ(facts.has_value(), row.size.has_value());
        if (facts) {
            EXPECT_EQ(facts->format, ImageFormat::Bmp);
            EXPECT_EQ(facts->header.width, row.size->first);
            EXPECT_EQ(facts->header.height, row.size->second);
        }
    }
}

// Each format's facts come from its own decoder's header checks: what the file says, or nothing
// where the decoder would refuse the header.
TEST(Probe, EachFormatByItsDecodersHeaderReader)
{
    // The pictures come from the program's own encoders and are then damaged byte by byte, so each
    // refused file differs from a good one in a known place.
    TempDir dir;
    // One 32-bit word a pixel for the 8-bit encoders; the 16-bit encoder below takes three
    // separate samples a pixel instead, hence the factor 3.
    const std::vector<std::uint32_t> words(7 * 5, 0x00336699u);
    const std::vector<std::uint16_t> rgb(3 * 7 * 5, 1234);
    writeBytes(dir.file("a.png"), encodePng8(words.data(), 7, 5, 1));
    writeBytes(dir.file("b.png"), encodePng16(rgb.data(), 7, 5, 1));
    writeBytes(dir.file("c.tga"), encodeTga24(words.data(), 7, 5));
    auto badCrc = encodePng8(words.data(), 7, 5, 1);
    // A PNG starts with 8 signature bytes, 4 of length, 4 of type and 13 of IHDR data, which puts
    // the CRC at offset 29. One flipped bit leaves the size readable but the chunk invalid.
    badCrc[29] ^= 1;  // IHDR's CRC
    writeBytes(dir.file("badcrc.png"), badCrc);
    // A header of 60000 x 60000 pixels in a file far too short to hold them, its CRC right.
    auto huge = encodePng8(words.data(), 7, 5, 1);
    // Width and height stand at offsets 16 and 20, highest byte first, and 60000 is 0xEA60.
    for (int at : {16, 20}) {
        huge[at] = 0;
        huge[at + 1] = 0;
        huge[at + 2] = 0xEA;
        huge[at + 3] = 0x60;
    }
    // The CRC of a PNG chunk covers its type and data but not its length: 4 + 13 = 17 bytes from
    // offset 12. It has to be computed anew, or the file would be refused for its checksum and the
    // size check would go untested.
    const auto crc = static_cast<std::uint32_t>(crc32(0, huge.data() + 12, 17));
    // PNG stores the CRC highest byte first, so the shifts run 24, 16, 8, 0.
    for (int k = 0; k < 4; ++k)
        huge[29 + k] = static_cast<std::uint8_t>(crc >> (24 - 8 * k));
    writeBytes(dir.file("huge.png"), huge);
    const struct {
        const char* name;
        // The inner braces give width, height, channels and depth. The file size is left at 0 here
        // and is not compared; the real one is taken from the disk.
        std::optional<PictureFacts> want;
    } table[] = {
        {"a.png", PictureFacts{ImageFormat::Png, {7, 5, 3, 8}, 0}},
        {"b.png", PictureFacts{ImageFormat::Png, {7, 5, 3, 16}, 0}},
        {"c.tga", PictureFacts{ImageFormat::Tga, {7, 5, 3, 8}, 0}},
        {"badcrc.png", std::nullopt},
        {"huge.png", std::nullopt},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        const auto got = probePicture(dir.file(row.name));
        ASSERT_EQ(got.has_value(), row.want.has_value());
        if (got) {
            EXPECT_EQ(got->format, row.want->format);
            EXPECT_EQ(got->header.width, row.want->header.width);
            EXPECT_EQ(got->header.height, row.want->header.height);
            EXPECT_EQ(got->header.channels, row.want->header.channels);
            EXPECT_EQ(got->header.depth, row.want->header.depth);
            // The length depends on how well the encoder compresses, so it is asked of the file
            // system and not written into the table.
            EXPECT_EQ(got->fileSize, std::filesystem::file_size(dir.file(row.name)));
        }
    }
}

// heightmapProblem() judges by the name and the kind of file, so that a clear message can come
// before any decoder is tried.
TEST(Inputs, WhatIsNoHeightmapIsSaidBeforeReading)
{
    TempDir dir;
    test_support::writeHeightmap(dir.file("good.bmp"), 3, 3, 1);
    // The three bytes are no picture in any format; the verdict expected for this file and the
    // icon has to come without decoding them.
    writeBytes(dir.file("noext"), {1, 2, 3});
    writeBytes(dir.file("icon.ICO"), {1, 2, 3});
    std::filesystem::create_directory(dir.file("folder.bmp"));
    ASSERT_EQ(::mkfifo(dir.file("fifo.bmp").c_str(), 0600), 0);
    // The link points to a folder and must be judged as one, so the check has to follow links.
    std::filesystem::create_symlink(dir.file("folder.bmp"), dir.file("link.bmp"));

    // The kind of file goes before the extension: /dev/null has none, yet it is reported as not a
    // regular file. For files that do not exist the name alone decides, so absent.ico is an icon,
    // while absent.bmp is left for loading to explain. Upper and lower case make no difference.
    const struct {
        std::string name;
        std::optional<FileProblem> problem;
    } table[] = {
        {dir.file("good.bmp"), std::nullopt},
        {dir.file("absent.bmp"), std::nullopt},  // loading says why
        {"", FileProblem::NoExtension},
        {dir.file("noext"), FileProblem::NoExtension},
        {dir.file("trailing."), FileProblem::NoExtension},
        {dir.path() + "/dotted.dir/file", FileProblem::NoExtension},
        {dir.file("folder.bmp"), FileProblem::IsFolder},
        {dir.file("link.bmp"), FileProblem::IsFolder},
        {dir.path(), FileProblem::IsFolder},
        {dir.file("fifo.bmp"), FileProblem::NotRegularFile},
        {"/dev/null", FileProblem::NotRegularFile},
        {dir.file("icon.ICO"), FileProblem::IsIcon},
        {dir.file("absent.ico"), FileProblem::IsIcon},
        {dir.file("m.wmf"), FileProblem::IsMetafile},
        {dir.file("m.Emf"), FileProblem::IsMetafile},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(heightmapProblem(row.name), row.problem);
    }
}

// A batch may read what it also writes when its prefix looks like the name of an output. This
// checks the decision, which is made from the prefix alone.
TEST(Batch, InputsMayBeOutputsOfAnotherNumber)
{
    // The rows come down to one rule: the last part of the path must begin with normalmap, in any
    // case, and have at least one more character. A folder of that name does not count, nor does
    // the word further inside the name.
    const struct {
        const char* prefix;
        bool mayBe;
    } table[] = {
        {"test_", false},         {"normalmap", false},
        {"normalmap1", true},     {"normalmap-", true},
        {"normalmap_", true},     {"NormalMap2", true},
        {"sub/normalmap", false}, {"../x/normalmap1", true},
        {"normalmap1/x", false},  {"", false},
        {"xnormalmap1", false},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.prefix);
        EXPECT_EQ(inputsMayBeOutputs(row.prefix), row.mayBe);
    }
}

// Worker threads may finish in any order. InOrder holds a result back until those with lower
// numbers have gone through, and the test plays that through on one thread.
TEST(InOrder, PassesResultsOnInTheOrderOfTheirNumbers)
{
    InOrder<std::string> results;
    std::vector<std::string> passed;
    auto emit = [&](std::int64_t i, std::string s) {
        // The vector's size is the next number due, so this catches a skipped, repeated or early
        // result at the moment it is passed on.
        EXPECT_EQ(i, static_cast<std::int64_t>(passed.size()));
        passed.push_back(s);
    };
    results.put(2, "c");
    results.put(1, "b");
    // Number 0 is missing, so nothing may pass although two results are there; drain() returns how
    // many it passed on in this call.
    EXPECT_EQ(results.drain(emit), 0);
    EXPECT_EQ(results.waiting(), 2u);
    results.put(0, "a");
    // The arrival of 0 releases the whole run 0, 1, 2 at once.
    EXPECT_EQ(results.drain(emit), 3);
    // The same gap again after some results have passed: 4 waits for 3, which shows that the count
    // goes on from 3 and does not start over.
    results.put(4, "e");
    EXPECT_EQ(results.drain(emit), 0);
    results.put(3, "d");
    EXPECT_EQ(results.drain(emit), 2);
    EXPECT_EQ(passed, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
    // passed() counts over all the calls, here 3 + 2, while drain() reports a single call.
    EXPECT_EQ(results.passed(), 5);
    EXPECT_EQ(results.waiting(), 0u);
}

std::string contents(std::FILE* f)
{
    std::fflush(f);
    // Goes back to the start on the same stream, which works because std::tmpfile opens it for
    // both writing and reading.
    std::rewind(f);
    std::string s;
    // c is an int so that EOF stays distinct from the byte 0xFF.
    for (int c; (c = std::fgetc(f)) != EOF;)
        s.push_back(static_cast<char>(c));
    return s;
}

// On a terminal a message must not be mixed into the progress text; in a log the progress text
// must not appear at all, while the message still does.
TEST(ProgressLine, ReportsAboveTheLineOnlyOnATerminal)
{
    for (bool enabled : {true, false}) {
        SCOPED_TRACE(enabled);
        // A temporary file is no terminal, so the flag given to the constructor is what decides
        // here, and both ways can be tested without a real one.
        std::FILE* out = std::tmpfile();
        {
            // The inner block destroys the progress line before the file is read, so the
            // comparison also covers whatever its destructor writes: nothing more after finish().
            ProgressLine progress(out, 3, enabled);
            // The second argument is the number processed so far, which the redrawn line shows
            // after the message.
            progress.report("orvane: missing: \"a\"\n", 1);
            progress.advance(3);
            progress.finish();
        }
        // Carriage return goes to the start of the line, and ESC [ K erases from there to its end.
        const std::string erase = "\r\033[K";
        // In order: the line drawn at construction, erased for the message, drawn again below it
        // with 1, overwritten with 3, and erased by finish(). From 1 to 3 a carriage return is
        // enough, as the new text is as long as the old.
        EXPECT_EQ(contents(out), enabled ? "\rprocessed 0 of 3" + erase +
                                               "orvane: missing: \"a\"\n\rprocessed 1 of 3"
                                               "\rprocessed 3 of 3" +
                                               erase
                                         : "orvane: missing: \"a\"\n");
        std::fclose(out);
    }
}

// Starting the threads one after another would also run the loop the right number of times, so the
// threads have to meet to prove that they overlap.
TEST(Workers, RunTheLoopOnThatManyThreadsAtOnce)
{
    for (unsigned count : {1u, 2u, 5u}) {
        SCOPED_TRACE(count);
        // Atomic because the threads change both counters at the same time. They are new for each
        // count, so no arrivals are carried over.
        std::atomic<unsigned> arrived = 0;
        std::atomic<unsigned> metAll = 0;
        // The lambda holds references to locals of this loop, and the counters are read right
        // after the call, so runOnThreads() must not return before its threads have ended.
        const unsigned ran = runOnThreads(count, [&] {
            // Has to come before the wait: a thread that waited first would never be counted, and
            // the others would wait for it in vain.
            ++arrived;
            // Every thread waits for all the others: this ends only if they run at once.
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            // The time limit turns a missing thread into a failed expectation after 20 seconds
            // instead of a test that hangs. With a count of 1 the loop ends at once.
            while (arrived < count && std::chrono::steady_clock::now() < give_up)
                std::this_thread::yield();
            // The loop may have ended by the clock, so the meeting is checked again before it is
            // counted.
            if (arrived == count)
                ++metAll;
        });
        // The return value is the number of threads that ran, which is checked apart from the
        // meeting so that a failure shows which of the two went wrong.
        EXPECT_EQ(ran, count);
        EXPECT_EQ(metAll, count);
    }
}

}  // namespace
}  // namespace orvane::cli
