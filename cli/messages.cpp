/*
 * Builds the English wording for errors, file problems, refusals and command-line mistakes as
 * strings, and prints nothing itself. File names are put in through quoteText, which uses escaped,
 * utf8Sequence and mustEscape so that odd bytes in a name can neither break the line nor act on a
 * terminal. The results carry no program name and no newline: reportLine adds both as the last
 * step, as runMany's lines show. Lists of output formats and their depths are computed from
 * outputFormats(), so that those messages follow the format table. The one piece of state is the
 * format list choicesOf builds on first use.
 */
#include "messages.h"

#include "errors.h"
#include "format_table.h"

#include <algorithm>
#include <cctype>
#include <new>
#include <span>
#include <string>
#include <vector>

namespace orvane::cli {

namespace {

// Writes the byte as a backslash and exactly three octal digits: 0x1B gives 0, 3, 3, so "\033".
// The fixed width matters, because a digit that follows in the text would otherwise read as part
// of the escape.
void putOctal(std::string& out, unsigned char byte)
{
    out += '\\';
    out += static_cast<char>('0' + (byte >> 6));
    out += static_cast<char>('0' + ((byte >> 3) & 7));
    out += static_cast<char>('0' + (byte & 7));
}

// The length of the valid UTF-8 sequence at s[i], and its code point; 0 when the bytes there
// are not one (a stray continuation byte, a truncated sequence, an overlong form, a surrogate,
// a value above U+10FFFF).
std::size_t utf8Sequence(std::string_view s, std::size_t i, char32_t& cp)
{
    // Plain char may be signed, so without the cast bytes from 0x80 up could be negative and miss
    // the range tests below.
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    char32_t min = 0;
    // The first byte fixes the length and gives the top bits of the code point. 0xC0 and 0xC1 are
    // left out since they could only begin overlong forms of ASCII, and 0xF5 and above since they
    // would pass U+10FFFF.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        n = 2;
        cp = b0 & 0x1Fu;
        min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        n = 3;
        cp = b0 & 0x0Fu;
        min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        n = 4;
        cp = b0 & 0x07u;
        min = 0x10000;
    } else {
        return 0;
    }
    // The caller keeps i below s.size(), so the subtraction cannot wrap. This test is also what
    // keeps s[i + k] inside the text in the loop below.
    if (s.size() - i < n)
        return 0;
    // Each further byte must look like 10xxxxxx and adds six bits. For E2 82 AC, cp goes from 0x02
    // to 0x82 to 0x20AC, the euro sign.
    for (std::size_t k = 1; k < n; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0u) != 0x80u)
            return 0;
        cp = (cp << 6) | (b & 0x3Fu);
    }
    // Some overlong forms, surrogates and too large values have well-formed bytes and show only in
    // the finished value: E0 80 80 decodes to 0, below the 0x800 that three bytes must reach.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return n;
}

// Characters a terminal acts on (C1 controls such as CSI) or that hide or reorder the text
// around them (zero-width characters, bidirectional controls, line and paragraph separators).
bool mustEscape(char32_t cp)
{
    // Takes a decoded code point, not a byte: the bytes 0x80 to 0x9F also occur inside ordinary
    // letters, so testing single bytes would escape harmless text.
    return (cp >= 0x80 && cp <= 0x9F) || cp == 0x061C || (cp >= 0x200B && cp <= 0x200F) ||
           (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x206F) || cp == 0xFEFF;
}

