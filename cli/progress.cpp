#include "progress.h"

#include "messages.h"

namespace orvane::cli {

namespace {

constexpr const char* kEraseLine = "\r\033[K";

}  // namespace

ProgressLine::ProgressLine(std::FILE* out, std::int64_t total, bool enabled)
    : out_(out), total_(total), enabled_(enabled)
{
    draw();
}

void ProgressLine::report(const std::string& text, std::int64_t done)
{
    done_ = done;
    if (enabled_)
        put(kEraseLine);
    put(text);
    draw();
}

void ProgressLine::advance(std::int64_t done)
{
    done_ = done;
    // A terminal need not see every one of a million numbers go by.
    const auto now = std::chrono::steady_clock::now();
    if (done_ == total_ || now - drawn_ >= std::chrono::milliseconds(100))
        draw();
}

void ProgressLine::finish()
{
    if (enabled_)
        put(kEraseLine);
    std::fflush(out_);
}

void ProgressLine::draw()
{
    if (!enabled_)
        return;
    std::string text = "\r";  // built in steps: g++ 12 warns wrongly (-Wrestrict) about "\r" + s
    text += progressText(done_, total_);
    put(text);
    std::fflush(out_);
    drawn_ = std::chrono::steady_clock::now();
}

void ProgressLine::put(const std::string& s)
{
    std::fwrite(s.data(), 1, s.size(), out_);
}

}  // namespace orvane::cli
