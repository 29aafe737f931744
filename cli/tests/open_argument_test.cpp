// Which arguments name a heightmap for the window rather than a command line.
#include "cli.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace orvane {
namespace {

std::optional<std::string> fileFor(std::vector<std::string> args)
{
    std::vector<char*> argv;
    std::string program = "orvane";
    argv.push_back(program.data());
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    return fileToOpen(static_cast<int>(args.size()) + 1, argv.data());
}

TEST(FileToOpen, LoneFileOrAfterDoubleDash)
{
    const struct {
        std::vector<std::string> args;
        std::optional<std::string> file;
    } table[] = {
        {{"hills.bmp"}, "hills.bmp"},
        {{"/tmp/a b/é.bmp"}, "/tmp/a b/é.bmp"},
        {{"./convert"}, "./convert"},
        {{"--", "convert"}, "convert"},
        {{"--", "--help"}, "--help"},
        {{"--", "-"}, "-"},
        {{"Convert"}, "Convert"},  // commands are lower case
        // Commands and options keep their meaning, even alone.
        {{"convert"}, std::nullopt},
        {{"batch"}, std::nullopt},
        {{"--help"}, std::nullopt},
        {{"-h"}, std::nullopt},
        {{"--version"}, std::nullopt},
        {{"-x"}, std::nullopt},
        {{"-"}, std::nullopt},
        {{"--"}, std::nullopt},
        {{""}, std::nullopt},
        {{"--", ""}, std::nullopt},
        // More than one name is a command line, to be run or rejected there.
        {{"a.bmp", "b.bmp"}, std::nullopt},
        {{"--", "a.bmp", "b.bmp"}, std::nullopt},
        {{"a.bmp", "--"}, std::nullopt},
        {{"convert", "a.bmp"}, std::nullopt},
    };
    for (const auto& row : table) {
        std::string shown;
        for (const auto& a : row.args)
            shown += "[" + a + "] ";
        EXPECT_EQ(fileFor(row.args), row.file) << shown;
    }
}

// Every command the program's usage names stays a command when given alone.
TEST(FileToOpen, EveryCommandOfTheUsageIsACommand)
{
    std::FILE* help = ::popen("'" ORVANE_EXE "' --help", "r");
    ASSERT_NE(help, nullptr);
    std::string text;
    for (int c; (c = std::fgetc(help)) != EOF;)
        text.push_back(static_cast<char>(c));
    ASSERT_EQ(::pclose(help), 0);

    std::set<std::string> commands;
    const std::regex usage(R"((?:^|\n)\s*(?:Usage:)?\s*orvane ([a-z][a-z-]*))");
    for (std::sregex_iterator it(text.begin(), text.end(), usage), end; it != end; ++it)
        commands.insert((*it)[1]);
    ASSERT_FALSE(commands.empty()) << text;
    for (const std::string& command : commands)
        EXPECT_EQ(fileFor({command}), std::nullopt) << command;
}

}  // namespace
}  // namespace orvane
