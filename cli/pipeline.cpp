// The decoder gives its rows top first, and a band of the normal map needs the heightmap rows
// from r above it to r below its last (r the kernel's radius: 1, or 2 for Sobel5), plus the
// bottom rows for the top band when the edges wrap. The encoder's threads take the bands top first
// and work just behind the decoding; with wrapping edges the top band's thread waits, asleep, for
// the whole image. The decoding thread is the critical path: while it runs, a count of free slots
// keeps the bands at work one fewer than the threads, so that it keeps a core.
#include "pipeline.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

namespace orvane::cli {

namespace {

// What the encoder's threads learn of the decoding: how many rows are done, whether it has
// ended or failed, and how many bands may run at once.
class Progress {
public:
    explicit Progress(unsigned threads) : threads_(threads) {}

    void publish(int rows)
    {
        {
            const std::lock_guard lock(mutex_);
            rows_.store(rows, std::memory_order_release);
        }
        changed_.notify_all();
    }

    // The decoding has ended, well (every row published) or not.
    void end(bool failed)
    {
        {
            const std::lock_guard lock(mutex_);
            ended_ = true;
            failed_ = failed;
        }
        changed_.notify_all();
    }

    // Waits until `rows` rows are decoded; false when the decoding fails first.
    bool waitFor(int rows)
    {
        if (rows_.load(std::memory_order_acquire) >= rows)
            return true;
        std::unique_lock lock(mutex_);
        changed_.wait(lock,
                      [&] { return rows_.load(std::memory_order_acquire) >= rows || failed_; });
        return rows_.load(std::memory_order_acquire) >= rows;
    }

    // A band's right to run: one slot fewer than the threads while the decoding goes on.
    void takeSlot()
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return running_ + (ended_ ? 0u : 1u) < threads_; });
        ++running_;
    }

    void giveSlot()
    {
        {
            const std::lock_guard lock(mutex_);
            --running_;
        }
        changed_.notify_all();
    }

private:
    const unsigned threads_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::atomic<int> rows_{0};
    bool ended_ = false;
    bool failed_ = false;
    unsigned running_ = 0;
};

// Thrown by a band whose rows will never come; the decoder's own error is the one reported.
struct DecodingFailed {};

// A band's rows, each once the heightmap rows it reads are decoded.
class DecodedRows final : public PngRows {
public:
    DecodedRows(Progress& progress, const HeightField& field, const NormalMapOptions& options,
                int depth, int first, int end)
        : progress_(progress),
          height_(field.height),
          radius_(kernelRadius(options.kernel)),
          y_(first)
    {
        // Making the rows reads the first row, the r above it and the r - 1 below it: the bottom
        // rows for a band within r rows of the top when the edges wrap.
        const int needed = options.edges == Edges::Wrap && first < radius_
                               ? field.height
                               : std::min(first + radius_, field.height);
        if (!progress_.waitFor(needed))
            throw DecodingFailed{};
        progress_.takeSlot();
        try {
            rows_ = normalMapPngRows(field, options, depth, first, end);
        } catch (...) {
            progress_.giveSlot();
            throw;
        }
    }
    ~DecodedRows() override { progress_.giveSlot(); }
    DecodedRows(const DecodedRows&) = delete;
    DecodedRows& operator=(const DecodedRows&) = delete;

    void next(std::uint8_t* row) override
    {
        // Row y reads the r-th row below it (a top row, decoded long since, past the last).
        if (!progress_.waitFor(std::min(y_ + radius_ + 1, height_)))
            throw DecodingFailed{};
        rows_->next(row);
        ++y_;
    }

private:
    Progress& progress_;
    std::unique_ptr<PngRows> rows_;
    int height_;
    int radius_;
    int y_;
};

// The heightmap rows a DDS band reads, each band once they are decoded, in a slot.
class DdsDecodedRows final : public DdsRowsArriving {
public:
    explicit DdsDecodedRows(Progress& progress) : progress_(progress) {}
    void begin(int rows) override
    {
        progress_.takeSlot();
        if (!progress_.waitFor(rows)) {
            progress_.giveSlot();
            throw DecodingFailed{};
        }
    }
    void end() override { progress_.giveSlot(); }

private:
    Progress& progress_;
};

// Reads the PNG at `input`, running encode(field, progress) on its own thread meanwhile once
// the image is known to be grey and `threads` is at least two.
template <class Encode>
DecodedAndEncoded readPngEncoding(const std::string& input, unsigned threads,
                                  const PngChannelChoice& keep, const Encode& encode)
{
    if (threads == 0)
        threads = std::max(1u, std::thread::hardware_concurrency());
    Progress progress(threads);
    HeightField field;
    ByteBlocks png;
    std::exception_ptr encodingFailure;
    std::optional<std::jthread> encoder;
    bool overlapRefused = false;

    // Stops the encoder for good: it must not read the rows past this.
    auto stop = [&] {
        progress.end(true);
        encoder.reset();  // joins: every band has stopped
    };
    auto rowsDone = [&](const SampleImage& image, int rows) {
        if (rows < 0) {
            stop();  // the decoding failed, and the samples are about to go
            return;
        }
        if (!encoder && !overlapRefused && threads >= 2 && image.channels == 1) {
            field = {image.samples.data(), image.width, image.height, image.depth};
            // A system that refuses the thread gets the map encoded after the decoding.
            try {
                encoder.emplace([&] {
                    try {
                        png = encode(field, progress);
                    } catch (...) {
                        encodingFailure = std::current_exception();
                    }
                });
            } catch (const std::system_error&) {
                overlapRefused = true;
            }
        }
        progress.publish(rows);
    };

    DecodedAndEncoded result;
    try {
        result.image = keep ? readPng(input, rowsDone, keep) : readPng(input, rowsDone);
    } catch (...) {
        stop();
        throw;
    }
    progress.end(false);
    if (encoder) {
        encoder.reset();
        if (encodingFailure)
            std::rethrow_exception(encodingFailure);
        result.png = std::move(png);
    }
    return result;
}

}  // namespace

DecodedAndEncoded readPngEncodingNormalMap(const std::string& input,
                                           const NormalMapOptions& options, int depth,
                                           unsigned threads, const PngChannelChoice& keep,
                                           PngCompression compression)
{
    const unsigned all = threads == 0 ? std::max(1u, std::thread::hardware_concurrency()) : threads;
    return readPngEncoding(input, all, keep, [&](const HeightField& field, Progress& progress) {
        return encodePngRows(
            [&](int first, int end) {
                return std::make_unique<DecodedRows>(progress, field, options, depth, first, end);
            },
            field.width, field.height, depth, all, compression);
    });
}

DecodedAndEncoded readPngEncodingNormalMapDds(const std::string& input,
                                              const NormalMapOptions& options,
                                              const DdsOptions& dds, unsigned threads,
                                              const PngChannelChoice& keep)
{
    const unsigned all = threads == 0 ? std::max(1u, std::thread::hardware_concurrency()) : threads;
    return readPngEncoding(input, all, keep, [&](const HeightField& field, Progress& progress) {
        DdsDecodedRows arriving(progress);
        return encodeNormalMapDds(field, options, dds, all, &arriving);
    });
}

}  // namespace orvane::cli
