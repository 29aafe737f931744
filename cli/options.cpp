/*
 * Turns the words of a command line into one request to run, a request for help, or the worded
 * failure of a command line that cannot be used. parseCommandLine picks the parser by the first
 * word. That parser has splitArguments sort the remaining words into positionals and name/value
 * pairs, then applies the pairs in the order given to a settings object. Rules that join several
 * options, such as format against depth, are checked only after that loop, because options may
 * come in any order. Failures are returned as values, and the first one found ends the parsing.
 */
#include "options.h"

#include "errors.h"
#include "many.h"
#include "memory.h"
#include "messages.h"
#include "series.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>

namespace orvane::cli {

namespace {

// The arguments after the command: positionals, and options among the names `known`.
struct Arguments {
    // Words that are not options: those shorter than two characters (so "-" and an empty word),
    // those without a leading dash, and everything after "--".
    std::vector<std::string> positionals;
    // A flag is stored with an empty value. Repeats are kept, so when the pairs are applied in
    // order a later one overwrites an earlier one.
    std::vector<std::pair<std::string, std::string>> options;  // in the order given
    // Never set together with failure, since splitArguments returns as soon as it sets either. The
    // lists then hold just what came before that word, so callers test both before reading them.
    bool help = false;
    std::optional<UsageFailure> failure;
};

// Walks the words once, from index 1 because args[0] is the command. `known` lists the options
// that need a value and `flags` those that refuse one. Values are passed on unchecked; judging
// them is left to the caller. The first help word or bad option ends the walk, so in "convert
// --help --bogus" help wins, while in "convert --bogus --help" the unknown option is reported.
Arguments splitArguments(const std::vector<std::string>& args,
                         const std::vector<std::string_view>& known,
                         const std::vector<std::string_view>& flags = {})
{
    Arguments parsed;
    bool optionsEnded = false;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
            parsed.positionals.push_back(arg);
            continue;
        }
        // The first "--" is dropped and a later one is a positional, because optionsEnded is
        // tested before this. This lets a file name begin with a dash.
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        if (arg == "--help" || arg == "-h") {
            parsed.help = true;
            return parsed;
        }
        // Flags are matched on the whole word first, so a flag that reaches the test after the "="
        // split must carry "=value".
        if (std::find(flags.begin(), flags.end(), arg) != flags.end()) {
            parsed.options.emplace_back(arg, std::string());
            continue;
        }
        const auto equals = arg.find('=');
        // Without "=", find gives npos and substr returns the whole word. The first "=" splits, so
        // "--suffix=a=b" gives the name "--suffix" and the value "a=b".
        const std::string name = arg.substr(0, equals);
        if (std::find(flags.begin(), flags.end(), name) != flags.end()) {
            parsed.failure = UsageFailure{usageLine(UsageProblem::TakesNoValue, name)};
            return parsed;
        }
        if (std::find(known.begin(), known.end(), name) == known.end()) {
            parsed.failure = UsageFailure{usageLine(UsageProblem::UnknownOption, name)};
            return parsed;
        }
        // "--prefix=" counts as given with an empty value and does not take the next word.
        if (equals != std::string::npos) {
            parsed.options.emplace_back(name, arg.substr(equals + 1));
        } else if (i + 1 < args.size()) {
            // The next word is taken whatever it looks like, so "--first -5" yields "-5", and
            // "--prefix --help" makes "--help" the prefix. The increment keeps the loop from
            // reading that word again.
            parsed.options.emplace_back(name, args[++i]);
        } else {
            parsed.failure = UsageFailure{usageLine(UsageProblem::NeedsValue, name)};
            return parsed;
        }
    }
    return parsed;
}

// Turns the exception StrToInt throws for bad text into an empty result, so callers can word the
// failure with the option's name.
std::optional<std::int32_t> integer(const std::string& text)
{
    try {
        return StrToInt(text);
    } catch (const EConvertError&) {
        return std::nullopt;
    }
}

