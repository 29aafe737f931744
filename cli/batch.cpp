#include "batch.h"

#include "convert.h"
#include "series.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace orvane::cli {

namespace {

// The progress line at the bottom of a terminal. Report lines are written above it: the line is
// erased, the report written, the progress drawn again.
class Progress {
public:
    Progress(std::FILE* out, std::int64_t total, bool enabled)
        : out_(out), total_(total), enabled_(enabled)
    {
        draw();
    }

    // A report line, written once `done` numbers are through.
    void line(const std::string& text, std::int64_t done)
    {
        done_ = done;
        if (enabled_)
            put("\r\033[K");
        put(text + "\n");
        draw();
    }

    void advance(std::int64_t done)
    {
        done_ = done;
        // A terminal need not see every one of a million numbers go by.
        const auto now = std::chrono::steady_clock::now();
        if (done_ == total_ || now - drawn_ >= std::chrono::milliseconds(100))
            draw();
    }

    void finish()
    {
        if (enabled_)
            put("\r\033[K");
    }

private:
    void draw()
    {
        if (!enabled_)
            return;
        put("\rprocessed " + std::to_string(done_) + " of " + std::to_string(total_));
        drawn_ = std::chrono::steady_clock::now();
    }

    void put(const std::string& s) { std::fwrite(s.data(), 1, s.size(), out_); }

    std::FILE* out_;
    std::int64_t total_;
    std::int64_t done_ = 0;
    bool enabled_;
    std::chrono::steady_clock::time_point drawn_{};
};

// The report line for number n, or nothing when its file was converted.
std::optional<std::string> processNumber(const BatchSettings& s, std::int64_t n, unsigned threads)
{
    const std::string input = seriesInputName(s.folder, s.prefix, n);
    if (!FileExists(input))
        return "orvane: missing: " + input;
    if (auto failure = convertFile(input, seriesOutputName(s.folder, n), threads))
        return "orvane: " + *failure;
    return std::nullopt;
}

// Input names are prefix + n, output names "normalmap" + m. When the prefix's last component is
// "normalmap" followed by more text, the input of one number can be the output of another
// (prefix "normalmap1": input of 0 = output of 10), and only the numbers' own order gives the
// same files every time.
bool inputsMayBeOutputs(const std::string& prefix)
{
    const auto slash = prefix.rfind('/');
    const std::string last = slash == std::string::npos ? prefix : prefix.substr(slash + 1);
    const std::string outputStem = "normalmap";
    return last.size() > outputStem.size() && last.starts_with(outputStem);
}

}  // namespace

bool runBatch(const BatchSettings& settings, std::FILE* report, bool showProgress)
{
    if (settings.last < settings.first)
        return true;
    const std::int64_t first = settings.first;
    const std::int64_t count = std::int64_t{settings.last} - first + 1;

    unsigned jobs = settings.jobs != 0 ? settings.jobs : std::thread::hardware_concurrency();
    if (jobs == 0 || inputsMayBeOutputs(settings.prefix))
        jobs = 1;
    const auto workers = static_cast<unsigned>(std::min<std::int64_t>(jobs, count));
    // Parallel across files; one worker instead lets the filter split the image over the cores.
    const unsigned filterThreads = workers == 1 ? 0 : 1;
    // Numbers are taken at most this far ahead of the next line to print, which bounds the
    // results waiting for a slow file before them.
    const std::int64_t window = std::int64_t{workers} * 4;

    Progress progress(report, count, showProgress);
    std::mutex mutex;
    std::condition_variable room;
    std::int64_t next = 0;     // index (n - first) of the next number to take
    std::int64_t printed = 0;  // numbers whose results have gone out, in order
    std::map<std::int64_t, std::optional<std::string>> waiting;  // done, not yet printed
    bool allConverted = true;

    auto work = [&] {
        std::unique_lock lock(mutex);
        for (;;) {
            room.wait(lock, [&] { return next >= count || next - printed < window; });
            if (next >= count)
                return;
            const std::int64_t i = next++;
            lock.unlock();
            std::optional<std::string> result = processNumber(settings, first + i, filterThreads);
            lock.lock();
            waiting.emplace(i, std::move(result));
            bool advanced = false;
            for (auto it = waiting.begin(); it != waiting.end() && it->first == printed;
                 it = waiting.erase(it)) {
                ++printed;
                if (it->second) {
                    allConverted = false;
                    progress.line(*it->second, printed);
                }
                advanced = true;
            }
            if (advanced) {
                progress.advance(printed);
                room.notify_all();
            }
        }
    };

    {
        // The calling thread is one of the workers; if the system refuses more threads, the
        // ones there are do all the work.
        std::vector<std::jthread> helpers;
        for (unsigned t = 1; t < workers; ++t) {
            try {
                helpers.emplace_back(work);
            } catch (const std::system_error&) {
                break;
            }
        }
        work();
    }
    progress.finish();
    return allConverted;
}

}  // namespace orvane::cli
