// Deflate as RFC 1951 gives it, the dynamic-Huffman block only. Code lengths come from an
// ordinary Huffman construction, then limited to 15 bits (7 for the code-length code) and
// made complete again by moving symbols between lengths; zlib's inflater refuses incomplete
// literal/length codes, so completeness matters.
#include "deflate_rle.h"

#include "kept_per_thread.h"

#include "png_writer_tuning.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <numeric>
#include <queue>
#include <tuple>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace orvane::png_detail {

namespace {

// Input bytes per block: large enough to make the block header (about 200 bytes) negligible,
// small enough for the code to follow the image's changing statistics.
constexpr std::size_t kBlockBytes = std::size_t{1} << 18;
constexpr unsigned kMaxRun = 258;
// A block's tokens: a literal byte 0..255, or a run of length 3..258 as kRunToken + length.
constexpr unsigned kRunToken = 256;
// A match at another distance as kMatchToken + length, its distance in the block's distance list.
constexpr unsigned kMatchToken = kRunToken + kMaxRun + 1;
constexpr unsigned kTokenKinds = kMatchToken + kMaxRun + 1;
// Deflate's window: the farthest a match may reach back.
constexpr std::size_t kWindow = 32768;
// The match finder's table: the last two positions of each hash of 4 bytes, the latest first.
constexpr unsigned kHashBits = 16;
constexpr std::size_t kHashSize = std::size_t{1} << kHashBits;
// The part of a block whose coding decides whether the whole block is searched for repeated
// strings: two windows, so that a string repeated a window back is seen.
constexpr std::size_t kSampleBytes = 2 * kWindow;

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

// The hot loops are compiled twice, for the x86-64 baseline and for AVX2 and BMI2 (whose
// shifts by a register are one instruction, not three): everything they call is inlined into
// them, so as to be compiled for each.
#define ORVANE_HOT [[gnu::always_inline]] inline

// The mask word of 64 bytes at p (p[-1] readable): bit k set when p[k] == p[k - 1].
ORVANE_HOT std::uint64_t equalWord(const std::uint8_t* p)
{
#if defined(__SSE2__)
    std::uint64_t m = 0;
    for (int k = 0; k < 4; ++k) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k - 1));
        m |= std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(a, b)))}
             << (16 * k);
    }
    return m;
#else
    std::uint64_t m = 0;
    for (int k = 0; k < 64; ++k)
        m |= std::uint64_t{p[k] == p[k - 1]} << k;
    return m;
#endif
}

// The same for the word at `base` of an n-byte block when it is the first or not whole: byte 0
// has no byte before it, bytes from n on are not there.
ORVANE_HOT std::uint64_t equalWordTail(const std::uint8_t* in, std::size_t base, std::size_t n)
{
    std::uint64_t m = 0;
    for (std::size_t i = std::max<std::size_t>(base, 1); i < n && i < base + 64; ++i)
        m |= std::uint64_t{in[i] == in[i - 1]} << (i - base);
    return m;
}

// The number of set bits from bit i on; the mask ends with a zero word.
ORVANE_HOT std::size_t equalFrom(const std::uint64_t* eq, std::size_t i)
{
    std::size_t len = 0;
    for (;;) {
        const std::size_t w = i / 64;
        const unsigned bit = i % 64;
        // the 64 bits from i, across two words (the second shifted twice, as by 64 - bit)
        const std::uint64_t x = eq[w] >> bit | (eq[w + 1] << 1) << (63 - bit);
        const auto ones = static_cast<std::size_t>(std::countr_one(x));
        len += ones;
        if (ones < 64)
            return len;
        i += 64;
    }
}

// Appends the bytes [from, to) of the n-byte block as literal tokens; returns the end of the
// tokens. Copies 16 bytes at a time while the block has them: the tokens written past `to` are
// overwritten by the next ones.
ORVANE_HOT std::uint16_t* copyLiterals(const std::uint8_t* in, std::size_t from, std::size_t to,
                                       std::size_t n, std::uint16_t* tok)
{
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    while (from < to && from + 16 <= n) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + from));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(tok), _mm_unpacklo_epi8(v, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(tok + 8), _mm_unpackhi_epi8(v, zero));
        const std::size_t k = std::min<std::size_t>(16, to - from);
        from += k;
        tok += k;
    }
