// Deflate as RFC 1951 gives it, the dynamic-Huffman block only. Code lengths come from an
// ordinary Huffman construction, then limited to 15 bits (7 for the code-length code) and
// made complete again by moving symbols between lengths; zlib's inflater refuses incomplete
// literal/length codes, so completeness matters.
#include "deflate_rle.h"

#include <algorithm>
#include <array>
#include <queue>
#include <utility>

namespace orvane::png_detail {

namespace {

// Input bytes per block: large enough to make the block header (about 200 bytes) negligible,
// small enough for the code to follow the image's changing statistics.
constexpr std::size_t kBlockBytes = std::size_t{1} << 18;
constexpr std::uint16_t kRun = 0x8000;
constexpr unsigned kMaxRun = 258;

// Length codes 257..285: base length and extra bits.
constexpr std::array<std::uint16_t, 29> kLengthBase = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                                       15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                                       67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::array<std::uint8_t, 29> kLengthExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                       2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::array<std::uint8_t, 19> kCodeLengthOrder = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                           11, 4,  12, 3, 13, 2, 14, 1, 15};

// The length code (0..28, i.e. symbol 257 + it) of a run length 3..258.
struct LengthTable {
    std::array<std::uint8_t, kMaxRun + 1> code{};
    LengthTable()
    {
        for (unsigned c = 0; c < 29; ++c) {
            const unsigned end = c + 1 < 29 ? kLengthBase[c + 1] : kMaxRun + 1;
            for (unsigned l = kLengthBase[c]; l < end && l <= kMaxRun; ++l)
                code[l] = static_cast<std::uint8_t>(c);
        }
        code[kMaxRun] = 28;
    }
};
const LengthTable kLengths;

// Huffman code lengths for `freq`, none longer than maxBits, the code complete (Kraft sum 1)
// whenever two or more symbols occur. Unused symbols get length 0.
std::vector<std::uint8_t> codeLengths(const std::vector<std::uint32_t>& freq, unsigned maxBits)
{
    const std::size_t n = freq.size();
    std::vector<std::uint8_t> len(n, 0);
    std::vector<std::size_t> used;
    for (std::size_t i = 0; i < n; ++i)
        if (freq[i] > 0)
            used.push_back(i);
    if (used.size() == 1) {
        len[used[0]] = 1;  // a single used code: one bit, as the format allows
        return len;
    }
    if (used.empty())
        return len;

    // Ordinary Huffman: nodes 0..n-1 are leaves, the rest internal; parent links give depths.
    using Item = std::pair<std::uint64_t, std::size_t>;
    std::priority_queue<Item, std::vector<Item>, std::greater<>> heap;
    std::vector<std::size_t> parent(n + used.size(), 0);
    for (std::size_t i : used)
        heap.push({freq[i], i});
    std::size_t next = n;
    while (heap.size() > 1) {
        const Item a = heap.top();
        heap.pop();
        const Item b = heap.top();
        heap.pop();
        parent[a.second] = parent[b.second] = next;
        heap.push({a.first + b.first, next++});
    }
    const std::size_t root = next - 1;
    std::vector<unsigned> depth(next, 0);
    for (std::size_t node = next - 1; node-- > n;)  // parents were created after children
        depth[node] = depth[parent[node]] + 1;
    for (std::size_t i : used)
        len[i] = static_cast<std::uint8_t>(std::min<unsigned>(depth[parent[i]] + 1, maxBits));
    (void)root;

    // Kraft sum in units of 2^-maxBits; clamping may have over-subscribed it.
    const std::uint64_t full = std::uint64_t{1} << maxBits;
    auto kraft = [&] {
        std::uint64_t k = 0;
        for (std::size_t i : used)
            k += std::uint64_t{1} << (maxBits - len[i]);
        return k;
    };
    std::uint64_t k = kraft();
    // Lengthen the longest codes still below the limit, the least frequent first.
    std::vector<std::size_t> order = used;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return freq[a] != freq[b] ? freq[a] < freq[b] : a < b;
    });
    while (k > full) {
        std::size_t best = n;
        for (std::size_t i : order)
            if (len[i] < maxBits && (best == n || len[i] > len[best]))
                best = i;
        k -= std::uint64_t{1} << (maxBits - len[best] - 1);
        ++len[best];
    }
    // Then fill any room left by shortening the longest codes, the most frequent first: each
    // such step adds the smallest unit, which always fits.
    while (k < full) {
        std::size_t best = n;
        for (auto it = order.rbegin(); it != order.rend(); ++it) {
            const std::size_t i = *it;
            if (len[i] > 1 && (std::uint64_t{1} << (maxBits - len[i])) <= full - k &&
                (best == n || len[i] > len[best]))
                best = i;
        }
        k += std::uint64_t{1} << (maxBits - len[best]);
        --len[best];
    }
    return len;
}

