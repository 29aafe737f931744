// The run-length deflater against zlib: streams of every kind of content, ended as the last part
// or as one part followed by another, inflate to exactly their input, and are about as small
// as zlib's own run-length strategy makes them, whichever instruction set codes them.
#include "deflate_rle.h"
#include "png_writer_tuning.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>

namespace orvane::png_detail {
namespace {

// Raw-deflates `parts` one after the other, each but the last ended with finish(false).
std::vector<std::uint8_t> deflateParts(const std::vector<std::vector<std::uint8_t>>& parts)
{
    std::vector<std::uint8_t> stream;
    for (std::size_t p = 0; p < parts.size(); ++p) {
        RleDeflater d(
            [&](const std::uint8_t* b, std::size_t n) { stream.insert(stream.end(), b, b + n); });
        // in pieces of awkward sizes, as rows come
        for (std::size_t i = 0; i < parts[p].size(); i += 1001)
            d.write(parts[p].data() + i, std::min<std::size_t>(1001, parts[p].size() - i));
        d.finish(p + 1 == parts.size());
    }
    return stream;
}

// Inflates a raw deflate stream of at most `limit` bytes with zlib.
std::vector<std::uint8_t> inflateRaw(const std::vector<std::uint8_t>& stream, std::size_t limit)
{
    std::vector<std::uint8_t> out(limit + 16);
    z_stream z{};
    EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
    z.next_in = const_cast<std::uint8_t*>(stream.data());
    z.avail_in = static_cast<uInt>(stream.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END) << (z.msg ? z.msg : "");
    EXPECT_EQ(z.avail_in, 0u);  // nothing after the final block
    out.resize(out.size() - z.avail_out);
    inflateEnd(&z);
    return out;
}

// The size of zlib's raw deflate stream of `data` with its run-length strategy, which codes
// the same matches (runs of the byte before, the longest first) with its own blocks.
std::size_t zlibRleSize(const std::vector<std::uint8_t>& data)
{
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_RLE), Z_OK);
    std::vector<std::uint8_t> out(deflateBound(&z, static_cast<uLong>(data.size())));
    z.next_in = const_cast<std::uint8_t*>(data.data());
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    const std::size_t size = out.size() - z.avail_out;
    deflateEnd(&z);
    return size;
}

TEST(RleDeflater, InflatesToItsInputAndCodesEveryRun)
{
    std::mt19937 rng(3);
    auto random = [&](std::size_t n, unsigned mod) {
        std::vector<std::uint8_t> v(n);
        for (auto& b : v)
            b = static_cast<std::uint8_t>(rng() % mod);
        return v;
    };
    auto runs = [&](std::size_t n) {
        std::vector<std::uint8_t> v;
        while (v.size() < n)
            v.insert(v.end(), rng() % 700 + 1, static_cast<std::uint8_t>(rng() % 3));
        v.resize(n);
        return v;
    };
    // stretches of one random value, `a` or `b` bytes long: the shortest runs, where a literal
    // costs much more than a run
    auto runsOf = [&](std::size_t a, std::size_t b, std::size_t n) {
        std::vector<std::uint8_t> v;
        while (v.size() < n)
            v.insert(v.end(), rng() % 2 ? a : b, static_cast<std::uint8_t>(rng()));
        v.resize(n);
        return v;
    };
    // every run length 1..300 once, so every length code and extra-bit value occurs
    std::vector<std::uint8_t> everyRun;
    for (unsigned len = 1; len <= 300; ++len)
        everyRun.insert(everyRun.end(), len, static_cast<std::uint8_t>(len & 1 ? 7 : 9));
    // a skewed distribution, for long codes near the 15-bit limit
    std::vector<std::uint8_t> skewed;
    for (unsigned s = 0; s < 256; ++s)
        skewed.insert(skewed.end(), std::size_t{1} << std::min(s / 12, 17u),
                      static_cast<std::uint8_t>(s));
    std::shuffle(skewed.begin(), skewed.end(), rng);
    // stretches of one byte around each multiple of the longest run, starting at many offsets
    // within the deflater's 64-byte words
    std::vector<std::uint8_t> longStretches;
    for (unsigned k = 0; k < 4; ++k)
        for (unsigned r = 0; r < 6; ++r)
            for (unsigned offset = 0; offset < 64; offset += 7) {
                longStretches.insert(longStretches.end(), offset, static_cast<std::uint8_t>(r));
                longStretches.insert(longStretches.end(), 258 * k + r + 1, 200);
                longStretches.push_back(201);
            }
    // the block size is 2^18 bytes: runs across the first block's end, and inputs of a block
    // and a byte either side of it
    constexpr std::size_t kBlock = std::size_t{1} << 18;
    std::vector<std::uint8_t> runAcrossBlocks = random(kBlock - 5, 256);
    runAcrossBlocks.insert(runAcrossBlocks.end(), 40, 9);
    const std::vector<std::uint8_t> moreRandom = random(3000, 256);
    runAcrossBlocks.insert(runAcrossBlocks.end(), moreRandom.begin(), moreRandom.end());

    const struct {
        const char* name;
        std::vector<std::vector<std::uint8_t>> parts;
    } cases[] = {
        {"one byte", {{42}}},
        {"empty last part", {{1, 2, 3}, {}}},
        {"random bytes", {random(100000, 256)}},
        {"few values", {random(700000, 4)}},
        {"one value, several blocks", {std::vector<std::uint8_t>(1 << 20, 0)}},
        {"runs", {runs(600000)}},
        {"every run length", {everyRun}},
        {"skewed", {skewed}},
        {"three parts", {runs(300000), random(5000, 256), runs(70000)}},
        {"long stretches", {longStretches}},
        {"a run across two blocks", {runAcrossBlocks}},
        {"a block less a byte", {runs(kBlock - 1)}},
        {"a block", {runs(kBlock)}},
        {"a block and a byte", {runs(kBlock + 1)}},
        {"runs of three and four", {runsOf(3, 4, 100000)}},
    };
    struct Restore {
        ~Restore() { useEncoderLoops(EncoderLoops::Avx2); }
    } restore;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> all;
        for (const auto& p : c.parts)
            all.insert(all.end(), p.begin(), p.end());
        // The same bytes from the loops of each instruction set this processor has.
        useEncoderLoops(EncoderLoops::Baseline);
        const std::vector<std::uint8_t> baseline = deflateParts(c.parts);
        useEncoderLoops(EncoderLoops::Avx2);
        const std::vector<std::uint8_t> stream = deflateParts(c.parts);
        EXPECT_TRUE(stream == baseline);
        EXPECT_TRUE(inflateRaw(stream, all.size()) == all);
        // Every run found and well coded: within 2 % of zlib's stream with the same kind of
        // matches, and for the larger header of each of our blocks (its smaller blocks adapt
        // a little better, which counts only where nearly everything is runs).
        if (c.parts.size() == 1 && all.size() >= 50000) {
            const std::size_t blocks = (all.size() >> 18) + 1, zlib = zlibRleSize(all);
            EXPECT_LE(stream.size(), zlib + zlib / 50 + 256 * blocks) << "zlib: " << zlib;
        }
    }
}