#endif
    for (; from < to; ++from)
        *tok++ = in[from];
    return tok;
}

// Deflate's bit order with a 64-bit buffer, stored a whole word at a time.
struct BitWriter {
    std::uint64_t buffer;
    unsigned count;
    std::uint8_t* out;

    // Appends `len` bits.
    ORVANE_HOT void add(std::uint32_t bits, unsigned len)
    {
        buffer |= std::uint64_t{bits} << count;
        count += len;
    }
    // Three add()s with a shorter chain of dependent steps.
    ORVANE_HOT void add3(std::uint32_t a, unsigned la, std::uint32_t b, unsigned lb,
                         std::uint32_t c, unsigned lc)
    {
        const std::uint64_t group =
            std::uint64_t{a} | std::uint64_t{b} << la | std::uint64_t{c} << (la + lb);
        buffer |= group << count;
        count += la + lb + lc;
    }
    // Writes the whole bytes, leaving at most 7 bits; writes 8 bytes whatever their number.
    // At most 63 bits may be held.
    ORVANE_HOT void store()
    {
        if constexpr (std::endian::native == std::endian::little) {
            std::memcpy(out, &buffer, 8);
        } else {
            for (int b = 0; b < 8; ++b)
                out[b] = static_cast<std::uint8_t>(buffer >> (8 * b));
        }
        out += count >> 3;
        buffer >>= count & ~7u;
        count &= 7;
    }
};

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

// The 4 bytes at p as a little-endian number, whatever the machine's order.
ORVANE_HOT std::uint32_t load32(const std::uint8_t* p)
{
    if constexpr (std::endian::native == std::endian::little) {
        std::uint32_t v;
        std::memcpy(&v, p, 4);
        return v;
    } else {
        return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
               std::uint32_t{p[3]} << 24;
    }
}

ORVANE_HOT std::uint32_t hash4(const std::uint8_t* p)
{
    return (load32(p) * 2654435761u) >> (32 - kHashBits);
}

// Puts position i first in its hash's pair of positions, the one that was first second.
ORVANE_HOT void remember(std::int32_t* table, const std::uint8_t* in, std::size_t i)
{
    std::int32_t* pair = table + 2 * std::size_t{hash4(in + i)};
    pair[1] = pair[0];
    pair[0] = static_cast<std::int32_t>(i);
}

// The length, at most `limit`, of the common prefix of the bytes at a and at b.
ORVANE_HOT std::size_t matchLength(const std::uint8_t* a, const std::uint8_t* b, std::size_t limit)
{
    std::size_t len = 0;
    if constexpr (std::endian::native == std::endian::little) {
        while (len + 8 <= limit) {
            std::uint64_t x, y;
            std::memcpy(&x, a + len, 8);
            std::memcpy(&y, b + len, 8);
            if (x != y)
                return len + static_cast<std::size_t>(std::countr_zero(x ^ y)) / 8;
            len += 8;
        }
    }
    while (len < limit && a[len] == b[len])
        ++len;
    return len;
}