// Canonical codes for the lengths, bit-reversed for deflate's least-significant-bit-first order.
std::vector<std::uint16_t> canonicalCodes(const std::vector<std::uint8_t>& len)
{
    std::array<std::uint16_t, 16> count{}, nextCode{};
    for (std::uint8_t l : len)
        if (l)
            ++count[l];
    std::uint16_t code = 0;
    for (unsigned bits = 1; bits < 16; ++bits) {
        code = static_cast<std::uint16_t>((code + count[bits - 1]) << 1);
        nextCode[bits] = code;
    }
    std::vector<std::uint16_t> codes(len.size(), 0);
    for (std::size_t i = 0; i < len.size(); ++i) {
        if (!len[i])
            continue;
        std::uint16_t c = nextCode[len[i]]++, r = 0;
        for (unsigned b = 0; b < len[i]; ++b, c >>= 1)
            r = static_cast<std::uint16_t>((r << 1) | (c & 1));
        codes[i] = r;
    }
    return codes;
}

}  // namespace

RleDeflater::RleDeflater(std::function<void(const std::uint8_t*, std::size_t)> sink)
    : sink_(std::move(sink))
{
    input_.reserve(kBlockBytes);
}

void RleDeflater::write(const std::uint8_t* data, std::size_t n)
{
    while (n > 0) {
        const std::size_t k = std::min(n, kBlockBytes - input_.size());
        input_.insert(input_.end(), data, data + k);
        data += k;
        n -= k;
        if (input_.size() == kBlockBytes)
            compressBlock();
    }
}

void RleDeflater::flushBits(bool align)
{
    while (bitCount_ >= 8 || (align && bitCount_ > 0)) {
        out_[outUsed_++] = static_cast<std::uint8_t>(bitBuffer_);
        bitBuffer_ >>= 8;
        bitCount_ = bitCount_ >= 8 ? bitCount_ - 8 : 0;
    }
    sink_(out_.data(), outUsed_);
    outUsed_ = 0;
}

