// The command line, run as the real program in a child process.
#include "bmp.h"
#include "dds.h"
#include "format_table.h"
#include "heightfield.h"
#include "image.h"
#include "picture.h"

#include "bitmaps.h"
#include "scratch_files.h"
#include "version.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace orvane {
namespace {

namespace fs = std::filesystem;

using test_support::readBytes;
using test_support::TempDir;
using test_support::writeBytes;

using test_support::normalMapFileOf;
using test_support::writeHeightmap;

// How the program quotes a name made of plain characters only.
std::string q(const std::string& name)
{
    std::string text = "\"";
    text += name;
    text += '"';
    return text;
}

// stem + decimal(n) + ".bmp", built in steps: g++ 12 warns wrongly (-Wrestrict) about
// "literal" + std::to_string(n).
std::string numbered(const std::string& stem, std::int64_t n)
{
    std::string name = stem;
    name += std::to_string(n);
    name += ".bmp";
    return name;
}

std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

struct Outcome {
    int status = -1;  // exit status; -1 when the program did not exit normally
    std::string out;
    std::string err;
};

// The environment without any display: with DISPLAY, WAYLAND_DISPLAY and QT_QPA_PLATFORM gone, a
// Qt window or application object created by the command line would abort the run.
std::vector<char*> environmentWithoutDisplay()
{
    std::vector<char*> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view entry(*e);
        if (!entry.starts_with("DISPLAY=") && !entry.starts_with("WAYLAND_DISPLAY=") &&
            !entry.starts_with("QT_QPA_PLATFORM="))
            env.push_back(*e);
    }
    env.push_back(nullptr);
    return env;
}

// Starts the program with `args`; `err` becomes its standard error, and its standard output
// goes to `out`. Its environment is `environment` ("NAME=value" entries) when given, else this
// process's without any display. Returns the child's id.
pid_t spawnProgram(const std::vector<std::string>& args, int out, int err,
                   const std::optional<std::vector<std::string>>& environment = std::nullopt)
{
    std::vector<std::string> argv = {ORVANE_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> argp;
    for (auto& a : argv)
        argp.push_back(a.data());
    argp.push_back(nullptr);
    std::vector<std::string> given = environment.value_or(std::vector<std::string>{});
    std::vector<char*> env;
    if (environment) {
        for (auto& e : given)
            env.push_back(e.data());
        env.push_back(nullptr);
    } else {
        env = environmentWithoutDisplay();
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err, STDERR_FILENO);
    pid_t pid = -1;
    const int failed = posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(failed, 0) << "cannot start " << argp[0];
    return failed == 0 ? pid : -1;
}

// Waits for the child; `peakKiB`, when given, receives its largest resident set.
int waitFor(pid_t pid, long* peakKiB = nullptr)
{
    int status = 0;
    struct rusage usage {};
    if (pid < 0 || ::wait4(pid, &status, 0, &usage) != pid)
        return -1;
    if (peakKiB != nullptr)
        *peakKiB = usage.ru_maxrss;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string contents(std::FILE* f)
{
    std::rewind(f);
    std::string s;
    for (int c; (c = std::fgetc(f)) != EOF;)
        s.push_back(static_cast<char>(c));
    return s;
}

Outcome runProgram(const std::vector<std::string>& args, long* peakKiB = nullptr,
                   const std::optional<std::vector<std::string>>& environment = std::nullopt)
{
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    Outcome run;
    run.status = waitFor(spawnProgram(args, fileno(out), fileno(err), environment), peakKiB);
    run.out = contents(out);
    run.err = contents(err);
    std::fclose(out);
    std::fclose(err);
    return run;
}

// ---------------------------------------------------------------------------------------------

TEST(CliConvert, WritesWhatTheWindowWrites)
{
    TempDir dir;
    writeHeightmap(dir.file("height.bmp"), 61, 37, 1);
    const Outcome run = runProgram({"convert", dir.file("height.bmp"), dir.file("normal.bmp")});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(readBytes(dir.file("normal.bmp")), normalMapFileOf(dir.file("height.bmp")));
}

TEST(CliConvert, FailureIsOneLineSayingWhatIsWrong)
{
    TempDir dir;
    writeHeightmap(dir.file("good.bmp"), 8, 8, 2);
    writeBytes(dir.file("empty.bmp"), {});
    // An icon and a metafile that load, but hold no bitmap to take heights from.
    std::vector<std::uint8_t> icon(6 + 16, 0);
    icon[2] = 1;  // type: icon
    icon[4] = 1;  // one image
    icon[6] = icon[7] = 16;
    writeBytes(dir.file("icon.ico"), icon);
    std::vector<std::uint8_t> metafile(18, 0);
    metafile[0] = 1;  // in memory
    metafile[2] = 9;  // header size in words
    writeBytes(dir.file("plain.wmf"), metafile);
    writeBytes(dir.file("noext"), {'B', 'M'});
    fs::create_directory(dir.file("folder.bmp"));
    // Opening a FIFO for reading would wait for a writer: the program must not.
    ASSERT_EQ(::mkfifo(dir.file("fifo.bmp").c_str(), 0600), 0);
    const std::string odd = "odd\n\033[2Jname.bmp";

    const struct {
        std::string input;
        std::string output;
        std::string line;  // the whole report
    } table[] = {
        {dir.file("absent.bmp"), dir.file("out.bmp"),
         "Cannot open file " + q(dir.file("absent.bmp")) + ". No such file or directory"},
        {dir.file("empty.bmp"), dir.file("out.bmp"),
         "Cannot read bitmap " + q(dir.file("empty.bmp")) + ": empty file"},
        {dir.file("icon.ico"), dir.file("out.bmp"),
         q(dir.file("icon.ico")) + ": is an icon, not a bitmap"},
        {dir.file("plain.wmf"), dir.file("out.bmp"),
         q(dir.file("plain.wmf")) + ": is a metafile, not a bitmap"},
        {dir.file("noext"), dir.file("out.bmp"), q(dir.file("noext")) + ": has no extension"},
        {"", dir.file("out.bmp"), "\"\": has no extension"},
        {dir.file("folder.bmp"), dir.file("out.bmp"), q(dir.file("folder.bmp")) + ": is a folder"},
        {dir.file("fifo.bmp"), dir.file("out.bmp"),
         q(dir.file("fifo.bmp")) + ": is not a regular file"},
        {"/dev/zero", dir.file("out.bmp"), "\"/dev/zero\": is not a regular file"},
        {dir.file("good.bmp"), dir.file("no-such-folder/out.bmp"),
         "Cannot create file " + q(dir.file("no-such-folder/out.bmp")) +
             ". No such file or directory"},
        // a name that would split the line and clear the screen
        {dir.file(odd), dir.file("out.bmp"),
         "Cannot open file \"" + dir.file("odd\\n\\033[2Jname.bmp") +
             "\". No such file or directory"},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.input);
        const Outcome run = runProgram({"convert", row.input, row.output});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "orvane: " + row.line + "\n");
        EXPECT_FALSE(fs::exists(row.output));
    }
}

// A series with every kind of trouble, run with different numbers of jobs: the same files and
// the same report lines, in the order of the numbers, must come out of each.
// The content decides, not the name: a BMP named .png or .tga, or with no known extension,
// converts as the BMP it is, in every command.
TEST(CliConvert, ABmpUnderAnotherNameConvertsAsABmp)
{
    TempDir dir;
    writeHeightmap(dir.file("h.bmp"), 23, 17, 3);
    const auto want = normalMapFileOf(dir.file("h.bmp"));
    for (const char* name : {"test_1.png", "test_2.tga", "test_3.dat"})
        fs::copy_file(dir.file("h.bmp"), dir.file(name));

    for (const char* name : {"test_1.png", "test_2.tga", "test_3.dat"}) {
        SCOPED_TRACE(name);
        const std::string out = dir.file(std::string(name) + ".out.bmp");
        const Outcome run = runProgram({"convert", dir.file(name), out});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(readBytes(out), want);
    }
    const Outcome many = runProgram({"convert", dir.file("test_1.png"), dir.file("test_2.tga"),
                                     "-o", dir.file("many"), "--format", "bmp"});
    EXPECT_EQ(many.status, 0) << many.err;
    EXPECT_EQ(readBytes(dir.file("many/test_1.bmp")), want);
    EXPECT_EQ(readBytes(dir.file("many/test_2.bmp")), want);
    for (const char* ext : {"png", "tga"}) {
        SCOPED_TRACE(ext);
        const Outcome batch = runProgram({"batch", dir.path(), "--last", "2", "--input-ext", ext});
        EXPECT_EQ(batch.status, 1) << batch.err;  // the other number's file is missing
        EXPECT_EQ(linesOf(batch.err).size(), 1u) << batch.err;
    }
    EXPECT_EQ(readBytes(dir.file("normalmap1.bmp")), want);
    EXPECT_EQ(readBytes(dir.file("normalmap2.bmp")), want);
}

class CliBatchTrouble : public testing::TestWithParam<std::vector<std::string>> {};