// The block's tokens with runs alone, from the n bytes at in, into `tokens` (room for
// n + 16); returns their number. Fills the mask `eq` (dataWords + 2 words, zero) that
// tokeniseMatchesBody reads too.
//
// A byte equal to the one before it starts a run (distance 1) when the next two equal it too;
// the first byte of the block is always a literal. So in a stretch of L equal bytes the first
// is a literal, the other L - 1 runs of 258 and a run of the rest, or the rest (under 3) as
// literals. The stretches are found on a mask of "equals the byte before", 64 bytes a word,
// followed by two zero words so that they end with the block.
ORVANE_HOT std::size_t tokeniseRunsBody(const std::uint8_t* in, std::size_t n, std::uint64_t* eq,
                                        std::uint16_t* tokens)
{
    const std::size_t dataWords = (n + 63) / 64;
    for (std::size_t w = 0; w < dataWords; ++w)
        eq[w] = w > 0 && 64 * w + 64 <= n ? equalWord(in + 64 * w) : equalWordTail(in, 64 * w, n);
    std::uint16_t* tok = tokens;
    std::size_t decided = 0;  // bytes before this one are literals or in runs
    for (std::size_t w = 0; w < dataWords; ++w) {
        // The second byte of each stretch of 4 or more: a byte equal to the two after it but
        // not the one before it equal to its own predecessor.
        const std::uint64_t e0 = eq[w], e1 = eq[w + 1], before = w > 0 ? eq[w - 1] : 0;
        for (std::uint64_t starts = e0 & ((e0 >> 1) | (e1 << 63)) & ((e0 >> 2) | (e1 << 62)) &
                                    ~((e0 << 1) | (before >> 63));
             starts; starts &= starts - 1) {
            std::size_t i = 64 * w + static_cast<unsigned>(std::countr_zero(starts));
            tok = copyLiterals(in, decided, i, n, tok);  // at least the stretch's first byte
            for (std::size_t left = equalFrom(eq, i); left >= 3;) {
                const std::size_t run = std::min<std::size_t>(left, kMaxRun);
                *tok++ = static_cast<std::uint16_t>(kRunToken + run);
                i += run;
                left -= run;
            }
            decided = i;  // what is left of the stretch, under 3 bytes, goes out as literals
        }
    }
    tok = copyLiterals(in, decided, n, n, tok);
    return static_cast<std::size_t>(tok - tokens);
}

// The block's tokens with matches, from the mask `eq` that tokeniseRunsBody filled and the n
// bytes at in, into `tokens` (room for n + 16) and the distances of the matches other than runs
// into `distances` (room for n / 4 + 1); returns the numbers of both. `table` (2 * kHashSize
// entries) is the match finder's.
//
// Bytes are taken in order, greedily. A byte equal to the one before it starts a run (distance
// 1) when the next two equal it too: the stretch of equal bytes goes out as runs of 258 and a
// run of the rest, or the rest (under 3) as literals. Otherwise, when the 4 bytes from the byte
// equal those at the distance of the last match, that match is taken as long as the bytes
// agree; else the 4 bytes are hashed, and of the last two positions with that hash, those
// within the window whose 4 bytes are the same, the one that agrees longest gives the match.
// Else the byte is a literal. Every position the block passes (but its last three) enters the
// table. The first byte of the block is always a literal; matches stay within the block. The
// stretches of equal bytes are found on a mask of "equals the byte before", 64 bytes a word,
// followed by two zero words so that they end with the block.
ORVANE_HOT std::pair<std::size_t, std::size_t> tokeniseMatchesBody(
    const std::uint8_t* in, std::size_t n, const std::uint64_t* eq, std::uint16_t* tokens,
    std::uint16_t* distances, std::int32_t* table)
{
    std::fill(table, table + 2 * kHashSize, -static_cast<std::int32_t>(2 * kWindow));
    std::uint16_t* tok = tokens;
    std::uint16_t* dist = distances;
    std::size_t i = n > 0 ? 1 : 0;
    std::size_t lastDist = 0;
    if (n > 0)
        *tok++ = in[0];
    while (i + 4 <= n) {
        const std::size_t w = i / 64;
        const unsigned bit = i % 64;
        // the mask's bits from i on, across two words (the second shifted twice, as by 64 - bit)
        const std::uint64_t x = eq[w] >> bit | (eq[w + 1] << 1) << (63 - bit);
        if ((x & 7) == 7) {
            std::size_t left = (x == ~std::uint64_t{0})
                                   ? equalFrom(eq, i)
                                   : static_cast<std::size_t>(std::countr_one(x));
            while (left >= 3) {
                const std::size_t run = std::min<std::size_t>(left, kMaxRun);
                *tok++ = static_cast<std::uint16_t>(kRunToken + run);
                i += run;
                left -= run;
            }
            continue;  // what is left of the stretch, under 3 bytes, starts the next round
        }
        if (lastDist > 1 && i >= lastDist && load32(in + i - lastDist) == load32(in + i)) {
            const std::size_t len = 4 + matchLength(in + i + 4, in + i - lastDist + 4,
                                                    std::min<std::size_t>(kMaxRun, n - i) - 4);
            *tok++ = static_cast<std::uint16_t>(kMatchToken + len);
            *dist++ = static_cast<std::uint16_t>(lastDist - 1);
            for (std::size_t k = 1; k < len && i + k + 4 <= n; ++k)
                remember(table, in, i + k);
            i += len;
            continue;
        }
        const std::int32_t* pair = table + 2 * std::size_t{hash4(in + i)};
        const std::int32_t candidates[2] = {pair[0], pair[1]};
        remember(table, in, i);
        const std::size_t limit = std::min<std::size_t>(kMaxRun, n - i) - 4;
        const std::uint32_t here = load32(in + i);
        std::size_t len = 0, back = 0;
        for (const std::int32_t c : candidates) {
            const std::size_t at = static_cast<std::size_t>(c);
            if (c < 0 || i - at > kWindow || load32(in + at) != here)
                continue;
            const std::size_t l = 4 + matchLength(in + i + 4, in + at + 4, limit);
            if (l > len) {
                len = l;
                back = i - at;
            }
        }
        if (len > 0) {
            if (back == 1) {
                *tok++ = static_cast<std::uint16_t>(kRunToken + len);
            } else {
                *tok++ = static_cast<std::uint16_t>(kMatchToken + len);
                *dist++ = static_cast<std::uint16_t>(back - 1);
                lastDist = back;
            }
            for (std::size_t k = 1; k < len && i + k + 4 <= n; ++k)
                remember(table, in, i + k);
            i += len;
            continue;
        }
        *tok++ = in[i++];
    }
    for (; i < n; ++i)
        *tok++ = in[i];
    return {static_cast<std::size_t>(tok - tokens), static_cast<std::size_t>(dist - distances)};
}