// quoteText() without the outer quotation marks.
std::string escaped(std::string_view text)
{
    std::string out;
    // Only a lower bound: an escaped byte takes two or four characters, and the string grows when
    // needed.
    out.reserve(text.size());
    // There is no step in the loop header because each branch moves i by what it consumed: one
    // byte for ASCII or an invalid byte, n bytes for a valid sequence.
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            // The backslash is itself escaped so that the result stays unambiguous: a newline in a
            // name shows as \n, while a real backslash followed by n shows as \\n.
            switch (c) {
                case '\\':
                    out += "\\\\";
                    break;
                case '"':
                    out += "\\\"";
                    break;
                case '\a':
                    out += "\\a";
                    break;
                case '\b':
                    out += "\\b";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\v':
                    out += "\\v";
                    break;
                case '\f':
                    out += "\\f";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                default:
                    // What is left below 0x20, and DEL (0x7F), have no short form here and go out
                    // in octal; the rest is printable ASCII, copied as it is.
                    if (c < 0x20 || c == 0x7F)
                        putOctal(out, c);
                    else
                        out += static_cast<char>(c);
            }
            ++i;
            continue;
        }
        char32_t cp = 0;
        const std::size_t n = utf8Sequence(text, i, cp);
        // Only the one byte is consumed, so decoding starts afresh at the next. E2 followed by "A"
        // gives "\342A": the letter is not swallowed by the broken sequence.
        if (n == 0) {
            putOctal(out, c);
            ++i;
            continue;
        }
        // The whole sequence is either copied or escaped byte by byte, so the output never holds
        // half a character. U+202E, stored as E2 80 AE, becomes "\342\200\256".
        for (std::size_t k = 0; k < n; ++k) {
            if (mustEscape(cp))
                putOctal(out, static_cast<unsigned char>(text[i + k]));
            else
                out += text[i + k];
        }
        i += n;
    }
    return out;
}

// Puts the quoted name before the text, or leaves the name out when it is empty, so that an error
// tied to no file does not start with a pair of empty quotes.
std::string about(const std::string& file, const std::string& text)
{
    return file.empty() ? text : quoteText(file) + ": " + text;
}

}  // namespace

// Quotation marks inside the text are escaped, so the closing one clearly ends the name, even when
// the name holds spaces or punctuation. Line breaks are escaped too, which keeps a message on one
// line.
std::string quoteText(std::string_view text)
{
    // Built in steps: g++ 12 warns wrongly (-Wrestrict) about "\"" + std::string.
    std::string out = "\"";
    out += escaped(text);
    out += '"';
    return out;
}

// Apply it once, to a finished line: it does no escaping of its own, so whatever the line holds
// must already be fit to print.
std::string reportLine(std::string_view line)
{
    std::string text = "orvane: ";
    text += line;
    text += '\n';
    return text;
}

// Finds the wording by the exception's dynamic type: memory exhaustion first, then Error by its
// kind, then what() for other exceptions. `file` is the name the caller was working on and may be
// empty.
std::string failureLine(const std::exception& error, const std::string& file)
{
    // Tested by type because the text of bad_alloc's what() is left to the library and need not
    // tell a user anything.
    if (dynamic_cast<const std::bad_alloc*>(&error) != nullptr)
        return about(file, "not enough memory");
    const auto* e = dynamic_cast<const Error*>(&error);
    if (e == nullptr)
        return about(file, error.what());
    // The file named by the error wins over the caller's, since one conversion deals with two
    // files and the error knows which of them failed.
    const std::string& f = e->file().empty() ? file : e->file();
    const std::string& d = e->detail();
    // The detail is put in as it stands, except where it is quoted or escaped below; the icon and
    // metafile lines leave it out.
    switch (e->kind()) {
        case ErrorKind::CannotOpen:
            return "Cannot open file " + quoteText(f) + ". " + d;
        case ErrorKind::CannotRead:
            return "Cannot read file " + quoteText(f) + ". " + d;
        case ErrorKind::CannotCreate:
            return "Cannot create file " + quoteText(f) + ". " + d;
        case ErrorKind::CannotReplace:
            return "Cannot replace file " + quoteText(f) + ": its folder is not writable. " + d;
        case ErrorKind::DamagedBitmap:
            return "Cannot read bitmap " + quoteText(f) + ": " + d;
        case ErrorKind::DamagedImage:
            return "Cannot read image " + quoteText(f) + ": " + d;
        case ErrorKind::DamagedIcon:
            return "Icon image is not valid: " + quoteText(f);
        case ErrorKind::DamagedMetafile:
            return "Metafile is not valid: " + quoteText(f);
        // Escaped but not quoted, because the extension already stands between parentheses after a
        // dot.
        case ErrorKind::UnknownExtension:
            return about(f, "Unknown picture file extension (." + escaped(d) + ")");
        case ErrorKind::NotABitmap:
            return about(f, "Can only modify an image if it contains a bitmap");
        case ErrorKind::BadSize:
            return about(f, "Bitmap size " + d + " is out of range");
        // The detail is the text that was not a number, so it is quoted, and no file is named.
        case ErrorKind::NotAnInteger:
            return quoteText(d) + " is not a valid integer value";
    }
    // Reached only by a kind without a case above. As the switch has no default, compilers that
    // warn about unhandled enumerators can point out a newly added kind.
    return about(file, error.what());
}