TEST_P(CliBatchTrouble, ReportsInNumberOrderAndGoesOn)
{
    TempDir dir;
    // 1 is slow to convert and cannot be saved (its output name is taken by a folder): its line
    // must still come first although the quick troubles after it are found earlier.
    writeHeightmap(dir.file("test_1.bmp"), 768, 768, 1);
    fs::create_directory(dir.file("normalmap1.bmp"));
    // 2 is missing.
    writeBytes(dir.file("test_3.bmp"), {});
    writeHeightmap(dir.file("test_4.bmp"), 40, 30, 4);
    auto truncated = readBytes(dir.file("test_4.bmp"));
    truncated.resize(truncated.size() / 2);
    writeBytes(dir.file("test_4.bmp"), truncated);
    writeHeightmap(dir.file("test_5.bmp"), 40, 30, 5);
    fs::create_directory(dir.file("test_6.bmp"));  // a folder is no input file
    writeHeightmap(dir.file("test_7.bmp"), 33, 17, 7);

    std::vector<std::string> args = {"batch", dir.path(), "--last", "7"};
    args.insert(args.end(), GetParam().begin(), GetParam().end());
    const Outcome run = runProgram(args);

    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    const auto lines = linesOf(run.err);
    ASSERT_EQ(lines.size(), 5u) << run.err;
    const std::string named[] = {"normalmap1.bmp", "test_2.bmp", "test_3.bmp", "test_4.bmp",
                                 "test_6.bmp"};
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_TRUE(lines[i].starts_with("orvane: ")) << lines[i];
        EXPECT_NE(lines[i].find(dir.file(named[i])), std::string::npos) << lines[i];
    }
    EXPECT_EQ(lines[1], "orvane: missing: " + q(dir.file("test_2.bmp")));
    EXPECT_EQ(lines[4], "orvane: " + q(dir.file("test_6.bmp")) + ": is a folder");

    EXPECT_EQ(readBytes(dir.file("normalmap5.bmp")), normalMapFileOf(dir.file("test_5.bmp")));
    EXPECT_EQ(readBytes(dir.file("normalmap7.bmp")), normalMapFileOf(dir.file("test_7.bmp")));
    // Nothing else is written, and no temporary file is left behind.
    const std::set<std::string> expected = {"test_1.bmp", "normalmap1.bmp", "test_3.bmp",
                                            "test_4.bmp", "test_5.bmp",     "normalmap5.bmp",
                                            "test_6.bmp", "test_7.bmp",     "normalmap7.bmp"};
    EXPECT_EQ(dir.names(), expected);
    EXPECT_TRUE(fs::is_directory(dir.file("normalmap1.bmp")));
}

INSTANTIATE_TEST_SUITE_P(Jobs, CliBatchTrouble,
                         testing::Values(std::vector<std::string>{},
                                         std::vector<std::string>{"--jobs", "1"},
                                         std::vector<std::string>{"--jobs", "2"}));

TEST(CliBatch, OptionsChooseTheSeries)
{
    const struct {
        std::vector<std::string> options;
        std::string prefix;
        std::vector<std::int64_t> numbers;  // the series that must be converted, nothing else
    } table[] = {
        {{}, "test_", {}},  // filled below: the defaults, 1 to 30
        {{"--prefix", "h", "--first", "-1", "--last", "$1"}, "h", {-1, 0, 1}},
        {{"--prefix=h", "--first= 0", "--last=0"}, "h", {0}},
        {{"--first", "x1C", "--jobs", "3"}, "test_", {28, 29, 30}},
        // the top of the 32-bit range: a 32-bit loop counter would never stop
        {{"--prefix", "h", "--first", "2147483646", "--last", "$7FFFFFFF"},
         "h",
         {2147483646, 2147483647}},
    };
    for (auto row : table) {
        if (row.options.empty())
            for (int n = 1; n <= 30; ++n)
                row.numbers.push_back(n);
        SCOPED_TRACE(testing::PrintToString(row.options));
        TempDir dir;
        for (int n = 1; n <= 30; ++n)
            writeHeightmap(dir.file(numbered("test_", n)), 5, 4, n);
        for (std::int64_t n : {-1, 0, 1, 2147483646, 2147483647})
            writeHeightmap(dir.file(numbered("h", n)), 6, 3, 100);
        const auto inputs = dir.names();

        std::vector<std::string> args = {"batch", dir.path()};
        args.insert(args.end(), row.options.begin(), row.options.end());
        const Outcome run = runProgram(args);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "");

        std::set<std::string> expected = inputs;
        for (std::int64_t n : row.numbers) {
            const std::string output = numbered("normalmap", n);
            expected.insert(output);
            EXPECT_EQ(readBytes(dir.file(output)),
                      normalMapFileOf(dir.file(numbered(row.prefix, n))))
                << output;
        }
        EXPECT_EQ(dir.names(), expected);
    }
}

TEST(CliBatch, ProgressOnlyOnATerminal)
{
    TempDir dir;
    for (int n = 1; n <= 3; ++n)
        writeHeightmap(dir.file(numbered("test_", n)), 4, 4, n);

    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(terminal, 0);
    std::FILE* out = std::tmpfile();
    const pid_t pid = spawnProgram({"batch", dir.path(), "--last", "3"}, fileno(out), terminal);
    ::close(terminal);
    // Reading ends with EIO once the child has closed the terminal's last descriptor.
    std::string err;
    char buffer[256];
    for (ssize_t n; (n = ::read(master, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR);)
        if (n > 0)
            err.append(buffer, static_cast<std::size_t>(n));
    ::close(master);
    EXPECT_EQ(waitFor(pid), 0);
    EXPECT_EQ(contents(out), "");
    std::fclose(out);

    EXPECT_NE(err.find("processed 3 of 3"), std::string::npos) << err;
    EXPECT_TRUE(err.ends_with("\r\033[K")) << "progress line not erased at the end: " << err;
    EXPECT_TRUE(fs::exists(dir.file("normalmap3.bmp")));
}

#if ORVANE_WITH_WINDOW
// Without a command the program opens its window. Where no display can be had (none named, a
// display server that is not there, a platform Qt cannot load) it says so and points to the
// commands, instead of letting Qt abort.
TEST(CliStartup, NoCommandAndNoDisplaySaysSo)
{
    const std::vector<std::string> environments[] = {
        {},
        {"DISPLAY=:4711"},
        {"WAYLAND_DISPLAY=orvane-test-no-such-display"},
        {"QT_QPA_PLATFORM=orvane-no-such-platform"},
    };
    for (const auto& environment : environments) {
        SCOPED_TRACE(testing::PrintToString(environment));
        const Outcome run = runProgram({}, nullptr, environment);
        EXPECT_EQ(run.status, 2) << run.err;
        EXPECT_EQ(run.out, "");
        EXPECT_NE(run.err.find("orvane: no display found"), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("orvane convert, orvane batch"), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find("Reinstalling"), std::string::npos) << run.err;
    }
}
#else
// Built without the window, the program says so when asked for it, and points to the commands.
TEST(CliStartup, NoCommandWithoutAWindowSaysSo)
{
    const Outcome run = runProgram({}, nullptr, std::vector<std::string>{});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("orvane: this program was built without a window"), std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("orvane convert, orvane batch"), std::string::npos) << run.err;
}
#endif

TEST(CliUsage, HelpVersionAndErrors)
{
    TempDir dir;
    writeHeightmap(dir.file("test_1.bmp"), 4, 4, 1);
    const struct {
        std::vector<std::string> args;  // "DIR" stands for the folder
        int status;
        const char* out;  // what standard output must contain
        const char* err;  // what standard error must contain
    } table[] = {
        {{"--version"}, 0, "orvane " ORVANE_VERSION "\n", ""},
        {{"--help"}, 0, "orvane batch FOLDER [--prefix TEXT]", ""},
        {{"--help"}, 0, "--memory SIZE", ""},
#if ORVANE_WITH_WINDOW
        {{"--help"}, 0, "Without arguments orvane opens its window", ""},
#else
        {{"--help"}, 0, "This build has no window", ""},
#endif
        {{"batch", "DIR", "--help"}, 0, "orvane convert HEIGHTMAP", ""},
        {{"--version", "extra"}, 2, "", "orvane: unexpected argument \"extra\""},
        {{"frobnicate", "DIR"}, 2, "", "orvane: unknown command \"frobnicate\""},
        {{"--frobnicate"}, 2, "", "orvane: unknown option \"--frobnicate\""},
        {{"batch", "DIR", "--colour", "red"}, 2, "", "orvane: unknown option \"--colour\""},
        {{"batch"}, 2, "", "FOLDER"},
        {{"batch", ""}, 2, "", "orvane: the FOLDER name is empty"},
        {{"batch", "DIR", "DIR"}, 2, "", "unexpected argument"},
        {{"batch", "DIR", "--last"}, 2, "", "option \"--last\" needs a value"},
        {{"batch", "DIR", "--first", "7 "},
         2,
         "",
         "orvane: --first: \"7 \" is not a valid integer value"},
        {{"batch", "DIR", "--last", "1e3"}, 2, "", "\"1e3\" is not a valid integer value"},
        {{"batch", "DIR", "--jobs", "0"}, 2, "", "--jobs"},
        {{"batch", "DIR", "--jobs", "-2"}, 2, "", "--jobs"},
        {{"batch", "DIR", "--memory", "2X"}, 2, "", "orvane: --memory: \"2X\" is not a size"},
        {{"convert", "DIR"}, 2, "", "HEIGHTMAP"},
        {{"convert", "a\nb"}, 2, "", "HEIGHTMAP"},
        {{"convert", "a", "b", "c\nd"}, 2, "", "unexpected argument \"c\\nd\"\n"},
    };
    for (auto row : table) {
        for (auto& a : row.args)
            if (a == "DIR")
                a = dir.path();
        SCOPED_TRACE(testing::PrintToString(row.args));
        const Outcome run = runProgram(row.args);
        EXPECT_EQ(run.status, row.status);
        EXPECT_NE(run.out.find(row.out), std::string::npos) << run.out;
        EXPECT_NE(run.err.find(row.err), std::string::npos) << run.err;
        if (row.status == 0) {
            EXPECT_EQ(run.err, "");
        } else {
            EXPECT_EQ(run.out, "");
            EXPECT_NE(run.err.find("Usage: orvane"), std::string::npos) << run.err;
            // one line says what is wrong, then the usage
            EXPECT_EQ(run.err.find('\n') + 1, run.err.find("Usage: orvane")) << run.err;
        }
        EXPECT_FALSE(fs::exists(dir.file("normalmap1.bmp")));
    }
}

