// The results of a run's files, reported in the files' order whatever order they finish in.
#pragma once

#include "in_order.h"
#include "messages.h"
#include "progress.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace orvane::cli {

// Each file's result (nothing, or the line saying why it failed) is passed on as soon as every
// file before it is in: a failure as one report line, and the progress line then counts the
// files passed. Not synchronised: its user holds the lock.
class OrderedResults {
public:
    explicit OrderedResults(ProgressLine& progress) : progress_(progress) {}

    void finish(std::int64_t index, std::optional<std::string> failure)
    {
        results_.put(index, std::move(failure));
        const auto passed =
            results_.drain([this](std::int64_t j, const std::optional<std::string>& line) {
                if (line) {
                    allConverted_ = false;
                    progress_.report(reportLine(*line), j + 1);
                }
            });
        if (passed > 0)
            progress_.advance(results_.passed());
    }

    // How many files have been passed on.
    std::int64_t passed() const { return results_.passed(); }
    // True while no file passed on has failed.
    bool allConverted() const { return allConverted_; }

private:
    ProgressLine& progress_;
    InOrder<std::optional<std::string>> results_;
    bool allConverted_ = true;
};

}  // namespace orvane::cli
