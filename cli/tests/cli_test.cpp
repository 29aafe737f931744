// The command line, run as the real program in a child process.
#include "bmp.h"
#include "picture.h"

#include "random_bitmap.h"
#include "scratch_files.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace orvane {
namespace {

namespace fs = std::filesystem;

using test_support::readBytes;
using test_support::TempDir;
using test_support::writeBytes;

// A heightmap of random colours, so that every channel and every neighbour matters.
void writeHeightmap(const std::string& path, int w, int h, unsigned seed)
{
    writeBmp(test_support::randomBitmap(w, h, seed), path);
}

// What the window writes for `heightmap`: load, convert, save, in this process.
std::vector<std::uint8_t> windowResult(const std::string& heightmap)
{
    TempDir scratch;
    TPicture source;
    source.LoadFromFile(heightmap);
    TPicture target;
    makeNormalMap(source, target);
    target.SaveToFile(scratch.file("window.bmp"));
    return readBytes(scratch.file("window.bmp"));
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
// goes to `out`. Returns the child's id.
pid_t spawnProgram(const std::vector<std::string>& args, int out, int err)
{
    std::vector<std::string> argv = {ORVANE_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> argp;
    for (auto& a : argv)
        argp.push_back(a.data());
    argp.push_back(nullptr);
    std::vector<char*> env = environmentWithoutDisplay();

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

int waitFor(pid_t pid)
{
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid)
        return -1;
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

Outcome runProgram(const std::vector<std::string>& args)
{
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    Outcome run;
    run.status = waitFor(spawnProgram(args, fileno(out), fileno(err)));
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
    EXPECT_EQ(readBytes(dir.file("normal.bmp")), windowResult(dir.file("height.bmp")));
}

TEST(CliConvert, FailureIsOneLineNamingTheFile)
{
    TempDir dir;
    writeHeightmap(dir.file("good.bmp"), 8, 8, 2);
    writeBytes(dir.file("empty.bmp"), {});
    // An icon loads, but holds no bitmap to take heights from.
    std::vector<std::uint8_t> icon(6 + 16, 0);
    icon[2] = 1;  // type: icon
    icon[4] = 1;  // one image
    icon[6] = icon[7] = 16;
    writeBytes(dir.file("icon.ico"), icon);
    // A plain Windows metafile header gives no size, and a metafile has no pixels anyway.
    std::vector<std::uint8_t> metafile(18, 0);
    metafile[0] = 1;  // in memory
    metafile[2] = 9;  // header size in words
    writeBytes(dir.file("plain.wmf"), metafile);

    const struct {
        const char* input;
        const char* output;
        const char* named;  // the file the message must name
    } table[] = {
        {"absent.bmp", "out.bmp", "absent.bmp"},
        {"empty.bmp", "out.bmp", "empty.bmp"},
        {"icon.ico", "out.bmp", "icon.ico"},
        {"plain.wmf", "out.bmp", "plain.wmf"},
        {"good.bmp", "no-such-folder/out.bmp", "no-such-folder/out.bmp"},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.input);
        const Outcome run = runProgram({"convert", dir.file(row.input), dir.file(row.output)});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        const auto lines = linesOf(run.err);
        ASSERT_EQ(lines.size(), 1u) << run.err;
        EXPECT_TRUE(lines[0].starts_with("orvane: ")) << lines[0];
        EXPECT_NE(lines[0].find(dir.file(row.named)), std::string::npos) << lines[0];
        EXPECT_FALSE(fs::exists(dir.file(row.output)));
    }
}

// A series with every kind of trouble, run with different numbers of jobs: the same files and
// the same report lines, in the order of the numbers, must come out of each.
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
    EXPECT_EQ(lines[1], "orvane: missing: " + dir.file("test_2.bmp"));
    EXPECT_EQ(lines[4], "orvane: missing: " + dir.file("test_6.bmp"));

    EXPECT_EQ(readBytes(dir.file("normalmap5.bmp")), windowResult(dir.file("test_5.bmp")));
    EXPECT_EQ(readBytes(dir.file("normalmap7.bmp")), windowResult(dir.file("test_7.bmp")));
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
        {{"--first", "3", "--last", "2"}, "test_", {}},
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
            EXPECT_EQ(readBytes(dir.file(output)), windowResult(dir.file(numbered(row.prefix, n))))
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
        {{"--version"}, 0, "orvane 1.10\n", ""},
        {{"--help"}, 0, "orvane batch FOLDER [--prefix TEXT]", ""},
        {{"batch", "DIR", "--help"}, 0, "orvane convert HEIGHTMAP", ""},
        {{"frobnicate", "DIR"}, 2, "", "orvane: unknown command 'frobnicate'"},
        {{"--frobnicate"}, 2, "", "orvane: unknown option '--frobnicate'"},
        {{"batch", "DIR", "--colour", "red"}, 2, "", "orvane: unknown option '--colour'"},
        {{"batch"}, 2, "", "FOLDER"},
        {{"batch", "DIR", "DIR"}, 2, "", "unexpected argument"},
        {{"batch", "DIR", "--last"}, 2, "", "'--last' needs a value"},
        {{"batch", "DIR", "--first", "7 "},
         2,
         "",
         "orvane: --first: '7 ' is not a valid integer value"},
        {{"batch", "DIR", "--last", "1e3"}, 2, "", "'1e3' is not a valid integer value"},
        {{"batch", "DIR", "--jobs", "0"}, 2, "", "--jobs"},
        {{"batch", "DIR", "--jobs", "-2"}, 2, "", "--jobs"},
        {{"convert", "DIR"}, 2, "", "HEIGHTMAP"},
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
        }
        EXPECT_FALSE(fs::exists(dir.file("normalmap1.bmp")));
    }
}

}  // namespace
}  // namespace orvane
