// The run-length deflater against zlib's inflater: streams of every kind of content, ended as
// the last part or as one part followed by another, inflate to exactly their input.
#include "deflate_rle.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>

namespace orvane::png_detail {
namespace {

// Raw-deflates `parts` one after the other, each but the last ended with finish(false), and
// inflates the whole with zlib.
std::vector<std::uint8_t> roundTrip(const std::vector<std::vector<std::uint8_t>>& parts)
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
    std::size_t total = 0;
    for (const auto& p : parts)
        total += p.size();
    std::vector<std::uint8_t> out(total + 16);
    z_stream z{};
    EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
    z.next_in = stream.data();
    z.avail_in = static_cast<uInt>(stream.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END) << (z.msg ? z.msg : "");
    EXPECT_EQ(z.avail_in, 0u);  // nothing after the final block
    out.resize(out.size() - z.avail_out);
    inflateEnd(&z);
    return out;
}

TEST(RleDeflater, InflatesToItsInput)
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
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> all;
        for (const auto& p : c.parts)
            all.insert(all.end(), p.begin(), p.end());
        EXPECT_TRUE(roundTrip(c.parts) == all);
    }
}

}  // namespace
}  // namespace orvane::png_detail