// No options are known here, so splitArguments refuses any but the help words, and a positional is
// refused below.
Request parseVersion(const std::vector<std::string>& args)
{
    const Arguments parsed = splitArguments(args, {});
    if (parsed.help)
        return HelpRequest{};
    if (parsed.failure)
        return *parsed.failure;
    if (!parsed.positionals.empty())
        return UsageFailure{usageLine(UsageProblem::UnexpectedArgument, parsed.positionals[0])};
    return VersionRequest{};
}

// The options with a value that convert and batch share. Each name here or in kConversionFlags
// needs a branch in conversionOption: without one, parseConvert would ignore it silently and
// parseBatch would read its value as the number for --last.
const std::vector<std::string_view> kConversionOptions = {
    "--channel",      "--strength", "--edges",    "--depth",      "--dds",
    "--compression",  "--kernel",   "--normal-z", "--pixel-size", "--height-range",
    "--height-scale", "--nodata",   "--size",     "--byte-order"};
const std::vector<std::string_view> kConversionFlags = {
    "--directx", "--dds-legacy", "--mipmaps",     "--no-mipmaps",
    "--invert",  "--flip-x",     "--two-channel", "--flip-rows"};

// "WxH", each a whole number from 1 to 65535.
std::optional<std::pair<std::int64_t, std::int64_t>> imageSize(const std::string& text)
{
    // Splits at the first x of either case. In "1024x512x2" the second part is "512x2", which the
    // digit test below refuses.
    const auto x = text.find_first_of("xX");
    if (x == std::string::npos)
        return std::nullopt;
    // At most five digits are let through, so stoll can neither throw nor overflow. "00512" passes
    // as 512, "000512" is refused for its length, and a sign or space fails the digit test.
    const auto number = [](const std::string& t) -> std::optional<std::int64_t> {
        if (t.empty() || t.size() > 5 || t.find_first_not_of("0123456789") != std::string::npos)
            return std::nullopt;
        const std::int64_t v = std::stoll(t);
        if (v < 1 || v > 65535)
            return std::nullopt;
        return v;
    };
    const auto w = number(text.substr(0, x));
    const auto h = number(text.substr(x + 1));
    if (!w || !h)
        return std::nullopt;
    return std::pair{*w, *h};
}

