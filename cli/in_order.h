// Results that arrive in any order, passed on in the order of their numbers.
#pragma once

#include <cstdint>
#include <map>
#include <utility>

namespace orvane::cli {

// Holds the results of indices 0, 1, 2... as they come, and passes each on once every result
// before it has been passed on. Not synchronised: its user holds the lock.
template <class T>
class InOrder {
public:
    // The result of `index`; each index once. Precondition: index >= passed().
    void put(std::int64_t index, T value) { waiting_.emplace(index, std::move(value)); }

    // Calls emit(index, value) for each result that is now next in order, in order; returns
    // how many it passed on.
    template <class Emit>
    std::int64_t drain(Emit&& emit)
    {
        std::int64_t count = 0;
        for (auto it = waiting_.begin(); it != waiting_.end() && it->first == passed_;
             it = waiting_.erase(it)) {
            emit(it->first, std::move(it->second));
            ++passed_;
            ++count;
        }
        return count;
    }

    // How many results have been passed on: the index of the next one to pass.
    std::int64_t passed() const { return passed_; }
    // How many results wait for one before them.
    std::size_t waiting() const { return waiting_.size(); }

private:
    std::map<std::int64_t, T> waiting_;
    std::int64_t passed_ = 0;
};

}  // namespace orvane::cli