using TokenCounts = std::array<std::array<std::uint32_t, kTokenKinds>, 4>;

// Four tables, so that a repeated token does not wait on its own count.
ORVANE_HOT void countBody(const std::uint16_t* tok, std::size_t tokens, TokenCounts& counts)
{
    std::size_t k = 0;
    for (; k + 4 <= tokens; k += 4) {
        ++counts[0][tok[k]];
        ++counts[1][tok[k + 1]];
        ++counts[2][tok[k + 2]];
        ++counts[3][tok[k + 3]];
    }
    for (; k < tokens; ++k)
        ++counts[0][tok[k]];
}

// Distance codes 0..29 of a distance d as x = d - 1 (0..32767): the code, its extra bits
// and their value.
ORVANE_HOT unsigned distanceCode(unsigned x)
{
    if (x < 4)
        return x;
    const unsigned top = static_cast<unsigned>(std::bit_width(x)) - 1;  // 2..14
    return 2 * top + ((x >> (top - 1)) & 1);
}
constexpr unsigned distanceExtra(unsigned code)
{
    return code < 4 ? 0 : code / 2 - 1;
}
constexpr unsigned distanceBase(unsigned code)
{
    return code < 4 ? code : (2u | (code & 1)) << (code / 2 - 1);
}

// The distance code's patterns of one block: the code's bits and length.
struct DistanceCode {
    std::array<std::uint32_t, 30> bits;
    std::array<std::uint8_t, 30> lengths;
};

// Adds the distance x = d - 1 of a match.
ORVANE_HOT void addDistance(unsigned x, const DistanceCode& dc, BitWriter& bw)
{
    const unsigned c = distanceCode(x);
    bw.add(dc.bits[c] | (x - distanceBase(c)) << dc.lengths[c], dc.lengths[c] + distanceExtra(c));
}

