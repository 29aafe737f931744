/*
 * Turns the program's arguments into one action and one exit status. runCommandLine copies the
 * arguments and hands them to run, which has them parsed into a request holding exactly one
 * alternative, then calls the single-file, many-file, tile-set or batch conversion, or prints a
 * text. Failure messages go to standard error, because standard output may be carrying the
 * converted picture. Exceptions end in runCommandLine, where they become a report line and status
 * 1. fileToOpen stands apart: it only inspects the arguments, and its list of command words has to
 * agree with what the parser accepts. The functions share no state beyond the two constant texts.
 */
#include "cli.h"

#include "batch.h"
#include "convert.h"
#include "file_writer.h"
#include "format_table.h"
#include "formats.h"
#include "many.h"
#include "messages.h"
#include "options.h"
#include "tiles.h"
#include "version.h"

#include <unistd.h>
#include <algorithm>
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "posix_files.h"

namespace orvane {

namespace {

// Shown alone after a command line that cannot be used, and at the head of the full help. Both
// uses rely on the newline that ends it: the hint or the blank line that follows is appended
// directly. The semicolon stands after the #endif so that the literal is ended once, with or
// without the window's lines.
constexpr std::string_view kUsage =
    "Usage: orvane convert HEIGHTMAP NORMALMAP [OPTIONS]\n"
    "       orvane convert HEIGHTMAP... -o FOLDER [--suffix TEXT] [--format FMT]\n"
    "                      [--jobs J] [--memory SIZE] [OPTIONS]\n"
    "       orvane convert --tiles PATTERN -o FOLDER [--only X,Y] [--tile-overlap 0|1]\n"
    "                      [--suffix TEXT] [--format FMT] [--jobs J] [--memory SIZE]\n"
    "                      [OPTIONS]\n"
    "       orvane batch FOLDER [--prefix TEXT] [--first N] [--last M] [--jobs J]\n"
    "                           [--memory SIZE] [--input-ext EXT] [--format FMT]\n"
    "                           [OPTIONS]\n"
    "       orvane --help | --version\n"
#if ORVANE_WITH_WINDOW
    "       orvane [[--] HEIGHTMAP.bmp]\n"
    "       orvane --preview [HEIGHTMAP]\n"
#endif
    ;

// Static text except for the @FORMATS@ mark, which helpText replaces with lines built from the
// table of formats. The mark must stay in every build variant, outside the conditional parts. The
// batch defaults quoted here (prefix "test_", numbers 1 to 30, bmp in and out) repeat the
// initialisers of BatchSettings; nothing links the two, so a change to one needs the same change
// to the other. The exit statuses at the end likewise describe what the functions below return.
constexpr std::string_view kHelp =
    "Turns heightmaps into tangent-space normal maps.\n"
#if ORVANE_WITH_WINDOW
    "Without arguments orvane opens its window; with a command it runs without one.\n"
    "Given one heightmap instead of a command, it opens the window with that file loaded\n"
    "(\"--\" first reaches a file named like a command). --preview opens the lit preview\n"
    "alone, as a workbench, with HEIGHTMAP (any format below) opened in it.\n"
#else
    "This build has no window: it runs the commands below only (--preview, the lit preview\n"
    "alone, needs the window too).\n"
#endif
    "\n"
    "Heightmaps are recognised by their content, not their name. Normal maps are written\n"
    "in the format their name's extension names; a name without extension gets a BMP.\n"
    "Green points up (the OpenGL convention) unless --directx is given.\n"
    "\n"
    "@FORMATS@"
    "Large heightmaps: a 16-bit RAW (.r16, .raw) or an uncompressed BMP heightmap is read,\n"
    "and its PNG, BMP or TGA normal map written, a band of rows at a time, so that its\n"
    "memory follows the width, not the image (the same bytes as the whole image gives);\n"
    "so is a PNG heightmap that is not interlaced, into a PNG normal map, when it is\n"
    "too large to hold whole (more than half the memory available).\n"
    "Read whole: interlaced PNG, PNG into BMP, TGA or DDS, TGA, TIFF, PFM, .r32 and\n"
    "run-length BMP heightmaps, standard input, and any heightmap with the terrain options\n"
    "below; written whole: DDS.\n"
    "\n"
    "  convert HEIGHTMAP NORMALMAP [OPTIONS]\n"
    "      Writes the normal map of HEIGHTMAP, at its size, to NORMALMAP. \"-\" is standard\n"
    "      input as HEIGHTMAP, standard output as NORMALMAP (a BMP; not a terminal). A\n"
    "      NORMALMAP that is the HEIGHTMAP is refused (exit status 2).\n"
    "\n"
    "  convert HEIGHTMAP... --output-dir FOLDER [--suffix TEXT] [--format FMT] [OPTIONS]\n"
    "      Writes each HEIGHTMAP's normal map to FOLDER/<name><suffix>.<fmt>, <name> being\n"
    "      the HEIGHTMAP's file name without its extension, on all cores.\n"
    "      -o, --output-dir FOLDER  where the normal maps go (created when missing)\n"
    "      --suffix TEXT   text after the name (default none)\n"
    "      --format FMT    the normal maps' format, by its extension (default: the\n"
    "                      heightmap's own extension when it is one, else png)\n"
    "      --jobs J, --memory SIZE  as for batch\n"
    "      An output that would replace a heightmap, or one that two heightmaps would\n"
    "      share, stops the command before anything is written (exit status 2).\n"
    "\n"
    "  convert --tiles PATTERN --output-dir FOLDER [options]\n"
    "      Converts a tile set without seams: each tile's normal map reads its border\n"
    "      pixels from the neighbouring tiles, so that the set is the normal map of the\n"
    "      whole mosaic cropped to each tile. PATTERN names the tiles by column and row\n"
    "      with {x} and {y}, or {col} and {row} (terrain_x{x}_y{y}.png, tile_{row}_{col}.r16),\n"
    "      numbered from 0 or 1 as the files are; missing tiles are holes, at which their\n"
    "      neighbours repeat their own edge. --edges applies at the mosaic's outer border\n"
    "      (wrap: the whole mosaic tiles). The normal maps are written as for\n"
    "      --output-dir above (bmp, png or tga).\n"
    "      --only X,Y      convert the tile of column X and row Y alone, reading only it and\n"
    "                      its eight neighbours: the same bytes as the whole set gives it\n"
    "      --tile-overlap 0|1  1: neighbouring tiles repeat each other's border row and\n"
    "                      column (one pixel of overlap), counted once (default 0)\n"
    "      Tiles that do not fit the grid (a column's tiles of one width, a row's of one\n"
    "      height), heights of mixed kinds or no tile found stop the command before\n"
    "      anything is written (exit status 1).\n"
    "\n"
    "  batch FOLDER [options]\n"
    "      Converts FOLDER/<prefix><n>.bmp into FOLDER/normalmap<n>.bmp for n = first..last.\n"
    "      --prefix TEXT   file name before the number (default \"test_\")\n"
    "      --first N       first number (default 1)\n"
    "      --last M        last number (default 30); nothing is done when M < N\n"
    "      --input-ext EXT extension of the heightmaps' names (default bmp)\n"
    "      --format FMT    the normal maps' format, by its extension (default bmp)\n"
    "      --jobs J        files converted at once (default: one per core)\n"
    "      --memory SIZE   memory the files converted at once may take, in bytes or with\n"
    "                      K, M, G or T (default: half of the memory available); a file\n"
    "                      that needs more converts alone\n"
    "      Numbers are decimal or hexadecimal after \"$\", \"x\" or \"0x\", with an optional\n"
    "      sign and leading blanks. Missing and damaged files are reported on standard error,\n"
    "      in the order of the numbers, and the run goes on with the next number.\n"
    "\n"
    "OPTIONS, for convert and batch:\n"
    "  --channel red|green|blue|alpha|NAME  the channel that holds the height (default red;\n"
    "                  a grey image's grey is its red, green and blue; alpha from a file\n"
    "                  without alpha, such as any BMP, fails for that file). An EXR's\n"
    "                  default is Y, else R, else its only channel; a colour is its letter\n"
    "                  (R, G, B, A; Y for a grey file) and any other NAME an EXR channel's\n"
    "                  name, an error for a file without it or that is no EXR\n"
    "  --strength S    slopes multiplied by S, a decimal number above 0 (default 1)\n"
    "  --directx       green axis pointing down (DirectX convention); default: up (OpenGL)\n"
    "  --flip-x        red axis mirrored (x pointing left)\n"
    "  --invert        heights turned upside down (h -> 1 - h)\n"
    "  --kernel sobel|scharr|prewitt|central|sobel5  the slope's kernel (default sobel;\n"
    "                  scharr 3 10 3, prewitt 1 1 1, central h(right) - h(left), sobel5\n"
    "                  5 x 5, smoother), each scaled to give Sobel's slope on a ramp\n"
    "  --normal-z full|unsigned  blue from z like red and green (full, the default) or\n"
    "                  z from 0 to 1 over the whole range (unsigned); not for .dds\n"
    "  --two-channel   x and y alone: blue written as 0 (bmp, png, tga)\n"
    "  --edges wrap|clamp  beyond the edges, read the opposite edge (wrap, the default: the\n"
    "                  map tiles) or repeat the nearest pixel (clamp: terrain pieces)\n"
    "  --depth 8|16    bits a channel of the normal map, where its format holds them\n"
    "                  (default 8; png and tif hold 16; exr holds 32-bit floats and\n"
    "                  takes no --depth)\n"
    "  --compression fast|small  a PNG normal map's compression: fast (the default) or\n"
    "                  small (searches for repeated strings: smaller, and many times\n"
    "                  slower)\n"
    "  --dds bc5|bc3n|bc1|rgba8  a DDS normal map's encoding (default bc5: x in red, y in\n"
    "                  green; bc3n: x in alpha, y in green; bc1: x, y, z; rgba8: no\n"
    "                  compression)\n"
    "  --dds-legacy    a DDS header without the DX10 extension (ATI2, DXT5, DXT1)\n"
    "  --mipmaps, --no-mipmaps  a DDS normal map's mipmaps down to 1 x 1 (default), or\n"
    "                  the map alone\n"
    "\n"
    "Terrain (heights of 32-bit floats are read as stored; integers as v / (2^bits - 1)):\n"
    "  --pixel-size X[,Y]  a pixel's width and height (Y = X when not given); with any of\n"
    "                  these three options the slopes are physical: the Sobel sums are\n"
    "                  multiplied by (R * K) / (8 * X) across and (R * K) / (8 * Y) down\n"
    "                  (X, Y, R, K: 1 when not given), then by --strength\n"
    "  --height-range R  the height that h = 1 spans (integer heights)\n"
    "  --height-scale K  a factor on float heights\n"
    "  --nodata V      samples equal to V (rounded to float for float heights) are holes,\n"
    "                  as NaN and infinite floats are: a hole reads as the centre pixel's\n"
    "                  height, and a hole's own normal is flat\n"
    "  --size WxH      a RAW heightmap's size (default: n x n for a file of b * n * n bytes)\n"
    "  --byte-order little|big  a RAW heightmap's byte order (default little)\n"
    "  --flip-rows     a RAW heightmap's first row is its bottom one\n"
    "\n"
    "  --help       this text\n"
    "  --version    the program's version\n"
    "\n"
    "Examples:\n"
    "  orvane convert terrain16.png terrain_n.png --depth 16 --directx --edges clamp\n"
    "  orvane convert textures/*.png -o out --suffix _n --format tga\n"
    "  orvane convert --tiles 'terrain_x{x}_y{y}.png' -o normals --edges clamp\n"
    "  orvane batch maps --prefix rock_ --last 8 --input-ext png --format png\n"
    "  orvane convert tile.r16 tile_n.png --pixel-size 0.9765625 --height-range 600\n"
    "      (a Unity RAW tile of 1025 x 1025 over 1 km, 600 m of relief: X = 1000 / 1024)\n"
    "  orvane convert terrain.exr terrain_n.exr --channel height --pixel-size 2\n"
    "      (float heights in metres from the EXR channel \"height\", 2 m pixels; the map\n"
    "      holds the unit normals as floats)\n"
    "\n"
    "File names in messages are quoted as in C: \"a\\nb\" is a, newline, b.\n"
    "Exit status: 0 when every file was converted (or there was nothing to convert),\n"
    "1 when any was missing or failed, 2 when the command line cannot be used.\n";

// The formats, one line each, from the table of formats.
std::string formatLines()
{
    // The text takes the place of a mark that has no newline of its own, so every line added here
    // must end with one, or the paragraph after it would run on.
    std::string text = "Formats (read: as a heightmap; written: as a normal map):\n";
    for (const FormatRow& row : formatTable()) {
        // Each extension is followed by a blank, so the name column is already separated from
        // "read: " when the names are too long to be padded.
        std::string names = "  ";
        for (std::string_view e : row.extensions) {
            names.append(e);
            names.push_back(' ');
        }
        // Pads to 8 columns but never cuts: resize alone would shorten a longer list, hence the
        // max. One three-letter extension takes 2 + 3 + 1 = 6 characters and gets 2 more blanks,
        // which lines "read: " up with "written: " below, itself indented by 8. Two of them take
        // 10 and stay as they are. The explicit size_t makes both arguments of max one type.
        names.resize(std::max<std::size_t>(names.size(), 8), ' ');
        text.append(names).append("read: ");
        // The conditional needs one type for both branches, so "no" is made a string_view; an
        // empty readAs is how the table marks a format that is not read.
        text.append(row.readAs.empty() ? std::string_view("no") : row.readAs);
        text.append("\n        written: ");
        // Whether a format can be written is decided by its list of output depths, not by its
        // description: a row without depths shows "no" even if writtenAs holds text.
        text.append(row.outputDepths.empty() ? std::string_view("no") : row.writtenAs);
        text.push_back('\n');
    }
#if !ORVANE_TIFF
    // Chosen when the program is compiled, like the EXR line below, so that the help describes the
    // build that prints it.
    text.append("  (TIFF is not read by this build: libtiff is not built for this system.)\n");
#endif
#if !ORVANE_EXR
    text.append(
        "  (EXR is not read or written by this build: OpenEXR is not built for this system.)\n");
#endif
    return text;
}

std::string helpText()
{
    // A modifiable copy, since the constant is only a view of a literal.
    std::string help(kHelp);
    const std::string mark = "@FORMATS@";
    // Only the first mark is replaced. If the text held none, find would give npos and replace
    // would throw std::out_of_range, which runCommandLine would turn into a failure with status 1
    // instead of the help.
    help.replace(help.find(mark), mark.size(), formatLines());
    return std::string(kUsage) + "\n" + help;
}

bool writeOut(std::string_view text)
{
    // The flush is part of the check: fwrite may only fill the stream's buffer, and a full disk or
    // closed output then shows up when the buffer is written. Without it, help redirected to a
    // full device would still count as printed.
    return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() &&
           std::fflush(stdout) == 0;
}

void writeError(const std::string& text)
{
    // The result is dropped because no other place is left to report to; the exit status still
    // tells the caller that something failed.
    std::fwrite(text.data(), 1, text.size(), stderr);
}

// The descriptor the output names when it names one: "-" is standard output.
std::optional<int> outputDescriptor(const std::string& output)
{
    // The conversion to optional gives both branches the same type. An empty result means that the
    // output is an ordinary file name, and the terminal check is then skipped.
    return output == "-" ? std::optional<int>(STDOUT_FILENO) : descriptorNamed(output);
}

// Converts one heightmap and returns the exit status: 2 for an output refused beforehand, 1 for a
// heightmap that is unusable or fails to convert, 0 on success. The refusals come first, so that a
// command that is wrong in itself gives 2 even when its heightmap is also unusable.
int runConvert(const cli::ConvertRequest& request)
{
    // Refused before anything is read or written: the output would destroy the input, or
    // throw binary bytes at a terminal.
    const auto refused = cli::outputRefusals({request.heightmap}, {request.normalmap});
    // Prints all the refusals before returning, not just the first.
    for (const auto& line : refused)
        writeError(cli::reportLine(line));
    if (!refused.empty())
        return 2;
    // The first test asks whether there is a descriptor, not whether it is nonzero, so descriptor
    // 0 is checked too. isatty gives 0 for files, pipes and invalid descriptors alike, so these go
    // on to the conversion.
    if (const auto fd = outputDescriptor(request.normalmap); fd && ::isatty(*fd) == 1) {
        writeError(cli::reportLine(
            cli::terminalOutputLine(request.normalmap, cli::extensionOf(request.format))));
        return 2;
    }
    // Stays empty on success; otherwise it holds the line to report, without its lead, which
    // reportLine adds.
    std::optional<std::string> failure;
    // Asked before the conversion because it uses stat and opens nothing: a FIFO given as the
    // heightmap is reported here instead of blocking until a writer appears. A missing file passes
    // this test, and the conversion then says why it cannot be loaded.
    if (const auto problem = cli::heightmapProblem(request.heightmap))
        failure = cli::problemLine(*problem, request.heightmap);
    else
        failure = cli::convertImage(request.heightmap, request.normalmap, request.format,
                                    request.options, 0);
    if (!failure)
        return 0;
    writeError(cli::reportLine(*failure));
    return 1;
}

// The request holds one alternative, so the order of the tests below does not matter, except that
// the last one is taken without a test.
int run(const std::vector<std::string>& args)
{
    const cli::Request request = cli::parseCommandLine(args);
    if (const auto* usage = std::get_if<cli::UsageFailure>(&request)) {
        // The specific complaint comes first, then the usage, then the hint, sent as one string in
        // one call.
        writeError(cli::reportLine(usage->line) + std::string(kUsage) +
                   "Try 'orvane --help' for more information.\n");
        return 2;
    }
    // Status 0 here means that the text was really delivered, so a script can detect a help or
    // version text cut short by a failed write.
    if (std::holds_alternative<cli::HelpRequest>(request))
        return writeOut(helpText()) ? 0 : 1;
    // Joined by the compiler from adjacent literals, so ORVANE_VERSION has to be defined as a
    // quoted string.
    if (std::holds_alternative<cli::VersionRequest>(request))
        return writeOut("orvane " ORVANE_VERSION "\n") ? 0 : 1;
    if (const auto* convert = std::get_if<cli::ConvertRequest>(&request))
        return runConvert(*convert);
    if (const auto* many = std::get_if<cli::ManyRequest>(&request)) {
        // There is no default label, so a compiler can warn when a new result is not handled. Each
        // case returns; a value matching none would leave the switch and end at the std::get
        // below, which throws for a request that is not a batch.
        switch (cli::runMany(*many, stderr, ::isatty(STDERR_FILENO) == 1)) {
            case cli::ManyResult::AllConverted:
                return 0;
            case cli::ManyResult::SomeFailed:
                return 1;
            case cli::ManyResult::Refused:
                return 2;
        }
    }
    if (const auto* tiles = std::get_if<cli::TilesRequest>(&request)) {
        switch (cli::runTiles(*tiles, stderr, ::isatty(STDERR_FILENO) == 1)) {
            case cli::TilesResult::AllConverted:
                return 0;
            case cli::TilesResult::SomeFailed:
                return 1;
            case cli::TilesResult::Refused:
                return 2;
        }
    }
    // Whatever was not handled above must be a batch. If the request gains another alternative
    // without a branch of its own, std::get throws std::bad_variant_access and the command ends
    // with status 1.
    const auto& batch = std::get<cli::BatchSettings>(request);
    // Progress is shown only when standard error is a terminal, since its line is redrawn with
    // carriage returns that would clutter a log file. A batch has just two outcomes: an unusable
    // folder gives 1, like a failed file, and an empty range gives 0.
    return cli::runBatch(batch, stderr, ::isatty(STDERR_FILENO) == 1) ? 0 : 1;
}

}  // namespace

int runCommandLine(int argc, char** argv)
{
    // Building the argument list is inside the try as well, because copying the strings can run
    // out of memory.
    try {
        std::vector<std::string> args;
        // Starts at 1 to leave out the program's name; with no arguments the list is empty and the
        // parser decides what that means.
        for (int i = 1; i < argc; ++i)
            args.emplace_back(argv[i]);
        return run(args);
    } catch (const std::exception& e) {
        // No file name is passed, as at this level it is not known which file, if any, was
        // concerned.
        writeError(cli::reportLine(cli::failureLine(e, {})));
        return 1;
    }
}

std::optional<std::string> fileToOpen(int argc, char** argv)
{
    // Exactly one nonempty name may follow "--", and it is taken as it is, even "convert" or
    // "-x.bmp". An empty name falls through to the next test, which rejects it because argc is 3.
    if (argc == 3 && std::string_view(argv[1]) == "--" && argv[2][0] != '\0')
        return std::string(argv[2]);
    // Also covers a start without arguments, so an empty result does not by itself mean that there
    // is a command to run.
    if (argc != 2)
        return std::nullopt;
    // A new command word has to be added to the test below, or it would be opened as a file when
    // given alone. A file named "batch" can still be reached as "./batch" or after "--".
    const std::string_view arg = argv[1];
    // Every word the command line takes as its first argument stays a command or an option.
    if (arg.empty() || arg.starts_with("-") || arg == "convert" || arg == "batch")
        return std::nullopt;
    return std::string(arg);
}

}  // namespace orvane
