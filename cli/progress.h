// The progress line of a long run on a terminal.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

namespace orvane::cli {

// Keeps "processed <done> of <total>" on the last line of `out` with carriage returns, and puts
// report lines above it: the line is erased ("\r\033[K"), the report written, the line drawn
// again. When not `enabled` only the report lines are written. The line is drawn at once, and
// erased by finish().
class ProgressLine {
public:
    ProgressLine(std::FILE* out, std::int64_t total, bool enabled);

    // Writes `text`, whole lines ending in a newline, above the line once `done` numbers are
    // through.
    void report(const std::string& text, std::int64_t done);
    // `done` numbers are through. Redrawn at most every 100 ms, and always at the last number.
    void advance(std::int64_t done);
    void finish();

private:
    void draw();
    void put(const std::string& s);

    std::FILE* out_;
    std::int64_t total_;
    std::int64_t done_ = 0;
    bool enabled_;
    std::chrono::steady_clock::time_point drawn_{};
};

}  // namespace orvane::cli