// Codes the tokens with their patterns (`bits`, `lengths` bits long); a match other than a
// run, whose pattern is that of its length, is followed by its distance, the next of
// `distances`. The bit buffer stays in registers and a whole word is stored without a test:
// after a store at most 7 bits are left, so three tokens that are not such matches fit before
// the next store when none is longer than 18 bits (`three`, true of most blocks), one always
// (a literal or run takes at most 21 bits, a match at most 20 + 28).
ORVANE_HOT void emitBody(const std::uint16_t* tok, std::size_t tokens,
                         const std::uint16_t* distances, const std::uint32_t* bits,
                         const std::uint8_t* lengths, const DistanceCode& dc, bool three,
                         BitWriter& writer)
{
    BitWriter bw = writer;
    std::size_t k = 0;
    if (three) {
        for (; k + 3 <= tokens; k += 3) {
            const unsigned a = tok[k], b = tok[k + 1], c = tok[k + 2];
            if (std::max({a, b, c}) < kMatchToken) {
                bw.add3(bits[a], lengths[a], bits[b], lengths[b], bits[c], lengths[c]);
                bw.store();
                continue;
            }
            for (const unsigned t : {a, b, c}) {
                bw.add(bits[t], lengths[t]);
                if (t >= kMatchToken)
                    addDistance(*distances++, dc, bw);
                bw.store();
            }
        }
    }
    for (; k < tokens; ++k) {
        const unsigned t = tok[k];
        bw.add(bits[t], lengths[t]);
        if (t >= kMatchToken)
            addDistance(*distances++, dc, bw);
        bw.store();
    }
    writer = bw;
}

#define ORVANE_DEFLATE_LOOPS(suffix, attribute)                                                  \
    attribute std::size_t tokeniseRuns##suffix(const std::uint8_t* in, std::size_t n,            \
                                               std::uint64_t* eq, std::uint16_t* tokens)         \
    {                                                                                            \
        return tokeniseRunsBody(in, n, eq, tokens);                                              \
    }                                                                                            \
    attribute std::pair<std::size_t, std::size_t> tokeniseMatches##suffix(                       \
        const std::uint8_t* in, std::size_t n, const std::uint64_t* eq, std::uint16_t* tokens,   \
        std::uint16_t* distances, std::int32_t* table)                                           \
    {                                                                                            \
        return tokeniseMatchesBody(in, n, eq, tokens, distances, table);                         \
    }                                                                                            \
    attribute void count##suffix(const std::uint16_t* tok, std::size_t tokens,                   \
                                 TokenCounts& counts)                                            \
    {                                                                                            \
        countBody(tok, tokens, counts);                                                          \
    }                                                                                            \
    attribute void emit##suffix(const std::uint16_t* tok, std::size_t tokens,                    \
                                const std::uint16_t* distances, const std::uint32_t* bits,       \
                                const std::uint8_t* lengths, const DistanceCode& dc, bool three, \
                                BitWriter& writer)                                               \
    {                                                                                            \
        emitBody(tok, tokens, distances, bits, lengths, dc, three, writer);                      \
    }

struct Loops {
    std::size_t (*tokeniseRuns)(const std::uint8_t*, std::size_t, std::uint64_t*, std::uint16_t*);
    std::pair<std::size_t, std::size_t> (*tokeniseMatches)(const std::uint8_t*, std::size_t,
                                                           const std::uint64_t*, std::uint16_t*,
                                                           std::uint16_t*, std::int32_t*);
    void (*count)(const std::uint16_t*, std::size_t, TokenCounts&);
    void (*emit)(const std::uint16_t*, std::size_t, const std::uint16_t*, const std::uint32_t*,
                 const std::uint8_t*, const DistanceCode&, bool, BitWriter&);
};

ORVANE_DEFLATE_LOOPS(Baseline, )
constexpr Loops kBaseline{tokeniseRunsBaseline, tokeniseMatchesBaseline, countBaseline,
                          emitBaseline};
#if ORVANE_ENCODER_AVX2
ORVANE_DEFLATE_LOOPS(Avx2, [[gnu::target("avx2,bmi,bmi2")]])
constexpr Loops kAvx2{tokeniseRunsAvx2, tokeniseMatchesAvx2, countAvx2, emitAvx2};
#endif
#undef ORVANE_DEFLATE_LOOPS

const Loops& loopsInUse()
{
#if ORVANE_ENCODER_AVX2
    if (encoderLoops() == EncoderLoops::Avx2)
        return kAvx2;
#endif
    return kBaseline;
}

// `buffer` grown to at least n bytes, its data.
std::uint8_t* outputRoom(std::vector<std::uint8_t>& buffer, std::size_t n)
{
    if (buffer.size() < n)
        buffer.resize(n);
    return buffer.data();
}

}  // namespace