// Needs only the problem and the name, with no exception, so runMany can use it for a heightmap it
// turns down before converting it.
std::string problemLine(FileProblem problem, const std::string& file)
{
    switch (problem) {
        case FileProblem::Missing:
            return "missing: " + quoteText(file);
        case FileProblem::IsFolder:
            return quoteText(file) + ": is a folder";
        case FileProblem::NotRegularFile:
            return quoteText(file) + ": is not a regular file";
        case FileProblem::NoExtension:
            return quoteText(file) + ": has no extension";
        case FileProblem::IsIcon:
            return quoteText(file) + ": is an icon, not a bitmap";
        case FileProblem::IsMetafile:
            return quoteText(file) + ": is a metafile, not a bitmap";
        case FileProblem::NoPixels:
            return quoteText(file) + ": the picture has no pixels to convert";
        case FileProblem::NotAFolder:
            return quoteText(file) + ": is not a folder";
        case FileProblem::NoAlpha:
            return quoteText(file) + ": has no alpha channel to take heights from";
    }
    // A problem without a case still names the file, so the line is not empty.
    return quoteText(file);
}

// The reason is added unescaped; runMany passes the system's own message for the error code.
std::string folderLine(const std::string& folder, const std::string& reason)
{
    return "Cannot open folder " + quoteText(folder) + ". " + reason;
}

// The numbers come in the order first, last but are printed the other way round: first 5 and last
// 3 give "the last number (3) is less than the first (5)".
std::string emptyRangeLine(std::int32_t first, std::int32_t last)
{
    return "nothing to convert: the last number (" + std::to_string(last) +
           ") is less than the first (" + std::to_string(first) + ")";
}

std::string progressText(std::int64_t done, std::int64_t total)
{
    return "processed " + std::to_string(done) + " of " + std::to_string(total);
}

