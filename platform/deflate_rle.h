// A fast raw deflate compressor for filtered image rows, each block of 256 KiB with its own
// Huffman code. Runs of one byte become matches at distance 1, everything else literals; on
// smooth maps, whose filtered rows are small residuals, that compresses as well as zlib's
// run-length strategy at a fraction of its cost. Where those literals are dear (edges, patterns:
// over 2.5 bits each), the block is also coded with repeated strings found through a hash table
// of 4-byte groups, greedily, and whichever coding takes fewer bits is written. The block's first
// 64 KiB are coded both ways first: where they are mostly dear literals and matches gain nothing
// there (noise, as in the normal maps of scanned terrain), the rest is not searched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace orvane::png_detail {

struct BlockScratch;

class RleDeflater {
public:
    // `sink` receives the compressed bytes in order.
    explicit RleDeflater(std::function<void(const std::uint8_t*, std::size_t)> sink);
    ~RleDeflater();
    RleDeflater(const RleDeflater&) = delete;
    RleDeflater& operator=(const RleDeflater&) = delete;

    // Adds n bytes of input.
    void write(const std::uint8_t* data, std::size_t n);

    // Compresses what is buffered and ends the stream's part: with the final block when `last`,
    // otherwise with an empty stored block (as a zlib sync flush does), so that another raw
    // deflate stream may follow on the next byte as if it were this one's continuation.
    void finish(bool last);

private:
    void compressBlock();
    // Appends `count` (at most 32) bits, least significant first.
    void putBits(std::uint64_t bits, unsigned count)
    {
        bitBuffer_ |= bits << bitCount_;
        bitCount_ += count;
        if (bitCount_ >= 32) {
            for (int i = 0; i < 4; ++i)
                out_[outUsed_ + static_cast<std::size_t>(i)] =
                    static_cast<std::uint8_t>(bitBuffer_ >> (8 * i));
            outUsed_ += 4;
            bitBuffer_ >>= 32;
            bitCount_ -= 32;
        }
    }
    void flushBits(bool align);

    std::function<void(const std::uint8_t*, std::size_t)> sink_;
    // The input and the buffers its blocks are coded in, kept by the thread between deflaters.
    std::unique_ptr<BlockScratch> scratch_;
    // Where the coded bytes go until they are handed to the sink (scratch_->out, grown to hold
    // one block's worst case); empty between calls (outUsed_ 0).
    std::uint8_t* out_ = nullptr;
    std::size_t outUsed_ = 0;
    std::uint64_t bitBuffer_ = 0;
    unsigned bitCount_ = 0;
};

}  // namespace orvane::png_detail