// The buffers a deflater codes its blocks in, kept by its thread when it ends for the next
// deflater made there (a PNG band has a deflater of its own), so that their pages are allocated
// and cleared once a thread rather than once a band. Of the block being coded: the input; bit i
// of the mask is set when byte i equals byte i - 1; the tokens are literal bytes, runs (matches
// at distance 1) and other matches; the coded bytes wait in `out` until they go to the sink.
struct BlockScratch {
    std::vector<std::uint8_t> input;
    std::vector<std::uint64_t> equalBits;
    std::vector<std::uint64_t> sampleEqual;  // the mask of the block's first part alone
    std::vector<std::uint16_t> tokens;
    std::vector<std::uint16_t> matchTokens;  // the block's tokens with matches
    std::vector<std::uint16_t> distances;    // of the matches other than runs, less 1
    std::vector<std::int32_t> hashTable;
    std::vector<std::uint8_t> out;
};

using KeptScratch = KeptPerThread<std::unique_ptr<BlockScratch>>;

RleDeflater::RleDeflater(std::function<void(const std::uint8_t*, std::size_t)> sink)
    : sink_(std::move(sink)), scratch_(KeptScratch::take())
{
    if (!scratch_)
        scratch_ = std::make_unique<BlockScratch>();
    scratch_->input.clear();
    scratch_->input.reserve(kBlockBytes);
}

RleDeflater::~RleDeflater()
{
    KeptScratch::giveBack(std::move(scratch_));
}

