/*
 * Pins down how text becomes a 32-bit integer, how the numbered file names of a series are put
 * together, how progress is rounded, and what counts as an existing file. The first two tests are
 * pure calculations checked against fixed results. The last one builds a small folder with a file,
 * a directory and two links, and removes it at the end.
 */
#include "series.h"
#include "errors.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <random>

namespace orvane {
namespace {

// Accepted text is leading spaces, one optional sign, an optional hex prefix ($, x or 0x) and
// digits up to the very end. Decimal values must fit the signed range, but hex may fill all 32
// bits and wraps: $FFFFFFFF is -1, and with a minus sign it becomes 1. Leading zeros do not count
// towards the width.
TEST(StrToInt, Syntax)
{
    const struct {
        const char* text;
        std::optional<std::int32_t> value;  // nullopt: conversion error
    } table[] = {
        {"1", 1},
        {"30", 30},
        {"007", 7},
        {" 7", 7},
        {"   -2", -2},
        {"+5", 5},
        {"-0", 0},
        {"2147483647", 2147483647},
        {"-2147483648", INT32_MIN},
        {"$A", 10},
        {"$a", 10},
        {"xff", 255},
        {"XfF", 255},
        {"0x10", 16},
        {"0X10", 16},
        {"-$A", -10},
        {"+0x1F", 31},
        {"$7FFFFFFF", INT32_MAX},
        {"$80000000", INT32_MIN},
        {"$FFFFFFFF", -1},
        {"-$FFFFFFFF", 1},
        {"$00000000FF", 255},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"7 ", std::nullopt},
        {"\t7", std::nullopt},
        {"-", std::nullopt},
        {"+", std::nullopt},
        {"$", std::nullopt},
        {"0x", std::nullopt},
        {"- 7", std::nullopt},
        {"+-7", std::nullopt},
        {"2147483648", std::nullopt},
        {"-2147483649", std::nullopt},
        {"$100000000", std::nullopt},
        {"1.5", std::nullopt},
        {"1e3", std::nullopt},
        {"$G", std::nullopt},
        {"12a", std::nullopt},
        {"0x-5", std::nullopt},
        {"99999999999999999999", std::nullopt},
    };
    for (const auto& row : table) {
        // Tests whether a value is present, not whether it is nonzero, so the "-0" row is still
        // checked as a success.
        if (row.value) {
            EXPECT_EQ(StrToInt(row.text), *row.value) << '"' << row.text << '"';
        } else {
            try {
                StrToInt(row.text);
                ADD_FAILURE() << '"' << row.text << "\" accepted";
            } catch (const EConvertError& e) {
                // The error carries the input unchanged, spaces included.
                EXPECT_EQ(e.detail(), row.text);
            }
        }
    }
}

TEST(Series, NamesAndProgress)
{
    EXPECT_EQ(seriesInputName("/data/maps", "test_", 7), "/data/maps/test_7.bmp");
    // The separator is added even after a folder that ends in one, hence the double slash.
    EXPECT_EQ(seriesInputName("/", "h", -2), "//h-2.bmp");
    EXPECT_EQ(seriesInputName("Computer", "", 0), "Computer/0.bmp");
    EXPECT_EQ(seriesOutputName("/data/maps", 30), "/data/maps/normalmap30.bmp");
    EXPECT_EQ(IntToStr(-2147483648LL), "-2147483648");

    // Divide, then multiply, then truncate.
    EXPECT_EQ(seriesProgress(53, 0, 100), 52);
    // 59/100 has no exact binary form; the product ends just below 59 and truncates to 58.
    // Multiplying first would give 59.
    EXPECT_EQ(seriesProgress(59, 0, 100), 58);
    EXPECT_EQ(seriesProgress(1, 1, 30), 0);
    EXPECT_EQ(seriesProgress(30, 1, 30), 100);
    // An empty range would divide zero by zero; the result is fixed at 0.
    EXPECT_EQ(seriesProgress(5, 5, 5), 0);
    // Wider than the 32-bit range: no wrap-around.
    EXPECT_EQ(seriesProgress(INT32_MAX, INT32_MIN, INT32_MAX), 100);
    // The distance covered, 2147483648, already exceeds a signed 32-bit integer. Divided by
    // 4294967295 it is just over one half, so 50.
    EXPECT_EQ(seriesProgress(0, INT32_MIN, INT32_MAX), 50);
}

TEST(Series, FileExistsTakesTheNameLiterally)
{
    namespace fs = std::filesystem;
    // The random suffix keeps runs at the same time out of each other's folder.
    const fs::path dir =
        fs::temp_directory_path() / ("orvane-exists-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir / "folder.bmp");
    std::ofstream(dir / "a1.bmp") << "x";
    fs::create_symlink(dir / "a1.bmp", dir / "link.bmp");
    // The target is never created, so the link itself exists but leads nowhere. Links are judged
    // by what they point to.
    fs::create_symlink(dir / "gone.bmp", dir / "dangling.bmp");
    const auto at = [&](const char* n) { return (dir / n).string(); };
    EXPECT_TRUE(FileExists(at("a1.bmp")));
    EXPECT_TRUE(FileExists(at("link.bmp")));
    EXPECT_FALSE(FileExists(at("dangling.bmp")));
    EXPECT_FALSE(FileExists(at("folder.bmp")));
    // As a pattern this would match a1.bmp, so a true result would mean wildcards were expanded.
    EXPECT_FALSE(FileExists(at("a?.bmp")));
    EXPECT_FALSE(FileExists(at("*.bmp")));
    EXPECT_FALSE(FileExists(""));
    // Failed EXPECT checks do not end the test, so the cleanup still runs after them.
    fs::remove_all(dir);
}

}  // namespace
}  // namespace orvane