// The first list is taken by value, so the shared constant is copied and stays unchanged. The
// views point at string literals, which outlive every list.
std::vector<std::string_view> with(std::vector<std::string_view> a,
                                   const std::vector<std::string_view>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Reads the conversion option `name` into `options`: true when it is one; `failure` set when
// its value is bad.
bool conversionOption(const std::string& name, const std::string& value, ConversionOptions& options,
                      std::optional<UsageFailure>& failure)
{
    // Sets only `failure`; conversionOption still returns true for a bad value, because the name
    // was recognised. Callers must therefore look at `failure` after each option.
    const auto notAChoice = [&] {
        failure = UsageFailure{usageLine(UsageProblem::NotAChoice, value, name)};
    };
    if (name == "--directx") {
        options.filter.directx = true;
    } else if (name == "--invert") {
        options.filter.invert = true;
    } else if (name == "--flip-x") {
        options.filter.flipX = true;
    } else if (name == "--two-channel") {
        options.filter.twoChannel = true;
    } else if (name == "--kernel") {
        if (value == "sobel")
            options.filter.kernel = Kernel::Sobel;
        else if (value == "scharr")
            options.filter.kernel = Kernel::Scharr;
        else if (value == "prewitt")
            options.filter.kernel = Kernel::Prewitt;
        else if (value == "central")
            options.filter.kernel = Kernel::Central;
        else if (value == "sobel5")
            options.filter.kernel = Kernel::Sobel5;
        else
            notAChoice();
    } else if (name == "--normal-z") {
        if (value == "full")
            options.filter.normalZ = NormalZ::Full;
        else if (value == "unsigned")
            options.filter.normalZ = NormalZ::Unsigned;
        else
            notAChoice();
    } else if (name == "--dds-legacy") {
        options.dds.legacyHeader = true;
    } else if (name == "--mipmaps" || name == "--no-mipmaps") {
        // Both names write the same field, so the last one given decides.
        options.dds.mipmaps = name == "--mipmaps";
    } else if (name == "--compression") {
        if (value == "fast")
            options.compression = PngCompression::Fast;
        else if (value == "small")
            options.compression = PngCompression::Small;
        else
            notAChoice();
    } else if (name == "--dds") {
        if (value == "bc5")
            options.dds.encoding = DdsEncoding::Bc5;
        else if (value == "bc3n")
            options.dds.encoding = DdsEncoding::Bc3n;
        else if (value == "bc1")
            options.dds.encoding = DdsEncoding::Bc1;
        else if (value == "rgba8")
            options.dds.encoding = DdsEncoding::Rgba8;
        else
            notAChoice();
    } else if (name == "--channel") {
        options.channelGiven = true;
        // Cleared first so that a later choice replaces an earlier name: "--channel Z --channel
        // red" must not leave "Z" behind. Words other than the four colours are kept as a name, so
        // only an empty value is refused here.
        options.exrChannel.clear();
        if (value == "red")
            options.channel = Channel::Red;
        else if (value == "green")
            options.channel = Channel::Green;
        else if (value == "blue")
            options.channel = Channel::Blue;
        else if (value == "alpha")
            options.channel = Channel::Alpha;
        else if (!value.empty())
            options.exrChannel = value;  // an EXR channel's name
        else
            notAChoice();
    } else if (name == "--edges") {
        if (value == "wrap")
            options.filter.edges = Edges::Wrap;
        else if (value == "clamp")
            options.filter.edges = Edges::Clamp;
        else
            notAChoice();
    } else if (name == "--depth") {
        if (value == "8")
            options.depth = 8;
        else if (value == "16")
            options.depth = 16;
        else
            notAChoice();
    } else if (name == "--flip-rows") {
        options.raw.flipRows = true;
    } else if (name == "--byte-order") {
        if (value == "little" || value == "big")
            options.raw.bigEndian = value == "big";
        else
            notAChoice();
    } else if (name == "--size") {
        options.raw.size = imageSize(value);
        if (!options.raw.size)
            failure = UsageFailure{usageLine(UsageProblem::NotAnImageSize, value, name)};
    } else if (name == "--pixel-size") {
        const auto size = parsePixelSize(value);
        if (size) {
            options.units.pixelX = size->first;
            options.units.pixelY = size->second;
        } else {
            failure = UsageFailure{usageLine(UsageProblem::NotAPixelSize, value, name)};
        }
    } else if (name == "--nodata") {
        // parseDecimal serves only as a test here; the option is stored as the text the user gave.
        if (parseDecimal(value))
            options.units.noData = value;
        else
            failure = UsageFailure{usageLine(UsageProblem::NotADecimal, value, name)};
    } else if (name == "--height-range" || name == "--height-scale") {
        const StrengthText number = readStrength(value);
        // The conditional yields the field itself, so one assignment serves both options. Unlike
        // --strength, a number too large or too small gets the same message as text that is no
        // number.
        if (number.problem == StrengthText::Fine)
            (name == "--height-range" ? options.units.range : options.units.scale) = number.value;
        else
            failure = UsageFailure{usageLine(UsageProblem::NotAStrength, value, name)};
    } else if (name == "--strength") {
        const StrengthText strength = readStrength(value);
        if (strength.problem == StrengthText::Fine)
            options.filter.strength = strength.value;
        else
            failure = UsageFailure{usageLine(
                strength.problem == StrengthText::TooLarge   ? UsageProblem::StrengthTooLarge
                : strength.problem == StrengthText::TooSmall ? UsageProblem::StrengthTooSmall
                                                             : UsageProblem::NotAStrength,
                value, name)};
    } else {
        // Nothing has been written to `options` or `failure` at this point, so the caller can go
        // on to try the name against its own options.
        return false;
    }
    return true;
}

// --jobs and --memory into `jobs` and `memory`: true when `name` is one of them.
bool runOption(const std::string& name, const std::string& value, unsigned& jobs,
               std::uint64_t& memory, std::optional<UsageFailure>& failure)
{
    // Returns true for a bad value too, as conversionOption does, and then leaves `jobs` and
    // `memory` as they were.
    if (name == "--memory") {
        const auto bytes = parseMemorySize(value);
        if (!bytes)
            failure = UsageFailure{usageLine(UsageProblem::NotASize, value, name)};
        else
            memory = *bytes;
        return true;
    }
    if (name == "--jobs") {
        const auto number = integer(value);
        // The sign is tested before the cast: -1 converted to a 32-bit unsigned would become
        // 4294967295 jobs.
        if (!number)
            failure = UsageFailure{usageLine(UsageProblem::NotAnInteger, value, name)};
        else if (*number < 1)
            failure = UsageFailure{usageLine(UsageProblem::JobsTooFew)};
        else
            jobs = static_cast<unsigned>(*number);
        return true;
    }
    return false;
}

// What the output format cannot do of what the options ask: 16 bits a channel, or (DDS) a blue
// channel other than its own.
std::optional<UsageFailure> depthProblem(OutputFormat format, const ConversionOptions& options)
{
    // Needs the final options, so callers run it after their option loop: "--format x --depth 16"
    // and the reverse order must give the same answer. Only the first conflict is reported, depth
    // before the blue channel.
    if (!holdsDepth(format, options.depth))
        return UsageFailure{usageLine(UsageProblem::DepthNotHeld, extensionOf(format))};
    if (format == OutputFormat::Dds && options.filter.twoChannel)
        return UsageFailure{usageLine(UsageProblem::BlueNotHeld, "--two-channel")};
    if (format == OutputFormat::Dds && options.filter.normalZ != NormalZ::Full)
        return UsageFailure{usageLine(UsageProblem::BlueNotHeld, "--normal-z unsigned")};
    return std::nullopt;
}

// Serves three forms of the command: a tile set (--tiles), many files into a folder
// (--output-dir), and one input with one output. One loop reads the options for all three, noting
// which ones depend on a form. The forms are then tested in that order, each returning its own
// request.
Request parseConvert(const std::vector<std::string>& args)
{
    const Arguments parsed = splitArguments(
        args,
        with(kConversionOptions, {"--output-dir", "-o", "--suffix", "--format", "--jobs",
                                  "--memory", "--tiles", "--only", "--tile-overlap"}),
        kConversionFlags);
    if (parsed.help)
        return HelpRequest{};
    if (parsed.failure)
        return *parsed.failure;

    // Collects the settings of every form; the tile and single-file requests copy from it what
    // they need.
    ManyRequest many;
    bool outputFolder = false;
    std::string folderOnly;  // the first option that needs --output-dir
    std::optional<std::string> tiles;
    std::string tilesOnly;  // the first option that needs --tiles
    std::optional<std::pair<int, int>> only;
    int overlap = 0;
    std::optional<UsageFailure> failure;
    for (const auto& [name, value] : parsed.options) {
        // The short circuit offers the name to runOption only when conversionOption does not know
        // it. The work is done in the condition itself.
        if (conversionOption(name, value, many.options, failure) ||
            runOption(name, value, many.jobs, many.memory, failure)) {
            // Conversion options pass through this branch as well and are valid in every form, so
            // the two names are tested again. The first dependent option is kept, for the message
            // given when no folder was named.
            if (!failure && (name == "--jobs" || name == "--memory") && folderOnly.empty())
                folderOnly = name;
        } else if (name == "--output-dir" || name == "-o") {
            outputFolder = true;
            many.folder = value;
        } else if (name == "--suffix") {
            many.suffix = value;
            if (folderOnly.empty())
                folderOnly = name;
        } else if (name == "--format") {
            many.format = outputFormatNamed(value);
            if (!many.format)
                failure = UsageFailure{usageLine(UsageProblem::BadOutputFormat, value, name)};
            if (folderOnly.empty())
                folderOnly = name;
        } else if (name == "--tiles") {
            // Only stored here. The pattern is checked after the loop, once it is known to be the
            // last one given.
            tiles = value;
        } else if (name == "--only") {
            only = parseTilePosition(value);
            if (!only)
                failure = UsageFailure{usageLine(UsageProblem::NotATilePosition, value, name)};
            if (tilesOnly.empty())
                tilesOnly = name;
        } else if (name == "--tile-overlap") {
            if (value == "0" || value == "1")
                overlap = value == "1" ? 1 : 0;
            else
                failure = UsageFailure{usageLine(UsageProblem::NotAChoice, value, name)};
            if (tilesOnly.empty())
                tilesOnly = name;
        }
        // Checked after every pair, so the bad value reported is the first on the command line and
        // no later option can overwrite it.
        if (failure)
            return *failure;
    }

    if (tiles) {
        // The pattern stands for the inputs, so a heightmap named beside it is refused.
        if (!parsed.positionals.empty())
            return UsageFailure{usageLine(UsageProblem::UnexpectedArgument, parsed.positionals[0])};
        if (!parseTilePattern(*tiles))
            return UsageFailure{usageLine(UsageProblem::NotATilePattern, *tiles)};
        // Tested apart from folderOnly, so the message names --tiles even when --jobs or --suffix
        // was given too.
        if (!outputFolder)
            return UsageFailure{usageLine(UsageProblem::NeedsOutputFolder, {}, "--tiles")};
        if (many.folder.empty())
            return UsageFailure{usageLine(UsageProblem::EmptyFolderName)};
        // A given --format wins; otherwise the pattern itself determines the format, as a
        // heightmap's name does in the folder form.
        const OutputFormat format = many.format.value_or(defaultOutputFormat(*tiles));
        if (format != OutputFormat::Bmp && format != OutputFormat::Png &&
            format != OutputFormat::Tga)
            return UsageFailure{usageLine(UsageProblem::TilesNotWritten, extensionOf(format))};
        if (const auto problem = depthProblem(format, many.options))
            return *problem;
        // The values are matched to members by position, so their order must follow the
        // declaration of TilesRequest. Without their options, `overlap` is 0 and `only` is empty.
        return TilesRequest{*tiles,    many.folder, many.suffix, many.format, many.options,
                            many.jobs, many.memory, overlap,     only};
    }
    // Reached only without --tiles, so an option noted in tilesOnly has nothing to act on.
    if (!tilesOnly.empty())
        return UsageFailure{usageLine(UsageProblem::NeedsTiles, {}, tilesOnly)};

    if (outputFolder) {
        if (many.folder.empty())
            return UsageFailure{usageLine(UsageProblem::EmptyFolderName)};
        if (parsed.positionals.empty())
            return UsageFailure{usageLine(UsageProblem::ConvertNeedsInputs)};
        many.heightmaps = parsed.positionals;
        // This loop runs over all the inputs before the formats are looked at, so a "-" in last
        // place is reported ahead of a format problem with the first file.
        for (const auto& heightmap : many.heightmaps)
            if (heightmap == "-")
                return UsageFailure{usageLine(UsageProblem::StandardInputMany)};
        // Without --format each input may lead to a different output format, so each is checked.
        // One that cannot hold the options refuses the whole run before a request is returned.
        for (const auto& heightmap : many.heightmaps)
            if (const auto problem = depthProblem(
                    many.format.value_or(defaultOutputFormat(heightmap)), many.options))
                return *problem;
        return many;
    }

    // Comes before the count of files, so "convert a.png --jobs 4" is told that --jobs needs a
    // folder, not that a file name is missing.
    if (!folderOnly.empty())
        return UsageFailure{usageLine(UsageProblem::NeedsOutputFolder, {}, folderOnly)};
    if (parsed.positionals.size() < 2)
        return UsageFailure{usageLine(UsageProblem::ConvertNeedsFiles)};
    if (parsed.positionals.size() > 2)
        return UsageFailure{usageLine(UsageProblem::UnexpectedArgument, parsed.positionals[2])};
    // Bmp only fills the member until the format is worked out from the output name below.
    ConvertRequest convert{parsed.positionals[0], parsed.positionals[1], OutputFormat::Bmp,
                           many.options};
    // A name without extension (/dev/null, /dev/stdout, a FIFO) gets a BMP, as it always has.
    const auto slash = convert.normalmap.rfind('/');
    // The search starts after the last slash so that a dot in a folder name does not count: in
    // "out.d/map" the slash is at 5, the search starts at 6 and finds none, giving a BMP. The
    // output name "-" has no dot either.
    const bool noExtension =
        convert.normalmap.find('.', slash == std::string::npos ? 0 : slash + 1) ==
        std::string::npos;
    // A name with a dot must be one outputFormatOf recognises; there is no falling back to BMP for
    // an unknown extension.
    const auto format = noExtension ? OutputFormat::Bmp : outputFormatOf(convert.normalmap);
    if (!format)
        return UsageFailure{usageLine(UsageProblem::BadOutputFormat, convert.normalmap)};
    convert.format = *format;
    if (const auto problem = depthProblem(convert.format, convert.options))
        return *problem;
    return convert;
}

// Differs from parseConvert in taking exactly one positional, the folder, and in having one output
// format for the whole series. Fields of BatchSettings whose options are absent keep their
// defaults.
Request parseBatch(const std::vector<std::string>& args)
{
    const Arguments parsed = splitArguments(
        args,
        with(kConversionOptions,
             {"--prefix", "--first", "--last", "--jobs", "--memory", "--input-ext", "--format"}),
        kConversionFlags);
    if (parsed.help)
        return HelpRequest{};
    if (parsed.failure)
        return *parsed.failure;
    if (parsed.positionals.empty())
        return UsageFailure{usageLine(UsageProblem::BatchNeedsFolder)};
    if (parsed.positionals.size() > 1)
        return UsageFailure{usageLine(UsageProblem::UnexpectedArgument, parsed.positionals[1])};
    // An empty name would make the series "/<prefix><n>.bmp", at the root.
    if (parsed.positionals[0].empty())
        return UsageFailure{usageLine(UsageProblem::EmptyFolderName)};

    BatchSettings settings;
    settings.folder = parsed.positionals[0];
    std::optional<UsageFailure> failure;
    for (const auto& [name, value] : parsed.options) {
        // The body is empty because the two calls have already stored the value or set `failure`,
        // which is tested at the end of the loop.
        if (conversionOption(name, value, settings.options, failure) ||
            runOption(name, value, settings.jobs, settings.memory, failure)) {
        } else if (name == "--prefix") {
            settings.prefix = value;
        } else if (name == "--input-ext") {
            // A leading dot is the user's way of writing the same extension.
            settings.inputExtension = value.starts_with('.') ? value.substr(1) : value;
        } else if (name == "--format") {
            // ".png" and "png" are both accepted: one leading dot is removed before the lookup,
            // while the message keeps the value as typed.
            const auto format = outputFormatNamed(value.starts_with('.') ? value.substr(1) : value);
            if (!format)
                return UsageFailure{usageLine(UsageProblem::BadOutputFormat, value, name)};
            settings.format = *format;
        } else {
            // Given the names passed to splitArguments, only --first and --last get this far. A
            // new option needs its own branch above, or it would be read as a number for --last.
            const auto number = integer(value);
            if (!number)
                return UsageFailure{usageLine(UsageProblem::NotAnInteger, value, name)};
            if (name == "--first")
                settings.first = *number;
            else
                settings.last = *number;
        }
        if (failure)
            return *failure;
    }
    // One check is enough here, since every output of the series has the same format.
    if (const auto problem = depthProblem(settings.format, settings.options))
        return *problem;
    return settings;
}

}  // namespace

// Expects the words without the program's name, so args[0] is the command. The whole list is
// handed on, as splitArguments skips that first word itself. A help word is honoured in first
// place or after a known command; after an unknown one the command is reported instead.
Request parseCommandLine(const std::vector<std::string>& args)
{
    if (args.empty())
        return UsageFailure{usageLine(UsageProblem::NoCommand)};
    const std::string& command = args[0];
    if (command == "--help" || command == "-h")
        return HelpRequest{};
    if (command == "--version")
        return parseVersion(args);
    if (command == "convert")
        return parseConvert(args);
    if (command == "batch")
        return parseBatch(args);
    // A first word with a leading dash is reported as an option, so "--jobs 4 batch" names --jobs
    // rather than calling it an unknown command.
    if (command.starts_with("-"))
        return UsageFailure{usageLine(UsageProblem::UnknownOption, command)};
    return UsageFailure{usageLine(UsageProblem::UnknownCommand, command)};
}

}  // namespace orvane::cli