void RleDeflater::compressBlock()
{
    if (input_.empty())
        return;
    // Tokens: a byte equal to the one before it starts a run (distance 1) when at least 3 such
    // bytes follow in a row; the first byte of the block is always a literal.
    std::vector<std::uint32_t> litFreq(286, 0);
    const std::uint8_t* in = input_.data();
    const std::size_t n = input_.size();
    // Sized to what this block needs, so that a short stream costs little: a token per byte at
    // most, and each token coded in at most 15 + 5 + 1 bits (a run stands for 3 bytes or more,
    // a literal takes at most 15), after a header of under 400 bytes.
    if (tokens_.size() < n)
        tokens_.resize(n);
    if (out_.size() < outUsed_ + 2 * n + 4096)
        out_.resize(outUsed_ + 2 * n + 4096);
    std::uint16_t* tok = tokens_.data();
    std::size_t tokens = 0;
    std::size_t i = 0;
    while (i < n) {
        if (i > 0 && i + 2 < n && in[i] == in[i - 1] && in[i + 1] == in[i] && in[i + 2] == in[i]) {
            std::size_t run = 3;
            while (run < kMaxRun && i + run < n && in[i + run] == in[i])
                ++run;
            tok[tokens++] = static_cast<std::uint16_t>(kRun | run);
            ++litFreq[257 + kLengths.code[run]];
            i += run;
        } else {
            tok[tokens++] = in[i];
            ++litFreq[in[i]];
            ++i;
        }
    }
    ++litFreq[256];  // end of block
    input_.clear();

    const std::vector<std::uint8_t> litLen = codeLengths(litFreq, 15);
    const std::vector<std::uint16_t> litCode = canonicalCodes(litLen);
    std::size_t hlit = 286;
    while (hlit > 257 && litLen[hlit - 1] == 0)
        --hlit;

    // The code lengths themselves (literal/length then one distance code of one bit) go out
    // as plain code-length symbols 0..15, coded with their own Huffman code.
    std::vector<std::uint8_t> lengths(litLen.begin(), litLen.begin() + static_cast<long>(hlit));
    lengths.push_back(1);  // distance code 0 (distance 1): the only one used
    std::vector<std::uint32_t> clFreq(19, 0);
    for (std::uint8_t l : lengths)
        ++clFreq[l];
    const std::vector<std::uint8_t> clLen = codeLengths(clFreq, 7);
    const std::vector<std::uint16_t> clCode = canonicalCodes(clLen);
    std::size_t hclen = 19;
    while (hclen > 4 && clLen[kCodeLengthOrder[hclen - 1]] == 0)
        --hclen;

    putBits(0, 1);  // not the final block
    putBits(2, 2);  // dynamic Huffman
    putBits(hlit - 257, 5);
    putBits(0, 5);  // one distance code
    putBits(hclen - 4, 4);
    for (std::size_t k = 0; k < hclen; ++k)
        putBits(clLen[kCodeLengthOrder[k]], 3);
    for (std::uint8_t l : lengths)
        putBits(clCode[l], clLen[l]);

    // Each token's whole bit pattern and length: a literal's code, or a run's length code,
    // extra bits and the one-bit distance code 0 (distance 1).
    std::array<std::uint32_t, 256> literal{};
    for (unsigned b = 0; b < 256; ++b)
        literal[b] = litCode[b] | (std::uint32_t{litLen[b]} << 24);
    std::array<std::uint32_t, kMaxRun + 1> runBits{};
    for (unsigned run = 3; run <= kMaxRun; ++run) {
        const unsigned c = kLengths.code[run];
        const unsigned codeLen = litLen[257 + c];
        if (!codeLen)
            continue;  // a length that does not occur in this block
        const std::uint32_t bits =
            litCode[257 + c] | ((run - kLengthBase[c]) << codeLen);  // distance bit 0 follows
        runBits[run] = bits | ((codeLen + kLengthExtra[c] + 1u) << 24);
    }
    // The hot loop keeps the bit buffer in registers.
    std::uint64_t buffer = bitBuffer_;
    unsigned count = bitCount_;
    std::uint8_t* out = out_.data() + outUsed_;
    for (std::size_t k = 0; k < tokens; ++k) {
        const std::uint16_t t = tok[k];
        const std::uint32_t v = t & kRun ? runBits[t & 0x1FFu] : literal[t];
        buffer |= std::uint64_t{v & 0xFFFFFFu} << count;
        count += v >> 24;
        if (count >= 32) {
            for (int b = 0; b < 4; ++b)
                out[b] = static_cast<std::uint8_t>(buffer >> (8 * b));
            out += 4;
            buffer >>= 32;
            count -= 32;
        }
    }
    bitBuffer_ = buffer;
    bitCount_ = count;
    outUsed_ = static_cast<std::size_t>(out - out_.data());
    putBits(litCode[256], litLen[256]);
    flushBits(false);
}

void RleDeflater::finish(bool last)
{
    compressBlock();
    if (out_.size() < outUsed_ + 16)
        out_.resize(outUsed_ + 16);
    if (last) {
        // An empty final block with the fixed code: end of block is seven zero bits.
        putBits(1, 1);
        putBits(1, 2);
        putBits(0, 7);
        flushBits(true);
        return;
    }
    // An empty stored block, which leaves the stream on a byte boundary.
    putBits(0, 3);
    flushBits(true);
    const std::uint8_t stored[4] = {0x00, 0x00, 0xFF, 0xFF};
    sink_(stored, 4);
}

}  // namespace orvane::png_detail