void RleDeflater::write(const std::uint8_t* data, std::size_t n)
{
    while (n > 0) {
        const std::size_t k = std::min(n, kBlockBytes - scratch_->input.size());
        scratch_->input.insert(scratch_->input.end(), data, data + k);
        data += k;
        n -= k;
        if (scratch_->input.size() == kBlockBytes)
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
    sink_(out_, outUsed_);
    outUsed_ = 0;
}

void RleDeflater::compressBlock()
{
    if (scratch_->input.empty())
        return;
    const std::uint8_t* in = scratch_->input.data();
    const std::size_t n = scratch_->input.size();

    BlockScratch& s = *scratch_;
    const std::size_t dataWords = (n + 63) / 64;
    s.equalBits.assign(dataWords + 2, 0);
    if (s.tokens.size() < n + 16)
        s.tokens.resize(n + 16);  // room for the literals copied 16 at a time
    if (s.distances.size() < n / 4 + 1)
        s.distances.resize(n / 4 + 1);
    const Loops& loops = loopsInUse();
    const std::size_t runTokens = loops.tokeniseRuns(in, n, s.equalBits.data(), s.tokens.data());
    std::vector<std::uint32_t> litFreq, distFreq;
    const auto frequencies = [&](const std::uint16_t* t, std::size_t count, std::size_t matches) {
        TokenCounts counts{};
        loops.count(t, count, counts);
        litFreq.assign(286, 0);
        distFreq.assign(30, 0);
        std::uint64_t extra = 0;  // bits
        for (unsigned k = 0; k < kTokenKinds; ++k) {
            const std::uint32_t c = counts[0][k] + counts[1][k] + counts[2][k] + counts[3][k];
            if (k < 256) {
                litFreq[k] += c;
                continue;
            }
            const unsigned len = k < kMatchToken ? k - kRunToken : k - kMatchToken;
            litFreq[257 + kLengths.code[len]] += c;
            extra += std::uint64_t{c} * kLengthExtra[kLengths.code[len]];
            if (k < kMatchToken)
                distFreq[0] += c;
        }
        for (std::size_t m = 0; m < matches; ++m) {
            const unsigned code = distanceCode(s.distances[m]);
            ++distFreq[code];
            extra += distanceExtra(code);
        }
        ++litFreq[256];  // end of block
        return extra;
    };
    // The bits of the symbols counted in `freq` (those from `first` to `last` only) coded with
    // the lengths `len`.
    const auto bitsOf = [](const std::vector<std::uint32_t>& freq,
                           const std::vector<std::uint8_t>& len, std::size_t first,
                           std::size_t last) {
        std::uint64_t b = 0;
        for (std::size_t s = first; s < last; ++s)
            b += std::uint64_t{freq[s]} * len[s];
        return b;
    };
    // The bits of the tokens counted in litFreq and distFreq with `extra` bits besides, coded
    // with their own Huffman codes, the literal/length code's lengths `litLengths`.
    const auto bitsOfCounts = [&](std::uint64_t extra,
                                  const std::vector<std::uint8_t>& litLengths) {
        return extra + bitsOf(litFreq, litLengths, 0, litFreq.size()) +
               bitsOf(distFreq, codeLengths(distFreq, 15), 0, 30);
    };
    // Whether the literals counted in litFreq are dear, coded with `litLengths`: over 2.5 bits
    // each. Where they are cheap (small residuals, as on smooth maps) repeated strings seldom
    // pay, and the search costs several times the runs.
    const auto dearLiterals = [&](const std::vector<std::uint8_t>& litLengths) {
        const std::uint64_t literals =
            std::accumulate(litFreq.begin(), litFreq.begin() + 256, std::uint64_t{0});
        return literals > 0 && 2 * bitsOf(litFreq, litLengths, 0, 256) > 5 * literals;
    };
    const std::uint64_t runExtra = frequencies(s.tokens.data(), runTokens, 0);
    const std::vector<std::uint8_t> runLengths = codeLengths(litFreq, 15);
    // Runs leave literals; where they are dear (edges, patterns, noise) the block may be coded
    // with matches too, and the one whose codes take fewer bits is written.
    bool useMatches = false;
    std::size_t mTokens = 0, mMatches = 0;
    if (dearLiterals(runLengths)) {
        const std::uint64_t runBits = bitsOfCounts(runExtra, runLengths);
        if (s.matchTokens.size() < n + 16)
            s.matchTokens.resize(n + 16);
        s.hashTable.resize(2 * kHashSize);
        // First the block's first kSampleBytes alone, coded both ways: where repeated strings
        // pay they take far fewer bits than runs there (a half or less), on noisy maps a few per
        // cent more. The whole block is searched unless matches gain nothing on the sample and
        // the sample is mostly dear literals too (at least a bit a byte coded with runs): a
        // sample of runs says nothing of the rest.
        bool worthSearching = true;
        if (n > kSampleBytes) {
            s.sampleEqual.assign((kSampleBytes + 63) / 64 + 2, 0);
            const std::size_t sampleRuns =
                loops.tokeniseRuns(in, kSampleBytes, s.sampleEqual.data(), s.matchTokens.data());
            const std::uint64_t sampleExtra = frequencies(s.matchTokens.data(), sampleRuns, 0);
            const std::vector<std::uint8_t> sampleLengths = codeLengths(litFreq, 15);
            const std::uint64_t sampleRunBits = bitsOfCounts(sampleExtra, sampleLengths);
            if (dearLiterals(sampleLengths) && sampleRunBits >= kSampleBytes) {
                const auto [sTokens, sMatches] = loops.tokeniseMatches(
                    in, kSampleBytes, s.sampleEqual.data(), s.matchTokens.data(),
                    s.distances.data(), s.hashTable.data());
                const std::uint64_t sampleExtraM =
                    frequencies(s.matchTokens.data(), sTokens, sMatches);
                worthSearching =
                    bitsOfCounts(sampleExtraM, codeLengths(litFreq, 15)) < sampleRunBits;
            }
        }
        if (worthSearching) {
            std::tie(mTokens, mMatches) =
                loops.tokeniseMatches(in, n, s.equalBits.data(), s.matchTokens.data(),
                                      s.distances.data(), s.hashTable.data());
            const std::uint64_t extra = frequencies(s.matchTokens.data(), mTokens, mMatches);
            useMatches = bitsOfCounts(extra, codeLengths(litFreq, 15)) < runBits;
        }
        if (!useMatches)
            frequencies(s.tokens.data(), runTokens, 0);
    }
    const std::uint16_t* tok = useMatches ? s.matchTokens.data() : s.tokens.data();
    const std::size_t tokens = useMatches ? mTokens : runTokens;

    // Sized to what this block needs, so that a short stream costs little: each byte coded in
    // at most 16 bits (a match, at most 15 + 5 + 15 + 13 bits, stands for 4 bytes or more, a
    // run, at most 15 + 5 + 15 bits, for 3), after a header of under 400 bytes, and 8 bytes of
    // room for the last whole-word store.
    out_ = outputRoom(s.out, outUsed_ + 2 * n + 4096);

    const std::vector<std::uint8_t> litLen = codeLengths(litFreq, 15);
    const std::vector<std::uint16_t> litCode = canonicalCodes(litLen);
    std::size_t hlit = 286;
    while (hlit > 257 && litLen[hlit - 1] == 0)
        --hlit;
    // With no match at all the distance code is one code of one bit, never used.
    if (std::all_of(distFreq.begin(), distFreq.end(), [](std::uint32_t f) { return f == 0; }))
        distFreq[0] = 1;
    const std::vector<std::uint8_t> distLen = codeLengths(distFreq, 15);
    const std::vector<std::uint16_t> distCode = canonicalCodes(distLen);
    std::size_t hdist = 30;
    while (hdist > 1 && distLen[hdist - 1] == 0)
        --hdist;

    // The code lengths themselves (literal/length then distance) go out as plain code-length
    // symbols 0..15, coded with their own Huffman code.
    std::vector<std::uint8_t> lengths(litLen.begin(), litLen.begin() + static_cast<long>(hlit));
    lengths.insert(lengths.end(), distLen.begin(), distLen.begin() + static_cast<long>(hdist));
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
    putBits(hdist - 1, 5);
    putBits(hclen - 4, 4);
    for (std::size_t c = 0; c < hclen; ++c)
        putBits(clLen[kCodeLengthOrder[c]], 3);
    for (std::uint8_t l : lengths)
        putBits(clCode[l], clLen[l]);

    // Each token's whole bit pattern and length: a literal's code; a run's length code, extra
    // bits and the distance code of distance 1; a match's length code and extra bits (its
    // distance follows apart).
    std::array<std::uint32_t, kTokenKinds> bits{};
    std::array<std::uint8_t, kTokenKinds> bitCount{};
    for (unsigned b = 0; b < 256; ++b) {
        bits[b] = litCode[b];
        bitCount[b] = litLen[b];
    }
    for (unsigned len = 3; len <= kMaxRun; ++len) {
        const unsigned c = kLengths.code[len];
        const unsigned codeLen = litLen[257 + c];
        if (!codeLen)
            continue;  // a length that does not occur in this block
        const std::uint32_t pattern = litCode[257 + c] | ((len - kLengthBase[c]) << codeLen);
        const unsigned patternLen = codeLen + kLengthExtra[c];
        bits[kMatchToken + len] = pattern;
        bitCount[kMatchToken + len] = static_cast<std::uint8_t>(patternLen);
        if (distLen[0]) {
            bits[kRunToken + len] = pattern | std::uint32_t{distCode[0]} << patternLen;
            bitCount[kRunToken + len] = static_cast<std::uint8_t>(patternLen + distLen[0]);
        }
    }
    DistanceCode dc{};
    for (unsigned c = 0; c < 30; ++c) {
        dc.bits[c] = distCode[c];
        dc.lengths[c] = distLen[c];
    }

    BitWriter bw{bitBuffer_, bitCount_, out_ + outUsed_};
    bw.store();
    unsigned longest = 0;
    for (unsigned t = 0; t < kMatchToken; ++t)
        longest = std::max<unsigned>(longest, bitCount[t]);
    loops.emit(tok, tokens, s.distances.data(), bits.data(), bitCount.data(), dc,
               7 + 3 * longest < 64, bw);
    bitBuffer_ = bw.buffer;
    bitCount_ = bw.count;
    outUsed_ = static_cast<std::size_t>(bw.out - out_);
    putBits(litCode[256], litLen[256]);
    flushBits(false);
    scratch_->input.clear();
}

void RleDeflater::finish(bool last)
{
    compressBlock();
    out_ = outputRoom(scratch_->out, outUsed_ + 16);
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
