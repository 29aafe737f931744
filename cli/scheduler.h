// Converting a list of files at once within a memory budget, with the results reported in the
// files' order: what `batch` and the many-file `convert` share.
#pragma once

#include "memory.h"
#include "ordered_results.h"
#include "progress.h"
#include "workers.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace orvane::cli {

struct ScheduleSettings {
    std::int64_t count = 0;    // the files: 0 .. count - 1
    unsigned workers = 1;      // files converted at once, at most
    std::uint64_t memory = 0;  // the budget, in bytes
    std::FILE* report = nullptr;
    bool showProgress = false;
};

// Converts every file on `workers` threads. Each file is first planned, in the files' order, by
// plan(i), which gives a Plan with at least:
//   std::optional<std::string> refusal;  // a report line: the file is not converted
//   std::uint64_t memory;                // what its conversion takes at its peak
//   bool alone;  // it runs with nothing else, once every file before it is done, and the next
//                // file is planned only after it (its names may be other files' names)
// A file starts when its memory fits beside the files running (MemoryBudget), then
// convert(i, plan, threads) converts it, `threads` being the filter's (0: all cores, for a file
// that runs alone or takes more than the whole budget; else one per file when files run side by
// side) and gives nothing or the line saying why it failed. Files are taken at most four per
// worker ahead of the next result to report, which bounds the results waiting for a slow file.
// Returns true when every file converted.
template <class PlanOf, class Convert>
bool runScheduled(const ScheduleSettings& settings, const PlanOf& plan, const Convert& convert)
{
    const std::int64_t count = settings.count;
    const auto workers = static_cast<unsigned>(
        std::max<std::int64_t>(1, std::min<std::int64_t>(settings.workers, count)));
    // Parallel across files; one worker instead lets the filter split the image over the cores.
    const unsigned filterThreads = workers == 1 ? 0 : 1;
    const std::int64_t window = std::int64_t{workers} * 4;

    ProgressLine progress(settings.report, count, settings.showProgress);
    MemoryBudget memory(settings.memory);
    OrderedResults results(progress);
    std::mutex mutex;
    std::condition_variable changed;
    std::int64_t next = 0;  // the next file to take
    std::int64_t turn = 0;  // the next file to plan, in order

    // Under the lock.
    auto finish = [&](std::int64_t i, std::optional<std::string> result) {
        results.finish(i, std::move(result));
        changed.notify_all();
    };

    auto work = [&] {
        std::unique_lock lock(mutex);
        for (;;) {
            changed.wait(lock, [&] { return next >= count || next - results.passed() < window; });
            if (next >= count)
                return;
            const std::int64_t i = next++;
            changed.wait(lock, [&] { return turn == i; });

            lock.unlock();
            const auto p = plan(i);
            lock.lock();
            if (p.refusal) {
                ++turn;
                finish(i, p.refusal);
                continue;
            }
            changed.wait(lock, [&] { return memory.fits(p.memory, p.alone); });
            memory.take(p.memory, p.alone);
            // A file that runs alone keeps the turn until it is done.
            if (!p.alone)
                ++turn;
            const bool solo = p.alone || p.memory > memory.limit();
            changed.notify_all();

            lock.unlock();
            std::optional<std::string> result = convert(i, p, solo ? 0 : filterThreads);
            lock.lock();
            memory.give(p.memory, p.alone);
            if (p.alone)
                ++turn;
            finish(i, std::move(result));
        }
    };

    runOnThreads(workers, work);
    progress.finish();
    return results.allConverted();
}

}  // namespace orvane::cli