// Where literals are dear (here random bytes: a phrase of 7 takes about 2.8 bits a literal,
// longer ones more), the deflater also looks for repeated strings: each case repeats a random
// phrase at one distance, in one block or across a block's
// end. The stream must inflate to its input (zlib refuses a distance beyond the window or before
// the stream's start) and, where the repeats are within the window, be a fraction of the input.
TEST(RleDeflater, CodesRepeatedStringsWhereLiteralsAreDear)
{
    std::mt19937 rng(5);
    auto random = [&](std::size_t n) {
        std::vector<std::uint8_t> v(n);
        for (auto& b : v)
            b = static_cast<std::uint8_t>(rng());
        return v;
    };
    // `phrase` random bytes, then copies of it one after the other up to n bytes in all: each
    // byte after the first phrase equals the byte `phrase` before it.
    auto repeated = [&](std::size_t phrase, std::size_t n) {
        std::vector<std::uint8_t> v = random(phrase);
        while (v.size() < n)
            v.push_back(v[v.size() - phrase]);
        return v;
    };
    constexpr std::size_t kBlock = std::size_t{1} << 18, kWindow = 32768;
    // A phrase that repeats from just before a block's end into the next block.
    std::vector<std::uint8_t> acrossEnd = random(kBlock - 700);
    const std::vector<std::uint8_t> tail(acrossEnd.end() - 1000, acrossEnd.end());
    acrossEnd.insert(acrossEnd.end(), tail.begin(), tail.end());
    // Copies whose last ends exactly at the block's end, and one byte past it.
    const std::vector<std::uint8_t> toTheEnd = repeated(1000, kBlock);
    const std::vector<std::uint8_t> onePast = repeated(1000, kBlock + 1);
    // A block whose first two windows are runs with a random byte every 1000 (few literals, each
    // dear), and then copies of a phrase: the runs tell nothing of what follows them.
    std::vector<std::uint8_t> afterRuns(2 * kWindow + 5000, 0);
    for (std::size_t i = 0; i < afterRuns.size(); i += 1000)
        afterRuns[i] = static_cast<std::uint8_t>(rng());
    const std::vector<std::uint8_t> phrases = repeated(48, kBlock - afterRuns.size());
    afterRuns.insert(afterRuns.end(), phrases.begin(), phrases.end());
    // Noise for two windows, then copies of a phrase: the block's first two windows, where
    // matches gain nothing, decide that it is not searched (the copies go out as literals: the
    // price of not searching noisy maps), and the next block finds them again.
    std::vector<std::uint8_t> afterNoise = random(2 * kWindow);
    const std::vector<std::uint8_t> later = repeated(48, kBlock);
    afterNoise.insert(afterNoise.end(), later.begin(), later.end());

    const struct {
        const char* name;
        std::vector<std::uint8_t> data;
        bool shrinks;
    } cases[] = {
        {"distance 7", repeated(7, 100000), true},
        {"distance 48", repeated(48, 100000), true},
        {"longest matches", repeated(300, 200000), true},
        {"at the window's edge", repeated(kWindow, 5 * kWindow), true},
        {"one past the window", repeated(kWindow + 1, 5 * kWindow), false},
        {"across a block's end", acrossEnd, false},
        {"to the block's end", toTheEnd, true},
        {"one past the block's end", onePast, true},
        {"after runs with a few dear literals", afterRuns, true},
        {"after noise", afterNoise, false},
    };
    struct Restore {
        ~Restore() { useEncoderLoops(EncoderLoops::Avx2); }
    } restore;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        useEncoderLoops(EncoderLoops::Baseline);
        const std::vector<std::uint8_t> baseline = deflateParts({c.data});
        useEncoderLoops(EncoderLoops::Avx2);
        const std::vector<std::uint8_t> stream = deflateParts({c.data});
        EXPECT_TRUE(stream == baseline);
        EXPECT_TRUE(inflateRaw(stream, c.data.size()) == c.data);
        if (c.shrinks)
            EXPECT_LT(stream.size(), c.data.size() / 4);
        else
            EXPECT_GT(stream.size(), c.data.size() / 2);
    }
}

}  // namespace
}  // namespace orvane::png_detail