TEST(CliBatch, AFolderThatCannotBeUsedIsOneLine)
{
    TempDir dir;
    writeBytes(dir.file("plain"), {1});
    const struct {
        std::string folder;
        std::string line;
    } table[] = {
        {dir.file("absent"),
         "orvane: Cannot open folder " + q(dir.file("absent")) + ". No such file or directory\n"},
        {dir.file("plain"), "orvane: " + q(dir.file("plain")) + ": is not a folder\n"},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.folder);
        const Outcome run = runProgram({"batch", row.folder});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, row.line);
    }
    EXPECT_EQ(dir.names(), std::set<std::string>{"plain"});
}

TEST(CliBatch, AnEmptyRangeDoesNothingAndSaysSo)
{
    TempDir dir;
    for (int n = -1; n <= 3; ++n)
        writeHeightmap(dir.file(numbered("test_", n)), 4, 4, 1);
    const auto inputs = dir.names();
    const struct {
        std::vector<std::string> options;
        const char* line;
    } table[] = {
        {{"--first", "3", "--last", "2"},
         "orvane: nothing to convert: the last number (2) is less than the first (3)\n"},
        // 0xFFFFFFFF wraps to -1
        {{"--last", "0xFFFFFFFF"},
         "orvane: nothing to convert: the last number (-1) is less than the first (1)\n"},
        {{"--first", "$7FFFFFFF", "--last", "-2147483648"},
         "orvane: nothing to convert: the last number (-2147483648) is less than the first "
         "(2147483647)\n"},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(testing::PrintToString(row.options));
        std::vector<std::string> args = {"batch", dir.path()};
        args.insert(args.end(), row.options.begin(), row.options.end());
        const Outcome run = runProgram(args);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, row.line);
        EXPECT_EQ(dir.names(), inputs);
    }
}

TEST(CliBatch, ANameCannotSplitALineOrReachTheTerminal)
{
    TempDir dir;
    const Outcome run =
        runProgram({"batch", dir.path(), "--prefix", "a\nb\033[31m\xFF", "--last", "2"});
    EXPECT_EQ(run.status, 1);
    const std::string stem = dir.path() + "/a\\nb\\033[31m\\377";
    EXPECT_EQ(run.err,
              "orvane: missing: \"" + stem + "1.bmp\"\norvane: missing: \"" + stem + "2.bmp\"\n");
}

// Every entry of a folder: a regular file's bytes, a link's target.
std::map<std::string, std::string> snapshot(const TempDir& dir)
{
    std::map<std::string, std::string> entries;
    for (const auto& name : dir.names()) {
        const fs::path path = dir.file(name);
        if (fs::is_symlink(path)) {
            entries[name] = "link to " + fs::read_symlink(path).string();
        } else {
            const auto bytes = readBytes(path.string());
            entries[name] = std::string(bytes.begin(), bytes.end());
        }
    }
    return entries;
}

// Builds the same series in two folders and runs it with one job and with two: every file must
// come out the same. Each layout puts a slow number before a quick one that reads the slow
// one's output when the numbers run in order: run at once, the quick one would read the file
// as it was before.
class CliBatchOrder : public testing::TestWithParam<int> {};

