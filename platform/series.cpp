/*
 * Parses and prints the numbers of a numbered series of bitmaps, builds its file names and works
 * out its progress in percent. Both name builders use IntToStr, so numbers appear without padding.
 * No function keeps state between calls, and StrToInt reports bad text by throwing EConvertError.
 */
#include "series.h"

#include "errors.h"

#include <sys/stat.h>
#include <cmath>

#include "posix_files.h"

namespace orvane {

namespace {

// Gives -1 for a character that is no digit, which makes StrToInt refuse the text.
int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}  // namespace

std::int32_t StrToInt(const std::string& text)
{
    auto fail = [&]() -> std::int32_t { throw EConvertError(text); };
    std::size_t i = 0;
    while (i < text.size() && text[i] == ' ')
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    bool hex = false;
    if (i < text.size() && (text[i] == '$' || text[i] == 'x' || text[i] == 'X')) {
        hex = true;
        ++i;
    } else if (i + 1 < text.size() && text[i] == '0' &&
               (text[i + 1] == 'x' || text[i + 1] == 'X')) {
        hex = true;
        i += 2;
    }
    // Catches text with no digits at all: "", "-", "$" and "0x" end up here.
    if (i == text.size())
        return fail();
    std::uint64_t value = 0;
    for (; i < text.size(); ++i) {
        const int d =
            hex ? hexDigit(text[i]) : (text[i] >= '0' && text[i] <= '9' ? text[i] - '0' : -1);
        if (d < 0)
            return fail();
        value = value * (hex ? 16u : 10u) + static_cast<unsigned>(d);
        // Checking after each digit keeps value within 32 bits before the next step, so the 64-bit
        // product cannot overflow however long the text is.
        if (value > 0xFFFFFFFFu)
            return fail();
    }
    if (hex) {
        // Hexadecimal reads as 32 bits, so 80000000 and above are negative; "-" negates modulo
        // 2^32.
        const auto bits = static_cast<std::uint32_t>(negative ? 0u - value : value);
        // "$FFFFFFFF" gives -1, and "-$FFFFFFFF" gives 1.
        return static_cast<std::int32_t>(bits);
    }
    if (negative) {
        // The negative side reaches one further, and -2147483648 is negated in 64 bits because
        // 2147483648 does not fit in 32 signed ones.
        if (value > 2147483648u)
            return fail();
        return static_cast<std::int32_t>(-static_cast<std::int64_t>(value));
    }
    if (value > 2147483647u)
        return fail();
    return static_cast<std::int32_t>(value);
}

std::string IntToStr(std::int64_t n)
{
    return std::to_string(n);
}

bool FileExists(const std::string& name)
{
    struct stat st {};
    return !name.empty() && ::stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string seriesInputName(const std::string& folder, const std::string& prefix, std::int64_t n)
{
    return folder + "/" + prefix + IntToStr(n) + ".bmp";
}

std::string seriesOutputName(const std::string& folder, std::int64_t n)
{
    return folder + "/normalmap" + IntToStr(n) + ".bmp";
}

int seriesProgress(std::int64_t n, std::int64_t first, std::int64_t last)
{
    if (last == first)
        return 0;  // 0 / 0 would be a NaN, and converting a NaN to an integer is undefined
    const long double q =
        static_cast<long double>(n - first) / static_cast<long double>(last - first);
    // Nothing is clamped: with first < last, a number before first gives a negative result or 0.
    return static_cast<int>(std::trunc(q * 100.0L));
}

}  // namespace orvane