namespace {

// "a", "a or b", "a, b or c" (with `last` as the last separator).
std::string joined(const std::vector<std::string>& items, std::string_view separator,
                   std::string_view last)
{
    std::string text;
    for (std::size_t i = 0; i < items.size(); ++i) {
        // The separator goes before an item, so a single item gets none and an empty list gives an
        // empty string. Of three items, the second is preceded by `separator` and the third by
        // `last`.
        if (i > 0)
            text.append(i + 1 == items.size() ? last : separator);
        text.append(items[i]);
    }
    return text;
}

// Depths of 8 and 16 read "8 or 16"; a single depth is just its number.
std::string depthWords(std::span<const int> depths)
{
    std::vector<std::string> words;
    for (int d : depths)
        words.push_back(std::to_string(d));
    return joined(words, ", ", " or ");
}

// ".bmp, .png (8 or 16 bits) or .tga": the endings of the formats a normal map is written in.
std::string outputEndings()
{
    std::vector<std::string> endings;
    for (const FormatRow* row : outputFormats()) {
        std::string e(".");
        e.append(row->extensions.front());
        // Depths are mentioned only where there is a choice, which keeps the list short for
        // formats with one depth. The first extension stands for the format.
        if (row->outputDepths.size() > 1)
            e.append(" (").append(depthWords(row->outputDepths)).append(" bits)");
        endings.push_back(e);
    }
    return joined(endings, ", ", " or ");
}

// ".png holds" or ".png and .exr hold": the formats that hold `depth` bits a channel.
std::string holders(int depth)
{
    std::vector<std::string> names;
    for (const FormatRow* row : outputFormats())
        for (int d : row->outputDepths)
            if (d == depth)
                names.push_back(std::string(".").append(row->extensions.front()));
    // The verb agrees with the number of names, and the caller adds the depth after it, as in
    // ".png holds 16".
    return joined(names, ", ", " and ").append(names.size() == 1 ? " holds" : " hold");
}

// ".png with --depth 8 or 16, .bmp and .tga with --depth 8": the formats grouped by the depths
// they hold, the groups holding most first.
std::string possibleDepths()
{
    // Each group pairs a view of a row's depths with the extensions that share them. The depths
    // are not copied, so the rows must stay in place while the groups are used.
    std::vector<std::pair<std::span<const int>, std::vector<std::string>>> groups;
    for (const FormatRow* row : outputFormats()) {
        // Floats (EXR) take no --depth.
        if (row->outputDepths.size() == 1 && row->outputDepths[0] == 32)
            continue;
        // Compares the depths themselves, not where they are stored, so two rows with equal lists
        // of their own still share a group.
        const auto same = std::find_if(groups.begin(), groups.end(), [&](const auto& g) {
            return std::equal(g.first.begin(), g.first.end(), row->outputDepths.begin(),
                              row->outputDepths.end());
        });
        const std::string name = std::string(".").append(row->extensions.front());
        if (same == groups.end())
            groups.push_back({row->outputDepths, {name}});
        else
            same->second.push_back(name);
    }
    // Stable, so groups with equally many depths keep the order of outputFormats() and the message
    // does not vary.
    std::stable_sort(groups.begin(), groups.end(),
                     [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
    std::vector<std::string> parts;
    for (const auto& [depths, names] : groups)
        parts.push_back(
            joined(names, ", ", " and ").append(" with --depth ").append(depthWords(depths)));
    // Both separators are commas because the names inside a group may already be joined with
    // "and".
    return joined(parts, ", ", ", ");
}

}  // namespace

// What `subject` holds depends on the problem: a word as typed, which is quoted, or an extension
// without its dot, which is not. `option` is the option's name and is read only by the cases that
// use `o`.
std::string usageLine(UsageProblem problem, std::string_view subject, std::string_view option)
{
    // A string rather than the view, because the lines below are built with + and choicesOf's
    // answer is looked up by the same name.
    const std::string o(option);
    switch (problem) {
        case UsageProblem::NoCommand:
            return "no command given";
        case UsageProblem::UnknownCommand:
            return "unknown command " + quoteText(subject);
        case UsageProblem::UnknownOption:
            return "unknown option " + quoteText(subject);
        case UsageProblem::NeedsValue:
            return "option " + quoteText(subject) + " needs a value";
        case UsageProblem::TakesNoValue:
            return "option " + quoteText(subject) + " takes no value";
        case UsageProblem::NotAnInteger:
            return o + ": " + quoteText(subject) + " is not a valid integer value";
        case UsageProblem::JobsTooFew:
            return "--jobs must be at least 1";
        case UsageProblem::NotASize:
            return o + ": " + quoteText(subject) +
                   " is not a size (a number of bytes above 0, with K, M, G or T for KiB, MiB, "
                   "GiB, TiB)";
        case UsageProblem::ConvertNeedsFiles:
            return "convert needs a HEIGHTMAP and a NORMALMAP file";
        case UsageProblem::BatchNeedsFolder:
            return "batch needs a FOLDER";
        case UsageProblem::EmptyFolderName:
            return "the FOLDER name is empty";
        case UsageProblem::UnexpectedArgument:
            return "unexpected argument " + quoteText(subject);
        case UsageProblem::NotAChoice:
            return o + ": " + quoteText(subject) + " is not one of " + std::string(choicesOf(o));
        case UsageProblem::NotADecimal:
            return o + ": " + quoteText(subject) +
                   " is not a decimal number (such as -9999, 0 or 3.5e3)";
        case UsageProblem::NotAPixelSize:
            return o + ": " + quoteText(subject) +
                   " is not a pixel size: X or X,Y, decimal numbers above 0 (such as 2 or "
                   "0.5,0.25)";
        case UsageProblem::NotAnImageSize:
            return o + ": " + quoteText(subject) +
                   " is not an image size: WxH, whole numbers from 1 to 65535 (such as 1025x1025)";
        case UsageProblem::NotATilePattern:
            return "--tiles: " + quoteText(subject) +
                   " names no tiles: its file name needs {x} and {y}, or {col} and {row}, each "
                   "once and with text between them (such as terrain_x{x}_y{y}.png)";
        case UsageProblem::NeedsTiles:
            return o + " needs --tiles (convert --tiles PATTERN --output-dir FOLDER)";
        case UsageProblem::NotATilePosition:
            return o + ": " + quoteText(subject) +
                   " is not a tile's place: X,Y, its column and row as its name numbers them "
                   "(such as 3,0)";
        case UsageProblem::TilesNotWritten:
            return "--tiles: a tile's normal map is written as bmp, png or tga, not ." +
                   std::string(subject);
        case UsageProblem::NotAStrength:
            return o + ": " + quoteText(subject) +
                   " is not a decimal number above 0 (such as 2, 0.5 or 1e-3)";
        case UsageProblem::StrengthTooLarge:
            return o + ": " + quoteText(subject) + " is too large (at most about 1.19e4932)";
        case UsageProblem::StrengthTooSmall:
            return o + ": " + quoteText(subject) +
                   " is too small to tell from 0 (at least about 3.6e-4951)";
        case UsageProblem::BadOutputFormat:
            // With an option, the subject is a word given as its value, so the format names are
            // listed. Without one, it is the normal map's file name, so the possible endings are
            // listed.
            if (!o.empty())
                return o + ": " + quoteText(subject) + " is not one of " +
                       std::string(choicesOf("--format"));
            return quoteText(subject) + ": the normal map's name must end in " + outputEndings();
        case UsageProblem::DepthNotHeld:
            // A format whose single depth is 32 holds floats and gets its own wording, since
            // advice to choose another --depth would not help there. An unknown extension gives a
            // null row and falls to the 8-bit wording.
            if (const FormatRow* row = formatByExtension(subject);
                row != nullptr && row->outputDepths.size() == 1 && row->outputDepths[0] == 32)
                return "--depth 16: ." + std::string(subject) +
                       " holds 32-bit floats, and takes no --depth; only " + holders(16) +
                       " 16 (possible: " + possibleDepths() + ")";
            return "--depth 16: ." + std::string(subject) + " holds 8 bits a channel; only " +
                   holders(16) + " 16 (possible: " + possibleDepths() + ")";
        case UsageProblem::BlueNotHeld:
            return std::string(subject) +
                   ": a .dds normal map keeps its own channels (--dds says which); it is for " +
                   "bmp, png and tga";
        case UsageProblem::NeedsOutputFolder:
            return o + " needs --output-dir (convert HEIGHTMAP... --output-dir FOLDER)";
        case UsageProblem::OutputFolderAndTwo:
            return "--format chooses the format of --output-dir only; with convert HEIGHTMAP "
                   "NORMALMAP the NORMALMAP's extension does";
        case UsageProblem::ConvertNeedsInputs:
            return "convert --output-dir needs at least one HEIGHTMAP";
        case UsageProblem::StandardInputMany:
            return "\"-\" (standard input) is a HEIGHTMAP of convert HEIGHTMAP NORMALMAP only, "
                   "not of --output-dir";
    }
    // For a problem without a case, so that the function still returns a usable sentence.
    return "the command line cannot be used";
}

// The view returned points at a literal or at a static string, so it stays valid after the call.
// Only the list for --format is derived from the table; the others are fixed text and must be
// edited by hand when an option's words change.
std::string_view choicesOf(std::string_view option)
{
    if (option == "--channel")
        return "red, green, blue, alpha";
    if (option == "--edges")
        return "wrap, clamp";
    if (option == "--depth")
        return "8, 16";
    if (option == "--compression")
        return "fast, small";
    if (option == "--dds")
        return "bc5, bc3n, bc1, rgba8";
    if (option == "--kernel")
        return "sobel, scharr, prewitt, central, sobel5";
    if (option == "--normal-z")
        return "full, unsigned";
    if (option == "--byte-order")
        return "little, big";
    if (option == "--tile-overlap")
        return "0, 1";
    if (option == "--format") {
        // Built once, on the first call, and kept for the life of the program; a plain local
        // string would leave the returned view dangling. The language makes this initialisation
        // safe when threads race to it.
        static const std::string formats = [] {
            std::vector<std::string> names;
            for (const FormatRow* row : outputFormats())
                names.emplace_back(row->extensions.front());
            return joined(names, ", ", ", ");
        }();
        return formats;
    }
    // Worded to fit after "is not one of" in usageLine, so an option without a list still gives a
    // whole sentence.
    return "the words the option takes";
}

// Promises that nothing was written, so it may be used only before the first write. runMany keeps
// to this by checking the outputs before it creates the folder.
std::string overwritesInputLine(const std::string& output, const std::string& input)
{
    return "refused: the output " + quoteText(output) + " would replace the input " +
           quoteText(input) + "; nothing was written";
}

std::string terminalOutputLine(const std::string& output, std::string_view extension)
{
    std::string line = "refused: the output " + quoteText(output) + " is a terminal, and a ";
    // toupper is undefined for negative values other than EOF, hence the cast to unsigned char
    // first. "png" becomes "PNG".
    for (const char c : extension)
        line += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    line += " normal map is binary: send it to a file or a pipe; nothing was written";
    return line;
}

// `input` is the one that claimed the output first and `other` the later one: outputRefusals
// passes them in that order.
std::string sameOutputLine(const std::string& output, const std::string& input,
                           const std::string& other)
{
    return "refused: " + quoteText(input) + " and " + quoteText(other) +
           " would both be written to " + quoteText(output) + "; nothing was written";
}

std::string noTilesLine(const std::string& pattern)
{
    return "no tile matches " + quoteText(pattern) + "; nothing was written";
}

std::string sameTileLine(const std::string& tile, const std::string& other, int column, int row)
{
    return "tiles " + quoteText(tile) + " and " + quoteText(other) + " are both column " +
           std::to_string(column) + ", row " + std::to_string(row) + "; nothing was written";
}

// Repeats the position in the form X,Y that --only takes, then spells it out as column and row, so
// that swapped numbers are easy to notice.
std::string absentTileLine(const std::string& pattern, int column, int row)
{
    return "--only " + std::to_string(column) + "," + std::to_string(row) + ": no tile of " +
           quoteText(pattern) + " is column " + std::to_string(column) + ", row " +
           std::to_string(row);
}

// The two kinds are placed unquoted before "heights" and "ones", so they must be words that read
// well there. `first` is the tile the other is compared with.
std::string tileKindLine(const std::string& tile, const std::string& kind, const std::string& first,
                         const std::string& firstKind)
{
    return "tile " + quoteText(tile) + " has " + kind + " heights and " + quoteText(first) + " " +
           firstKind + " ones: a tile set's heights are all of one kind; nothing was written";
}

// `least` applies to both sides, so one short side is enough: with a least of 5, a tile of 4 x 600
// pixels is too small.
std::string tileTooSmallLine(const std::string& tile, int width, int height, int least)
{
    return "tile " + quoteText(tile) + " is " + std::to_string(width) + " x " +
           std::to_string(height) + " pixels: with this kernel and overlap a tile needs at least " +
           std::to_string(least) + " a side; nothing was written";
}

// `size` is the other tile's width when acrossColumn is true and its height otherwise, because
// tiles in a column share a width and tiles in a row a height. A 500 x 512 tile under one 513 wide
// gives "in its column, is 513 pixels wide". The parentheses around the choice are needed, as +
// binds tighter than ?:.
std::string tileSizeLine(const std::string& tile, int width, int height, const std::string& other,
                         int size, bool acrossColumn)
{
    return "tile " + quoteText(tile) + " is " + std::to_string(width) + " x " +
           std::to_string(height) + " pixels and does not fit the grid: " + quoteText(other) +
           (acrossColumn ? ", in its column, is " + std::to_string(size) + " pixels wide"
                         : ", in its row, is " + std::to_string(size) + " pixels high") +
           "; nothing was written";
}

}  // namespace orvane::cli