TEST_P(CliBatchOrder, OutputsThatAreInputsGiveTheSameFilesWithAnyJobs)
{
    struct Layout {
        const char* what;
        std::vector<std::string> options;
        std::function<void(const TempDir&)> build;
    };
    const int big = 768;  // slow enough that the quick number overtakes it when allowed to
    const Layout layouts[] = {
        // prefix "normalmap-": the input of 1 is the output of -1; the input of 0 is missing.
        {"prefix normalmap-",
         {"--prefix", "normalmap-", "--first", "-1", "--last", "1"},
         [&](const TempDir& d) {
             writeHeightmap(d.file("normalmap--1.bmp"), big, big, 1);
             writeHeightmap(d.file("normalmap-1.bmp"), 20, 10, 2);
         }},
        // the same through a folder in the prefix
        {"prefix ./normalmap-",
         {"--prefix", "./normalmap-", "--first", "-1", "--last", "1"},
         [&](const TempDir& d) {
             writeHeightmap(d.file("normalmap--1.bmp"), big, big, 3);
             writeHeightmap(d.file("normalmap-1.bmp"), 20, 10, 4);
         }},
        // prefix "normalmap1": the input of n is the output of 1n (0 reads what 10 writes)
        {"prefix normalmap1",
         {"--prefix", "normalmap1", "--first", "0", "--last", "11"},
         [&](const TempDir& d) {
             for (int n = 0; n <= 11; ++n)
                 writeHeightmap(d.file(numbered("normalmap1", n)), 9 + n, 7, 10 + n);
             writeHeightmap(d.file(numbered("normalmap", 0)), 5, 5, 9);
         }},
        // a heightmap that is a link to the output of the number before it
        {"input link",
         {"--first", "1", "--last", "2"},
         [&](const TempDir& d) {
             writeHeightmap(d.file("test_1.bmp"), big, big, 5);
             writeHeightmap(d.file("normalmap1.bmp"), 20, 10, 6);
             fs::create_symlink("normalmap1.bmp", d.file("test_2.bmp"));
         }},
        // a link in place of an output, to the heightmap of the number after it
        {"output link",
         {"--first", "1", "--last", "2"},
         [&](const TempDir& d) {
             writeHeightmap(d.file("test_1.bmp"), big, big, 7);
             writeHeightmap(d.file("test_2.bmp"), 20, 10, 8);
             fs::create_symlink("test_2.bmp", d.file("normalmap1.bmp"));
         }},
    };
    const Layout& layout = layouts[GetParam()];
    SCOPED_TRACE(layout.what);

    TempDir one;
    TempDir two;
    layout.build(one);
    layout.build(two);
    std::vector<std::string> args = {"batch", one.path(), "--jobs", "1"};
    args.insert(args.end(), layout.options.begin(), layout.options.end());
    const Outcome serial = runProgram(args);
    args[1] = two.path();
    args[3] = "2";
    const Outcome parallel = runProgram(args);

    EXPECT_EQ(parallel.status, serial.status);
    auto sameLines = serial.err;
    for (std::size_t at; (at = sameLines.find(one.path())) != std::string::npos;)
        sameLines.replace(at, one.path().size(), two.path());
    EXPECT_EQ(parallel.err, sameLines);
    const auto a = snapshot(one);
    const auto b = snapshot(two);
    EXPECT_EQ(a.size(), b.size());
    for (const auto& [name, content] : a) {
        const auto other = b.find(name);
        ASSERT_NE(other, b.end()) << name;
        EXPECT_TRUE(other->second == content) << name << " differs";
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, CliBatchOrder, testing::Range(0, 5));

// A run-length BMP of a few dozen bytes whose pixels take `size` x `size` words once decoded:
// one run of `run` pixels of colour 1, the rest skipped (colour 0).
std::vector<std::uint8_t> bigRunLengthBmp(int size, int run)
{
    const std::vector<std::uint8_t> data = {static_cast<std::uint8_t>(run), 1, 0, 1};
    const std::uint32_t offset = 14 + 40 + 8;
    std::vector<std::uint8_t> b(offset, 0);
    auto put32 = [&](std::size_t at, std::uint32_t v) {
        for (int k = 0; k < 4; ++k)
            b[at + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(v >> (8 * k));
    };
    b[0] = 'B';
    b[1] = 'M';
    put32(2, offset + static_cast<std::uint32_t>(data.size()));
    put32(10, offset);
    put32(14, 40);
    put32(18, static_cast<std::uint32_t>(size));
    put32(22, static_cast<std::uint32_t>(size));
    b[26] = 1;  // planes
    b[28] = 8;  // bits per pixel
    b[30] = 1;  // RLE8
    put32(34, static_cast<std::uint32_t>(data.size()));
    b[46] = 2;            // colours used
    put32(54, 0x204060);  // colour 0
    put32(58, 0xC0A080);  // colour 1
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

TEST(CliBatch, FilesStartOnlyWhenTheirMemoryFits)
{
    // Each file takes 2 x 16 MiB decoded. A budget of 40 MiB lets one run at a time, whatever
    // --jobs says; one of 1 MiB is smaller than any file, which then still converts, alone.
#if defined(__SANITIZE_ADDRESS__)
    const int size = 512;  // the sanitized build converts far more slowly, and is not measured
#else
    const int size = 2048;
#endif
    const long fileKiB = 2L * size * size * 4 / 1024;
    const char* budgets[] = {"40M", "1M"};
    TempDir dirs[2];
    for (const auto& dir : dirs)
        for (int n = 1; n <= 4; ++n)
            writeBytes(dir.file(numbered("test_", n)), bigRunLengthBmp(size, 50 * n));

    // A child's peak resident set counts this process's own peak from before it was started
    // (the child runs in this process's memory until it starts the program), so the programs
    // run before this process decodes anything large.
    struct rusage self {};
    ::getrusage(RUSAGE_SELF, &self);
    const bool measurable = self.ru_maxrss < fileKiB / 2;
    long peakKiB[2] = {0, 0};
    Outcome runs[2];
    for (int i = 0; i < 2; ++i)
        runs[i] = runProgram(
            {"batch", dirs[i].path(), "--last", "4", "--jobs", "4", "--memory", budgets[i]},
            &peakKiB[i]);

    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(budgets[i]);
        EXPECT_EQ(runs[i].status, 0);
        EXPECT_EQ(runs[i].err, "");
        for (int n = 1; n <= 4; ++n)
            EXPECT_EQ(readBytes(dirs[i].file(numbered("normalmap", n))),
                      normalMapFileOf(dirs[i].file(numbered("test_", n))))
                << n;
#if defined(__SANITIZE_ADDRESS__)
        // AddressSanitizer keeps freed blocks in quarantine and adds its shadow memory: the
        // child's resident set is not the program's own.
        (void)measurable;
#else
        // One file's bitmaps and the program itself; two files at once would not pass.
        if (measurable)
            EXPECT_LT(peakKiB[i], fileKiB + 12 * 1024) << "peak " << peakKiB[i] << " KiB";
        else
            std::cerr << "peak memory not checked: this process already took " << self.ru_maxrss
                      << " KiB\n";
#endif
    }
}

// ---- Formats and options ------------------------------------------------------------------

// A picture as a file stores it: `channels` samples a pixel of `depth` bits, rows top-down.
struct Stored {
    int width = 0, height = 0, channels = 1, depth = 8;
    std::vector<std::uint16_t> samples;
};

Stored randomStored(int width, int height, int channels, int depth, unsigned seed)
{
    std::mt19937 rng(seed);
    Stored s{width, height, channels, depth, {}};
    s.samples.resize(static_cast<std::size_t>(width * height * channels));
    for (auto& v : s.samples)
        v = static_cast<std::uint16_t>(rng() & ((1u << depth) - 1));
    return s;
}

void putBe32(std::vector<std::uint8_t>& v, std::uint32_t x)
{
    for (int k = 3; k >= 0; --k)
        v.push_back(static_cast<std::uint8_t>(x >> (8 * k)));
}

std::uint32_t crc32Of(const std::uint8_t* p, std::size_t n)
{
    std::uint32_t c = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < n; ++i) {
        c ^= p[i];
        for (int k = 0; k < 8; ++k)
            c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return ~c;
}

void pngChunk(std::vector<std::uint8_t>& file, const char* type,
              const std::vector<std::uint8_t>& data)
{
    putBe32(file, static_cast<std::uint32_t>(data.size()));
    const std::size_t start = file.size();
    file.insert(file.end(), type, type + 4);
    file.insert(file.end(), data.begin(), data.end());
    putBe32(file, crc32Of(file.data() + start, file.size() - start));
}

// A PNG of grey (1 channel), grey + alpha (2), RGB (3) or RGBA (4) samples, not interlaced, row
// filter 0, its zlib stream in stored blocks: nothing here shares code with the program.
std::vector<std::uint8_t> pngOf(const Stored& s)
{
    std::vector<std::uint8_t> raw;
    for (int y = 0; y < s.height; ++y) {
        raw.push_back(0);
        for (int i = 0; i < s.width * s.channels; ++i) {
            const std::uint16_t v =
                s.samples[static_cast<std::size_t>(y * s.width * s.channels + i)];
            if (s.depth == 16)
                raw.push_back(static_cast<std::uint8_t>(v >> 8));
            raw.push_back(static_cast<std::uint8_t>(v));
        }
    }
    std::vector<std::uint8_t> z = {0x78, 0x01};
    for (std::size_t at = 0; at < raw.size() || at == 0;) {
        const std::size_t n = std::min<std::size_t>(raw.size() - at, 65535);
        z.push_back(at + n == raw.size() ? 1 : 0);
        z.push_back(static_cast<std::uint8_t>(n));
        z.push_back(static_cast<std::uint8_t>(n >> 8));
        z.push_back(static_cast<std::uint8_t>(~n));
        z.push_back(static_cast<std::uint8_t>(~n >> 8));
        z.insert(z.end(), raw.begin() + static_cast<std::ptrdiff_t>(at),
                 raw.begin() + static_cast<std::ptrdiff_t>(at + n));
        at += n;
        if (n == 0)
            break;
    }
    std::uint32_t a = 1, b = 0;
    for (const auto byte : raw) {
        a = (a + byte) % 65521;
        b = (b + a) % 65521;
    }
    putBe32(z, (b << 16) | a);

    const std::uint8_t types[] = {0, 0, 4, 2, 6};
    std::vector<std::uint8_t> ihdr;
    putBe32(ihdr, static_cast<std::uint32_t>(s.width));
    putBe32(ihdr, static_cast<std::uint32_t>(s.height));
    ihdr.insert(ihdr.end(), {static_cast<std::uint8_t>(s.depth), types[s.channels], 0, 0, 0});
    std::vector<std::uint8_t> file = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    pngChunk(file, "IHDR", ihdr);
    pngChunk(file, "IDAT", z);
    pngChunk(file, "IEND", {});
    return file;
}

// A TGA of 8-bit samples: grey (type 3, or 11 run-length) or truecolour of 3 or 4 channels
// (type 2, or 10), stored B, G, R(, A); rows top-down when `topDown`, else bottom-up. The
// run-length form uses raw packets only.
std::vector<std::uint8_t> tgaOf(const Stored& s, bool topDown, bool runLength)
{
    std::vector<std::uint8_t> file(18, 0);
    file[2] = static_cast<std::uint8_t>((s.channels == 1 ? 3 : 2) + (runLength ? 8 : 0));
    file[12] = static_cast<std::uint8_t>(s.width);
    file[13] = static_cast<std::uint8_t>(s.width >> 8);
    file[14] = static_cast<std::uint8_t>(s.height);
    file[15] = static_cast<std::uint8_t>(s.height >> 8);
    file[16] = static_cast<std::uint8_t>(8 * s.channels);
    file[17] = static_cast<std::uint8_t>((topDown ? 0x20 : 0) | (s.channels == 4 ? 8 : 0));
    for (int r = 0; r < s.height; ++r) {
        const int y = topDown ? r : s.height - 1 - r;
        for (int x = 0; x < s.width; ++x) {
            if (runLength)
                file.push_back(0);  // a raw packet of one pixel
            const std::size_t at = static_cast<std::size_t>((y * s.width + x) * s.channels);
            const auto v = [&](int c) {
                return static_cast<std::uint8_t>(s.samples[at + static_cast<std::size_t>(c)]);
            };
            if (s.channels == 1) {
                file.push_back(v(0));
            } else {
                file.insert(file.end(), {v(2), v(1), v(0)});
                if (s.channels == 4)
                    file.push_back(v(3));
            }
        }
    }
    return file;
}

// The heights of channel `c` (0 red .. 3 alpha) as a picture of `s` gives them: a grey
// picture's grey is its red, green and blue, and its alpha follows.
std::vector<std::uint16_t> heightsOf(const Stored& s, int c)
{
    const int index = s.channels <= 2 ? (c == 3 ? 1 : 0) : c;
    std::vector<std::uint16_t> h;
    for (std::size_t i = 0; i < s.samples.size(); i += static_cast<std::size_t>(s.channels))
        h.push_back(s.samples[i + static_cast<std::size_t>(index)]);
    return h;
}

// The normal map a file holds, as 8- or 16-bit R, G, B samples, read by our decoders.
std::vector<std::uint16_t> rgbOfFile(const std::string& path)
{
    const auto bytes = readBytes(path);
    const ImageFormat format = sniffFormat(bytes, bytes.size());
    if (format == ImageFormat::Bmp) {
        const TBitmap b = decodeBmp(bytes, path);
        std::vector<std::uint16_t> rgb;
        for (int y = 0; y < b.Height(); ++y)
            for (int x = 0; x < b.Width(); ++x)
                for (int shift : {16, 8, 0})
                    rgb.push_back(static_cast<std::uint16_t>((b.row(y)[x] >> shift) & 0xFF));
        return rgb;
    }
    const SampleImage image =
        format == ImageFormat::Png ? decodePng(bytes, path) : decodeTga(bytes, path);
    EXPECT_EQ(image.channels, 3) << path;
    return image.samples;
}

// The reference normal map of `heights` as R, G, B samples of the output depth.
std::vector<std::uint16_t> referenceRgb(const std::vector<std::uint16_t>& heights, int width,
                                        int height, int depth, const NormalMapOptions& options,
                                        int outputDepth)
{
    const HeightField field{heights.data(), width, height, depth};
    std::vector<std::uint16_t> rgb;
    if (outputDepth == 16) {
        rgb.resize(heights.size() * 3);
        normalMap16Reference(field, options, rgb.data());
        return rgb;
    }
    std::vector<std::uint32_t> words(heights.size());
    normalMap8Reference(field, options, words.data());
    for (const auto w : words)
        for (int shift : {16, 8, 0})
            rgb.push_back(static_cast<std::uint16_t>((w >> shift) & 0xFF));
    return rgb;
}

TEST(CliFormats, EveryInputKindAndOptionGivesTheReference)
{
    // Odd sizes, so that no row or column is a multiple of a vector width.
    const int w = 37, h = 23;
    const Stored grey16 = randomStored(w, h, 1, 16, 1);
    const Stored grey8 = randomStored(w, h, 1, 8, 2);
    const Stored greyAlpha8 = randomStored(w, h, 2, 8, 3);
    const Stored rgb16 = randomStored(w, h, 3, 16, 4);
    const Stored rgba8 = randomStored(w, h, 4, 8, 5);
    const Stored rgb8 = randomStored(w, h, 3, 8, 6);
    Stored bmp = randomStored(w, h, 3, 8, 7);
    TBitmap bitmap;
    bitmap.resizeUninitialized(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const auto at = static_cast<std::size_t>((y * w + x) * 3);
            bitmap.row(y)[x] = (std::uint32_t{bmp.samples[at]} << 16) |
                               (std::uint32_t{bmp.samples[at + 1]} << 8) | bmp.samples[at + 2];
        }

    const struct {
        const char* input;  // file name; its content is built below
        const Stored* stored;
        std::vector<std::string> options;
        const char* output;
        int channel;  // what the options choose: 0 red .. 3 alpha
        long double strength;
        bool directx;
        Edges edges;
        int outputDepth;
    } table[] = {
        {"grey16.png", &grey16, {}, "a.png", 0, 1, false, Edges::Wrap, 8},
        {"grey16.png", &grey16, {"--depth", "16"}, "b.png", 0, 1, false, Edges::Wrap, 16},
        {"grey16.png",
         &grey16,
         {"--depth", "16", "--directx", "--edges", "clamp"},
         "c.png",
         0,
         1,
         true,
         Edges::Clamp,
         16},
        {"grey16.png",
         &grey16,
         {"--strength", "0.1", "--channel", "blue"},
         "d.tga",
         0,
         0.1L,
         false,
         Edges::Wrap,
         8},
        {"grey8.png",
         &grey8,
         {"--channel", "green", "--strength", "3"},
         "e.bmp",
         1,
         3,
         false,
         Edges::Wrap,
         8},
        {"ga8.png", &greyAlpha8, {"--channel", "alpha"}, "f.png", 3, 1, false, Edges::Wrap, 8},
        {"rgb16.png",
         &rgb16,
         {"--channel", "blue", "--depth", "16", "--strength", "2.5"},
         "g.png",
         2,
         2.5L,
         false,
         Edges::Wrap,
         16},
        {"rgba8.png",
         &rgba8,
         {"--channel", "alpha", "--edges", "clamp"},
         "h.tga",
         3,
         1,
         false,
         Edges::Clamp,
         8},
        {"rgba8.png",
         &rgba8,
         {"--channel", "green", "--directx"},
         "i.png",
         1,
         1,
         true,
         Edges::Wrap,
         8},
        {"grey-top.tga", &grey8, {}, "j.png", 0, 1, false, Edges::Wrap, 8},
        {"rgb-bottom.tga", &rgb8, {"--channel", "green"}, "k.tga", 1, 1, false, Edges::Wrap, 8},
        {"rgba-rle.tga",
         &rgba8,
         {"--channel", "alpha", "--depth", "16"},
         "l.png",
         3,
         1,
         false,
         Edges::Wrap,
         16},
        {"map.bmp", &bmp, {}, "m.png", 0, 1, false, Edges::Wrap, 8},
        {"map.bmp",
         &bmp,
         {"--channel", "blue", "--directx", "--edges", "clamp"},
         "n.bmp",
         2,
         1,
         true,
         Edges::Clamp,
         8},
        {"map.bmp",
         &bmp,
         {"--depth", "16", "--strength", "0.75"},
         "o.png",
         0,
         0.75L,
         false,
         Edges::Wrap,
         16},
        // no extension: a BMP, as ever
        {"grey16.png", &grey16, {"--edges", "clamp"}, "no-extension", 0, 1, false, Edges::Clamp, 8},
        // content, not name: a PNG named .tga and a TGA named .bmp
        {"png-named.tga", &grey16, {}, "p.tga", 0, 1, false, Edges::Wrap, 8},
        {"tga-named.bmp", &rgb8, {"--channel", "blue"}, "q.bmp", 2, 1, false, Edges::Wrap, 8},
    };

    TempDir dir;
    writeBytes(dir.file("grey16.png"), pngOf(grey16));
    writeBytes(dir.file("png-named.tga"), pngOf(grey16));
    writeBytes(dir.file("grey8.png"), pngOf(grey8));
    writeBytes(dir.file("ga8.png"), pngOf(greyAlpha8));
    writeBytes(dir.file("rgb16.png"), pngOf(rgb16));
    writeBytes(dir.file("rgba8.png"), pngOf(rgba8));
    writeBytes(dir.file("grey-top.tga"), tgaOf(grey8, true, false));
    writeBytes(dir.file("rgb-bottom.tga"), tgaOf(rgb8, false, false));
    writeBytes(dir.file("tga-named.bmp"), tgaOf(rgb8, false, false));
    writeBytes(dir.file("rgba-rle.tga"), tgaOf(rgba8, true, true));
    writeBmp(bitmap, dir.file("map.bmp"));

    for (const auto& row : table) {
        SCOPED_TRACE(std::string(row.input) + " -> " + row.output + " " +
                     testing::PrintToString(row.options));
        std::vector<std::string> args = {"convert", dir.file(row.input), dir.file(row.output)};
        args.insert(args.end(), row.options.begin(), row.options.end());
        const Outcome run = runProgram(args);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "");
        const NormalMapOptions options{row.strength, row.directx, row.edges};
        const int depth = std::string_view(row.input).ends_with(".bmp") &&
                                  std::string_view(row.input) != "tga-named.bmp"
                              ? 8
                              : row.stored->depth;
        EXPECT_EQ(rgbOfFile(dir.file(row.output)),
                  referenceRgb(heightsOf(*row.stored, row.channel), w, h, depth, options,
                               row.outputDepth));
    }
}

// A .dds normal map is the DDS encoder's file for the heights and the options given, whatever
// the heightmap's format; its own options are checked as the others are.
TEST(CliFormats, DdsOutputIsTheEncodersFile)
{
    TempDir dir;
    const Stored s = randomStored(37, 21, 1, 16, 11);
    writeBytes(dir.file("h.png"), pngOf(s));
    const HeightField field{s.samples.data(), s.width, s.height, 16};
    const struct {
        std::vector<std::string> options;
        NormalMapOptions filter;
        DdsOptions dds;
    } table[] = {
        {{}, {}, {}},
        {{"--dds", "bc3n", "--no-mipmaps", "--edges", "clamp"},
         {1.0L, false, Edges::Clamp},
         {DdsEncoding::Bc3n, false, false, Edges::Clamp}},
        {{"--dds=bc1", "--dds-legacy", "--strength", "3", "--directx"},
         {3.0L, true, Edges::Wrap},
         {DdsEncoding::Bc1, true, true, Edges::Wrap}},
        {{"--dds", "rgba8", "--no-mipmaps", "--mipmaps"}, {}, {DdsEncoding::Rgba8, false, true}},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(testing::PrintToString(row.options));
        std::vector<std::string> args = {"convert", dir.file("h.png"), dir.file("n.dds")};
        args.insert(args.end(), row.options.begin(), row.options.end());
        const Outcome run = runProgram(args);
        ASSERT_EQ(run.status, 0) << run.err;
        std::vector<std::uint8_t> want;
        for (const auto& block : encodeNormalMapDds(field, row.filter, row.dds, 1))
            want.insert(want.end(), block.begin(), block.end());
        EXPECT_EQ(readBytes(dir.file("n.dds")), want);
    }
    const Outcome bad =
        runProgram({"convert", dir.file("h.png"), dir.file("n.dds"), "--dds", "bc7"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(linesOf(bad.err).at(0),
              R"(orvane: --dds: "bc7" is not one of bc5, bc3n, bc1, rgba8)");
    const Outcome deep =
        runProgram({"convert", dir.file("h.png"), dir.file("n.dds"), "--depth", "16"});
    EXPECT_EQ(deep.status, 2);
    EXPECT_TRUE(linesOf(deep.err).at(0).starts_with("orvane: --depth 16: .dds holds 8 bits"))
        << deep.err;
}

// --compression small gives the encoder's small file, on the overlapped PNG path and the other;
// the pixels are those of the default.
TEST(CliFormats, SmallCompressionIsTheEncodersSmallFile)
{
    TempDir dir;
    const Stored grey = randomStored(300, 200, 1, 16, 12);
    const Stored rgb = randomStored(300, 200, 3, 8, 13);
    writeBytes(dir.file("grey.png"), pngOf(grey));
    writeBytes(dir.file("rgb.png"), pngOf(rgb));
    const std::vector<std::uint16_t> green = heightsOf(rgb, 1);
    const struct {
        const char* name;
        HeightField field;
        std::vector<std::string> options;
    } table[] = {
        {"grey.png", {grey.samples.data(), 300, 200, 16}, {}},
        {"rgb.png", {green.data(), 300, 200, 8}, {"--channel", "green"}},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> args = {"convert", dir.file(row.name), dir.file("n.png"),
                                         "--compression", "small"};
        args.insert(args.end(), row.options.begin(), row.options.end());
        const Outcome run = runProgram(args);
        ASSERT_EQ(run.status, 0) << run.err;
        std::vector<std::uint8_t> want;
        for (const auto& block : encodeNormalMapPng(row.field, {}, 8, 1, PngCompression::Small))
            want.insert(want.end(), block.begin(), block.end());
        const auto got = readBytes(dir.file("n.png"));
        EXPECT_EQ(got, want);
        args[4] = "fast";
        ASSERT_EQ(runProgram(args).status, 0);
        EXPECT_NE(readBytes(dir.file("n.png")), got);
        EXPECT_EQ(decodePng(readBytes(dir.file("n.png")), "fast.png").samples,
                  decodePng(got, "small.png").samples);
    }
    const Outcome bad =
        runProgram({"convert", dir.file("grey.png"), dir.file("n.png"), "--compression", "best"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(linesOf(bad.err).at(0), R"(orvane: --compression: "best" is not one of fast, small)");
}

TEST(CliFormats, DefaultBmpPathGivesTodaysPixelsInEveryFormat)
{
    TempDir dir;
    writeHeightmap(dir.file("height.bmp"), 45, 29, 11);
    TPicture window;
    {
        TPicture source;
        source.LoadFromFile(dir.file("height.bmp"));
        makeNormalMap(source, window);
    }
    std::vector<std::uint16_t> today;
    const TBitmap& b = *window.bitmapIfAny();
    for (int y = 0; y < b.Height(); ++y)
        for (int x = 0; x < b.Width(); ++x)
            for (int shift : {16, 8, 0})
                today.push_back(static_cast<std::uint16_t>((b.row(y)[x] >> shift) & 0xFF));
    for (const char* output : {"out.bmp", "out.png", "out.tga", "OUT.PNG"}) {
        SCOPED_TRACE(output);
        // Options that name the defaults change nothing either.
        for (const auto& extra : {std::vector<std::string>{},
                                  std::vector<std::string>{
                                      "--channel", "red", "--strength", "1.0", "--edges", "wrap",
                                      "--depth", "8", "--kernel", "sobel", "--normal-z", "full"}}) {
            std::vector<std::string> args = {"convert", dir.file("height.bmp"), dir.file(output)};
            args.insert(args.end(), extra.begin(), extra.end());
            ASSERT_EQ(runProgram(args).status, 0);
            EXPECT_EQ(rgbOfFile(dir.file(output)), today);
        }
    }
    runProgram({"convert", dir.file("height.bmp"), dir.file("out.bmp")});
    EXPECT_EQ(readBytes(dir.file("out.bmp")), normalMapFileOf(dir.file("height.bmp")));
}

// The kernels and switches reach every output format: a BMP heightmap to BMP (not the window's
// way, which knows no option), a 16-bit PNG to PNG of 8 and 16 bits (decoded and encoded at
// once) and to TGA, each the reference map for the options; and to DDS, the encoder's file.
TEST(CliFormats, KernelsAndSwitchesReachEveryFormat)
{
    TempDir dir;
    const int w = 37;
    const int h = 23;
    writeHeightmap(dir.file("height.bmp"), w, h, 5);
    TPicture source;
    source.LoadFromFile(dir.file("height.bmp"));
    std::vector<std::uint16_t> bmpHeights;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            bmpHeights.push_back(
                static_cast<std::uint16_t>((source.bitmapIfAny()->row(y)[x] >> 16) & 0xFF));
    const Stored grey16 = randomStored(w, h, 1, 16, 21);
    writeBytes(dir.file("grey16.png"), pngOf(grey16));

    NormalMapOptions sobel5 = {1.0L, false, Edges::Clamp, Kernel::Sobel5, true, true};
    NormalMapOptions scharr = {2.0L, true, Edges::Wrap, Kernel::Scharr};
    scharr.normalZ = NormalZ::Unsigned;
    NormalMapOptions central = {1.0L, false, Edges::Wrap, Kernel::Central};
    central.twoChannel = true;
    central.flipX = true;
    NormalMapOptions prewitt = {0.5L, false, Edges::Wrap, Kernel::Prewitt, true};
    const struct {
        const char* input;
        std::vector<std::string> options;
        NormalMapOptions filter;
        const char* output;
        int outputDepth;
    } table[] = {
        {"height.bmp",
         {"--kernel", "sobel5", "--edges", "clamp", "--invert", "--flip-x"},
         sobel5,
         "a.bmp",
         8},
        {"height.bmp", {"--invert"}, {1.0L, false, Edges::Wrap, Kernel::Sobel, true}, "b.bmp", 8},
        {"height.bmp", {"--two-channel", "--kernel=central", "--flip-x"}, central, "c.tga", 8},
        {"grey16.png",
         {"--kernel", "scharr", "--normal-z", "unsigned", "--strength", "2", "--directx"},
         scharr,
         "d.png",
         8},
        {"grey16.png",
         {"--kernel", "sobel5", "--edges", "clamp", "--invert", "--flip-x", "--depth", "16"},
         sobel5,
         "e.png",
         16},
        {"grey16.png",
         {"--kernel", "scharr", "--normal-z=unsigned", "--directx", "--strength", "2", "--depth",
          "16"},
         scharr,
         "f.png",
         16},
        {"grey16.png",
         {"--flip-x", "--two-channel", "--kernel", "central", "--depth", "16"},
         central,
         "g.png",
         16},
        {"grey16.png",
         {"--kernel", "prewitt", "--invert", "--strength", "0.5"},
         prewitt,
         "h.tga",
         8},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(std::string(row.input) + " -> " + row.output + " " +
                     testing::PrintToString(row.options));
        std::vector<std::string> args = {"convert", dir.file(row.input), dir.file(row.output)};
        args.insert(args.end(), row.options.begin(), row.options.end());
        const Outcome run = runProgram(args);
        ASSERT_EQ(run.status, 0) << run.err;
        const bool bmp = std::string_view(row.input).ends_with(".bmp");
        EXPECT_EQ(rgbOfFile(dir.file(row.output)),
                  referenceRgb(bmp ? bmpHeights : heightsOf(grey16, 0), w, h, bmp ? 8 : 16,
                               row.filter, row.outputDepth));
    }
    // DDS takes the kernels and the two switches that change the vectors.
    const HeightField field{grey16.samples.data(), w, h, 16};
    for (const auto& [options, filter] :
         {std::pair{std::vector<std::string>{"--kernel", "sobel5", "--edges", "clamp", "--invert",
                                             "--flip-x"},
                    sobel5},
          std::pair{
              std::vector<std::string>{"--kernel", "prewitt", "--invert", "--strength", "0.5"},
              prewitt}}) {
        std::vector<std::string> args = {"convert", dir.file("grey16.png"), dir.file("n.dds")};
        args.insert(args.end(), options.begin(), options.end());
        const Outcome run = runProgram(args);
        ASSERT_EQ(run.status, 0) << run.err;
        DdsOptions dds;
        dds.edges = filter.edges;
        std::vector<std::uint8_t> want;
        for (const auto& block : encodeNormalMapDds(field, filter, dds, 1))
            want.insert(want.end(), block.begin(), block.end());
        EXPECT_EQ(readBytes(dir.file("n.dds")), want);
    }
}

TEST(CliFormats, AlphaFromAFileWithoutAlphaFailsForThatFile)
{
    TempDir dir;
    writeBytes(dir.file("grey.png"), pngOf(randomStored(5, 4, 1, 16, 1)));
    writeBytes(dir.file("rgb.png"), pngOf(randomStored(5, 4, 3, 8, 1)));
    writeBytes(dir.file("rgb.tga"), tgaOf(randomStored(5, 4, 3, 8, 1), false, false));
    writeHeightmap(dir.file("map.bmp"), 5, 4, 1);
    for (const char* input : {"grey.png", "rgb.png", "rgb.tga", "map.bmp"}) {
        SCOPED_TRACE(input);
        const Outcome run =
            runProgram({"convert", dir.file(input), dir.file("out.png"), "--channel", "alpha"});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "orvane: " + q(dir.file(input)) +
                               ": has no alpha channel to take heights from\n");
        EXPECT_FALSE(fs::exists(dir.file("out.png")));
    }
    // A damaged PNG says what is wrong with it, even when alpha is asked.
    writeBytes(dir.file("cut.png"), {0x89, 'P', 'N', 'G'});
    const Outcome run =
        runProgram({"convert", dir.file("cut.png"), dir.file("out.png"), "--channel", "alpha"});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(q(dir.file("cut.png"))), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("alpha"), std::string::npos) << run.err;
}

TEST(CliFormats, UsageErrorsListWhatIsPossible)
{
    TempDir dir;
    writeBytes(dir.file("h.png"), pngOf(randomStored(4, 4, 1, 8, 1)));
    const std::string h = dir.file("h.png");
    const struct {
        std::vector<std::string> args;
        std::string line;  // the first line of standard error
    } table[] = {
        {{"convert", h, dir.file("n.jpg")},
         q(dir.file("n.jpg")) + ": the normal map's name must end in .bmp, .png (8 or 16 bits), "
                                ".tga, .dds, .tif (8 or 16 bits) or .exr"},
        {{"convert", h, dir.file("n.tga"), "--depth", "16"},
         "--depth 16: .tga holds 8 bits a channel; only .png and .tif hold 16 (possible: .png and "
         ".tif with "
         "--depth 8 or 16, .bmp, .tga and .dds with --depth 8)"},
        {{"convert", h, dir.file("n.bmp"), "--depth", "16"},
         "--depth 16: .bmp holds 8 bits a channel; only .png and .tif hold 16 (possible: .png and "
         ".tif with "
         "--depth 8 or 16, .bmp, .tga and .dds with --depth 8)"},
        {{"convert", h, "-o", dir.file("out"), "--format", "tga", "--depth", "16"},
         "--depth 16: .tga holds 8 bits a channel; only .png and .tif hold 16 (possible: .png and "
         ".tif with "
         "--depth 8 or 16, .bmp, .tga and .dds with --depth 8)"},
        {{"batch", dir.path(), "--format", "jpg"},
         "--format: \"jpg\" is not one of bmp, png, tga, dds, tif, exr"},
        {{"convert", h, dir.file("n.png"), "--channel", ""},
         "--channel: \"\" is not one of red, green, blue, alpha"},
        {{"batch", dir.path(), "--edges", "mirror"},
         "--edges: \"mirror\" is not one of wrap, clamp"},
        {{"convert", h, dir.file("n.png"), "--suffix", "_n"},
         "--suffix needs --output-dir (convert HEIGHTMAP... --output-dir FOLDER)"},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(testing::PrintToString(row.args));
        const Outcome run = runProgram(row.args);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(linesOf(run.err).at(0), "orvane: " + row.line);
        EXPECT_EQ(dir.names(), std::set<std::string>{"h.png"});
    }
    // Any other --channel is an EXR channel's name: a PNG has none, and fails as a file does.
    const Outcome luma = runProgram({"convert", h, dir.file("n.png"), "--channel", "luma"});
    EXPECT_EQ(luma.status, 1);
    EXPECT_NE(luma.err.find(q(h)), std::string::npos) << luma.err;
    EXPECT_NE(luma.err.find("--channel \"luma\" names an EXR channel"), std::string::npos)
        << luma.err;
    EXPECT_EQ(dir.names(), std::set<std::string>{"h.png"});
    const std::string notAStrength = " is not a decimal number above 0 (such as 2, 0.5 or 1e-3)";
    const std::pair<const char*, std::string> strengths[] = {
        {"0", notAStrength},
        {"-2", notAStrength},
        {"inf", notAStrength},
        {"nan", notAStrength},
        {"1e99999", " is too large (at most about 1.19e4932)"},
        {"1e-99999", " is too small to tell from 0 (at least about 3.6e-4951)"},
        {"0x10", notAStrength},
        {" 1", notAStrength},
        {"1x", notAStrength},
        {"", notAStrength}};
    for (const auto& [strength, why] : strengths) {
        SCOPED_TRACE(strength);
        const Outcome run = runProgram({"convert", h, dir.file("n.png"), "--strength", strength});
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(linesOf(run.err).at(0), "orvane: --strength: " + q(strength) + why);
        EXPECT_EQ(dir.names(), std::set<std::string>{"h.png"});
    }
}

TEST(CliManyFiles, NamesFormatsAndFailuresInInputOrder)
{
    TempDir dir;
    fs::create_directory(dir.file("in"));
    const Stored grey16 = randomStored(31, 17, 1, 16, 1);
    const Stored rgb8 = randomStored(19, 23, 3, 8, 2);
    writeBytes(dir.file("in/rock.png"), pngOf(grey16));
    writeBytes(dir.file("in/sand.tga"), tgaOf(rgb8, false, false));
    writeHeightmap(dir.file("in/moss.bmp"), 21, 13, 3);
    writeBytes(dir.file("in/broken.png"), {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'});
    writeBytes(dir.file("in/grass.dat"), pngOf(rgb8));  // a PNG by content

    const std::vector<std::string> inputs = {dir.file("in/rock.png"), dir.file("in/missing.png"),
                                             dir.file("in/sand.tga"), dir.file("in/broken.png"),
                                             dir.file("in/moss.bmp"), dir.file("in/grass.dat")};
    for (const auto& jobs : {"1", "3"}) {
        SCOPED_TRACE(jobs);
        const std::string out = dir.file(std::string("out") + jobs + "/deeper");
        std::vector<std::string> args = {"convert"};
        args.insert(args.end(), inputs.begin(), inputs.end());
        args.insert(args.end(), {"-o", out, "--suffix", "_n", "--jobs", jobs});
        const Outcome run = runProgram(args);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        const auto lines = linesOf(run.err);
        ASSERT_EQ(lines.size(), 2u) << run.err;
        EXPECT_EQ(lines[0], "orvane: Cannot open file " + q(dir.file("in/missing.png")) +
                                ". No such file or directory");
        EXPECT_TRUE(
            lines[1].starts_with("orvane: Cannot read image " + q(dir.file("in/broken.png"))))
            << lines[1];
        // Each input's own format, PNG for a name that is none.
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(out))
            names.insert(entry.path().filename().string());
        EXPECT_EQ(names,
                  (std::set<std::string>{"rock_n.png", "sand_n.tga", "moss_n.bmp", "grass_n.png"}));
        EXPECT_EQ(rgbOfFile(out + "/rock_n.png"),
                  referenceRgb(heightsOf(grey16, 0), 31, 17, 16, {}, 8));
        EXPECT_EQ(rgbOfFile(out + "/sand_n.tga"),
                  referenceRgb(heightsOf(rgb8, 0), 19, 23, 8, {}, 8));
        EXPECT_EQ(rgbOfFile(out + "/grass_n.png"),
                  referenceRgb(heightsOf(rgb8, 0), 19, 23, 8, {}, 8));
        EXPECT_EQ(readBytes(out + "/moss_n.bmp"), normalMapFileOf(dir.file("in/moss.bmp")));
    }

    // --format chooses one format for all, and the options apply to every file.
    const Outcome run =
        runProgram({"convert", dir.file("in/rock.png"), dir.file("in/sand.tga"), "--output-dir",
                    dir.file("tga"), "--format", "tga", "--directx", "--channel", "green"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(rgbOfFile(dir.file("tga/rock.tga")),
              referenceRgb(heightsOf(grey16, 1), 31, 17, 16, {1, true, Edges::Wrap}, 8));
    EXPECT_EQ(rgbOfFile(dir.file("tga/sand.tga")),
              referenceRgb(heightsOf(rgb8, 1), 19, 23, 8, {1, true, Edges::Wrap}, 8));
}

TEST(CliManyFiles, OverwritingAnInputOrSharingAnOutputIsRefusedBeforeAnyWrite)
{
    TempDir dir;
    writeBytes(dir.file("a.png"), pngOf(randomStored(6, 5, 1, 8, 1)));
    writeBytes(dir.file("a.tga"), tgaOf(randomStored(6, 5, 1, 8, 2), true, false));
    writeBytes(dir.file("b.png"), pngOf(randomStored(6, 5, 1, 8, 3)));
    fs::create_directory(dir.file("out"));
    // out/b.png is another name of the input b.png
    ASSERT_EQ(::link(dir.file("b.png").c_str(), dir.file("out/b.png").c_str()), 0);
    fs::create_directory_symlink(dir.path(), dir.file("here"));
    const auto before = readBytes(dir.file("b.png"));

    const struct {
        std::vector<std::string> args;
        std::vector<std::string> lines;
    } table[] = {
        // the input itself, by the same folder written another way
        {{dir.file("a.png"), "-o", dir.path() + "/./"},
         {"refused: the output " + q(dir.path() + "/./a.png") + " would replace the input " +
          q(dir.file("a.png")) + "; nothing was written"}},
        // through a symbolic link to the folder
        {{dir.file("a.png"), dir.file("a.tga"), "-o", dir.file("here"), "--suffix", ""},
         {"refused: the output " + q(dir.file("here") + "/a.png") + " would replace the input " +
              q(dir.file("a.png")) + "; nothing was written",
          "refused: the output " + q(dir.file("here") + "/a.tga") + " would replace the input " +
              q(dir.file("a.tga")) + "; nothing was written"}},
        // a hard link to an input
        {{dir.file("a.png"), dir.file("b.png"), "-o", dir.file("out")},
         {"refused: the output " + q(dir.file("out") + "/b.png") + " would replace the input " +
          q(dir.file("b.png")) + "; nothing was written"}},
        // two inputs, one output
        {{dir.file("a.png"), dir.file("a.tga"), "-o", dir.file("new"), "--format", "png"},
         {"refused: " + q(dir.file("a.png")) + " and " + q(dir.file("a.tga")) +
          " would both be written to " + q(dir.file("new") + "/a.png") + "; nothing was written"}},
        {{dir.file("a.png"),
          dir.path() + "/../" + fs::path(dir.path()).filename().string() + "/a.png", "-o",
          dir.file("new")},
         {"refused: " + q(dir.file("a.png")) + " and " +
          q(dir.path() + "/../" + fs::path(dir.path()).filename().string() + "/a.png") +
          " would both be written to " + q(dir.file("new") + "/a.png") + "; nothing was written"}},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(testing::PrintToString(row.args));
        std::vector<std::string> args = {"convert"};
        args.insert(args.end(), row.args.begin(), row.args.end());
        const Outcome run = runProgram(args);
        EXPECT_EQ(run.status, 2);
        std::vector<std::string> expected;
        for (const auto& line : row.lines)
            expected.push_back("orvane: " + line);
        EXPECT_EQ(linesOf(run.err), expected);
        EXPECT_EQ(dir.names(), (std::set<std::string>{"a.png", "a.tga", "b.png", "out", "here"}));
        EXPECT_EQ(readBytes(dir.file("b.png")), before);
    }
    // Every output distinct and apart from the inputs: converted.
    const Outcome run = runProgram(
        {"convert", dir.file("a.png"), dir.file("a.tga"), "-o", dir.path(), "--suffix", "_n"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(fs::exists(dir.file("a_n.png")));
    EXPECT_TRUE(fs::exists(dir.file("a_n.tga")));
}

TEST(CliBatch, OtherExtensionsAndOptions)
{
    TempDir dir;
    const Stored one = randomStored(17, 9, 1, 16, 1);
    const Stored three = randomStored(11, 13, 4, 8, 3);
    writeBytes(dir.file("h1.png"), pngOf(one));
    writeBytes(dir.file("h3.png"), tgaOf(three, false, true));  // a TGA by content
    writeHeightmap(dir.file("h1.bmp"), 9, 9, 1);
    writeHeightmap(dir.file("h2.bmp"), 9, 9, 2);

    const Outcome run =
        runProgram({"batch", dir.path(), "--prefix", "h", "--last", "3", "--input-ext", "png",
                    "--format", "tga", "--edges", "clamp", "--channel", "alpha"});
    EXPECT_EQ(run.status, 1);
    const auto lines = linesOf(run.err);
    ASSERT_EQ(lines.size(), 2u) << run.err;
    EXPECT_EQ(lines[0],
              "orvane: " + q(dir.file("h1.png")) + ": has no alpha channel to take heights from");
    EXPECT_EQ(lines[1], "orvane: missing: " + q(dir.file("h2.png")));
    EXPECT_EQ(rgbOfFile(dir.file("normalmap3.tga")),
              referenceRgb(heightsOf(three, 3), 11, 13, 8, {1, false, Edges::Clamp}, 8));

    // 16-bit PNG out; nothing else is read or written.
    const Outcome deep = runProgram({"batch", dir.path(), "--prefix", "h", "--last", "1",
                                     "--input-ext", ".png", "--format", "png", "--depth", "16"});
    EXPECT_EQ(deep.status, 0) << deep.err;
    EXPECT_EQ(rgbOfFile(dir.file("normalmap1.png")),
              referenceRgb(heightsOf(one, 0), 17, 9, 16, {}, 16));

    // Without them, the series is <prefix><n>.bmp to normalmap<n>.bmp as ever.
    const Outcome plain = runProgram({"batch", dir.path(), "--prefix", "h", "--last", "2"});
    EXPECT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(readBytes(dir.file("normalmap1.bmp")), normalMapFileOf(dir.file("h1.bmp")));
    EXPECT_EQ(readBytes(dir.file("normalmap2.bmp")), normalMapFileOf(dir.file("h2.bmp")));
    EXPECT_EQ(dir.names(),
              (std::set<std::string>{"h1.png", "h3.png", "h1.bmp", "h2.bmp", "normalmap3.tga",
                                     "normalmap1.png", "normalmap1.bmp", "normalmap2.bmp"}));
}

}  // namespace
// The program with `in` as its standard input (-1: this process's) and `out` as its standard
// output; its exit status, and what it wrote on standard error.
Outcome runWithStreams(const std::vector<std::string>& args, int in, int out)
{
    std::vector<std::string> argv = {ORVANE_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> argp;
    for (auto& a : argv)
        argp.push_back(a.data());
    argp.push_back(nullptr);
    std::vector<char*> env = environmentWithoutDisplay();
    std::FILE* err = std::tmpfile();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (in >= 0)
        posix_spawn_file_actions_adddup2(&actions, in, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fileno(err), STDERR_FILENO);
    pid_t pid = -1;
    const int failed = posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(failed, 0) << "cannot start " << argp[0];
    Outcome run;
    run.status = waitFor(failed == 0 ? pid : -1);
    run.err = contents(err);
    std::fclose(err);
    return run;
}

// Everything readable from `fd` until its writers are gone.
std::vector<std::uint8_t> drain(int fd)
{
    std::vector<std::uint8_t> bytes;
    std::uint8_t buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
        bytes.insert(bytes.end(), buffer, buffer + n);
    return bytes;
}

// `convert IN OUT` where OUT is IN under any name: refused before anything is read or written,
// in the words of the many-file form. The input here is damaged, so a read would say so instead.
TEST(CliConvert, AnOutputThatIsTheInputIsRefusedBeforeAnythingIsRead)
{
    TempDir dir;
    const std::vector<std::uint8_t> damaged = {'B', 'M', 1, 2, 3};
    writeBytes(dir.file("in.bmp"), damaged);
    fs::create_symlink("in.bmp", dir.file("link.bmp"));
    ASSERT_EQ(::link(dir.file("in.bmp").c_str(), dir.file("hard.bmp").c_str()), 0);
    const std::string in = dir.file("in.bmp");
    const std::string outputs[] = {
        in,
        dir.path() + "/./in.bmp",
        dir.path() + "/../" + fs::path(dir.path()).filename().string() + "/in.bmp",
        dir.file("link.bmp"),
        dir.file("hard.bmp"),
        // standard output, opened on the input for appending (">> in.bmp")
        "/dev/stdout",
        "-",
    };
    for (const auto& output : outputs) {
        SCOPED_TRACE(output);
        const int out = ::open(in.c_str(), O_WRONLY | O_APPEND);
        ASSERT_GE(out, 0);
        const Outcome run = runWithStreams({"convert", in, output}, -1, out);
        ::close(out);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.err, "orvane: refused: the output " + q(output) +
                               " would replace the input " + q(in) + "; nothing was written\n");
        EXPECT_EQ(readBytes(in), damaged);
        EXPECT_EQ(dir.names(), (std::set<std::string>{"in.bmp", "link.bmp", "hard.bmp"}));
    }
}

// "-" and the names of standard output write into it as it is open: after what a file opened
// for appending holds, into a pipe, into a socket. "-" as the input reads standard input whole
// and goes by its content. The bytes are those of the same conversion between files.
TEST(CliConvert, StandardInputAndOutputAndTheNamesOfDescriptors)
{
    TempDir dir;
    writeBytes(dir.file("h.png"), pngOf(randomStored(9, 7, 1, 8, 4)));
    writeBytes(dir.file("h.tga"), tgaOf(randomStored(9, 7, 3, 8, 5), true, false));
    writeHeightmap(dir.file("h.bmp"), 9, 7, 6);
    for (const char* input : {"h.png", "h.tga", "h.bmp"}) {
        SCOPED_TRACE(input);
        const std::string reference = dir.file("reference.bmp");
        ASSERT_EQ(runProgram({"convert", dir.file(input), reference}).status, 0);
        const std::vector<std::uint8_t> expected = readBytes(reference);
        ASSERT_FALSE(expected.empty());

        for (const std::string output : {"-", "/dev/stdout", "/dev/fd/1", "/proc/self/fd/1"}) {
            SCOPED_TRACE(output);
            // ">> app.bin"
            const std::string appended = dir.file("app.bin");
            writeBytes(appended, {'o', 'l', 'd'});
            const int out = ::open(appended.c_str(), O_WRONLY | O_APPEND);
            ASSERT_GE(out, 0);
            Outcome run = runWithStreams({"convert", dir.file(input), output}, -1, out);
            ::close(out);
            EXPECT_EQ(run.status, 0) << run.err;
            std::vector<std::uint8_t> want = {'o', 'l', 'd'};
            want.insert(want.end(), expected.begin(), expected.end());
            EXPECT_EQ(readBytes(appended), want);

            // "| wc -c", and a socket as a server's standard output
            int pipeEnds[2];
            ASSERT_EQ(::pipe(pipeEnds), 0);
            int socketEnds[2];
            ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, socketEnds), 0);
            for (const auto& [writeEnd, readEnd] :
                 {std::pair{pipeEnds[1], pipeEnds[0]}, std::pair{socketEnds[0], socketEnds[1]}}) {
                run = runWithStreams({"convert", dir.file(input), output}, -1, writeEnd);
                ::close(writeEnd);
                EXPECT_EQ(run.status, 0) << run.err;
                EXPECT_EQ(drain(readEnd), expected);
                ::close(readEnd);
            }
        }

        // "< input": recognised by its content, as it has no name to go by
        const int in = ::open(dir.file(input).c_str(), O_RDONLY);
        ASSERT_GE(in, 0);
        const int out = ::open("/dev/null", O_WRONLY);
        const Outcome run = runWithStreams({"convert", "-", dir.file("from-stdin.bmp")}, in, out);
        ::close(in);
        ::close(out);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(readBytes(dir.file("from-stdin.bmp")), expected);
    }

    // Standard input that is no picture; "-" among many heightmaps.
    const int in = ::open(dir.file("reference.bmp").c_str(), O_RDONLY);
    const int empty = ::open("/dev/null", O_RDONLY);
    const int out = ::open("/dev/null", O_WRONLY);
    Outcome run = runWithStreams({"convert", "-", dir.file("x.bmp")}, empty, out);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "orvane: Cannot read image \"-\": not a BMP, PNG or TGA image\n");
    run = runWithStreams({"convert", dir.file("h.png"), "-", "-o", dir.file("many")}, in, out);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(linesOf(run.err).front(),
              "orvane: \"-\" (standard input) is a HEIGHTMAP of convert HEIGHTMAP NORMALMAP "
              "only, not of --output-dir");
    for (const int fd : {in, empty, out})
        ::close(fd);
    EXPECT_FALSE(fs::exists(dir.file("x.bmp")));
    EXPECT_FALSE(fs::exists(dir.file("many")));
}

// A normal map is binary: standard output on a terminal is refused before anything is read.
TEST(CliConvert, ATerminalAsTheOutputIsRefused)
{
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0)
        GTEST_SKIP() << "no pseudo-terminal: " << std::strerror(errno);
    const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(terminal, 0);
    TempDir dir;
    writeHeightmap(dir.file("h.bmp"), 4, 4, 1);
    for (const std::string output : {"-", "/dev/stdout", "/dev/fd/1"}) {
        const Outcome run = runWithStreams({"convert", dir.file("h.bmp"), output}, -1, terminal);
        EXPECT_EQ(run.status, 2) << output;
        EXPECT_EQ(run.err, "orvane: refused: the output " + q(output) +
                               " is a terminal, and a BMP normal map is binary: send it to a "
                               "file or a pipe; nothing was written\n");
    }
    EXPECT_EQ(dir.names(), std::set<std::string>{"h.bmp"});
    ::close(terminal);
    ::close(master);
}

}  // namespace orvane
