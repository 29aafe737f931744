// A PNG heightmap's normal map encoded while the heightmap is decoded: the bytes of the plain
// way for every thread count and option, and a heightmap that turns out damaged half-way
// reported as such, whatever the encoder's threads were waiting for.
#include "pipeline.h"

#include "png_files.h"
#include "png_reader_paths.h"
#include "scratch_files.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace orvane::cli {
namespace {

using test_support::TempDir;
using test_support::writeBytes;

// A non-interlaced PNG of `channels` (1 grey, 3 RGB) samples of `depth` bits, rows unfiltered;
// `badRow`, if any, gets the filter type 7, which does not exist.
std::vector<std::uint8_t> pngOf(const std::vector<std::uint16_t>& samples, int width, int height,
                                int channels, int depth, int badRow = -1)
{
    return test_support::pngFile(samples, width, height, channels, depth, badRow);
}

// Smooth random heights, so that most pixels take the fast path and the bands differ.
std::vector<std::uint16_t> walk(std::size_t n, int depth, unsigned seed)
{
    std::mt19937 rng(seed);
    std::vector<std::uint16_t> v(n);
    int h = 1 << (depth - 1);
    for (auto& s : v) {
        h = std::clamp(h + static_cast<int>(rng() % 9) - 4, 0, (1 << depth) - 1);
        s = static_cast<std::uint16_t>(h);
    }
    return v;
}

std::vector<std::uint8_t> join(const ByteBlocks& blocks)
{
    std::vector<std::uint8_t> all;
    for (const auto& b : blocks)
        all.insert(all.end(), b.begin(), b.end());
    return all;
}

TEST(Pipeline, GivesThePlainWaysBytes)
{
    TempDir dir;
    // One band; several bands for two and three threads (at least 1 MiB of output rows each).
    const struct {
        int width, height, depth;
    } sizes[] = {{5, 3, 16}, {700, 1100, 16}, {1500, 1200, 8}};
    // Sobel5's bands read two rows above and below: a band waits for the rows it reads.
    NormalMapOptions sobel5 = {1.0L, false, Edges::Wrap, Kernel::Sobel5, true, true};
    NormalMapOptions clamped5 = {0.5L, false, Edges::Clamp, Kernel::Sobel5};
    clamped5.normalZ = NormalZ::Unsigned;
    const NormalMapOptions options[] = {{}, {2.5L, true, Edges::Clamp}, sobel5, clamped5};
    for (const auto& s : sizes) {
        const auto samples = walk(static_cast<std::size_t>(s.width) * s.height, s.depth, 3);
        const std::string file = dir.file("h.png");
        writeBytes(file, pngOf(samples, s.width, s.height, 1, s.depth));
        const HeightField field{samples.data(), s.width, s.height, s.depth};
        for (const auto& o : options) {
            for (int outDepth : {8, 16}) {
                for (unsigned threads : {1u, 2u, 3u}) {
                    SCOPED_TRACE(std::to_string(s.width) + " x " + std::to_string(s.height) +
                                 ", output " + std::to_string(outDepth) + "-bit, " +
                                 (o.edges == Edges::Clamp ? "clamp, " : "wrap, ") +
                                 (o.kernel == Kernel::Sobel5 ? "sobel5, " : "") +
                                 std::to_string(threads) + " threads");
                    const DecodedAndEncoded got =
                        readPngEncodingNormalMap(file, o, outDepth, threads);
                    EXPECT_EQ(got.image.samples, samples);
                    ASSERT_EQ(got.png.has_value(), threads >= 2);
                    if (got.png) {
                        EXPECT_EQ(join(*got.png),
                                  join(encodeNormalMapPng(field, o, outDepth, threads)));
                    }
                }
            }
        }
    }
}

// The DDS file made while the heightmap is decoded is the one made from the whole heightmap.
TEST(Pipeline, DdsGivesThePlainWaysBytes)
{
    TempDir dir;
    const struct {
        int width, height, depth;
    } sizes[] = {{5, 3, 16}, {300, 170, 16}, {129, 77, 8}};
    const NormalMapOptions options[] = {{}, {2.5L, true, Edges::Clamp}};
    for (const auto& s : sizes) {
        const auto samples = walk(static_cast<std::size_t>(s.width) * s.height, s.depth, 3);
        const std::string file = dir.file("h.png");
        writeBytes(file, pngOf(samples, s.width, s.height, 1, s.depth));
        const HeightField field{samples.data(), s.width, s.height, s.depth};
        for (const auto& o : options) {
            DdsOptions dds;
            dds.edges = o.edges;
            for (unsigned threads : {1u, 2u, 3u}) {
                SCOPED_TRACE(std::to_string(s.width) + " x " + std::to_string(s.height) + ", " +
                             (o.edges == Edges::Clamp ? "clamp, " : "wrap, ") +
                             std::to_string(threads) + " threads");
                const DecodedAndEncoded got = readPngEncodingNormalMapDds(file, o, dds, threads);
                EXPECT_EQ(got.image.samples, samples);
                ASSERT_EQ(got.png.has_value(), threads >= 2);
                if (got.png) {
                    EXPECT_EQ(join(*got.png), join(encodeNormalMapDds(field, o, dds, threads)));
                }
            }
        }
    }
}

TEST(Pipeline, LeavesImagesWithSeveralChannelsToTheCaller)
{
    TempDir dir;
    const auto samples = walk(3 * 40 * 30, 8, 4);
    writeBytes(dir.file("rgb.png"), pngOf(samples, 40, 30, 3, 8));
    const DecodedAndEncoded got = readPngEncodingNormalMap(dir.file("rgb.png"), {}, 8, 2);
    EXPECT_FALSE(got.png.has_value());
    EXPECT_EQ(got.image.channels, 3);
    EXPECT_EQ(got.image.samples, samples);
}

// A row that cannot be decoded, after the encoder has started on the rows above it: the
// decoder's error, with every band stopped (a band left waiting would hang the test).
TEST(Pipeline, AHeightmapDamagedHalfWayIsItsDecodingError)
{
    TempDir dir;
    const int w = 1500, h = 1200;
    const auto samples = walk(static_cast<std::size_t>(w) * h, 16, 5);
    for (int badRow : {1, 700, h - 1}) {
        writeBytes(dir.file("bad.png"), pngOf(samples, w, h, 1, 16, badRow));
        for (Edges edges : {Edges::Wrap, Edges::Clamp}) {
            for (unsigned threads : {2u, 3u}) {
                try {
                    readPngEncodingNormalMap(dir.file("bad.png"), {1.0L, false, edges}, 8, threads);
                    ADD_FAILURE() << "row " << badRow << ": no error";
                } catch (const PngError& e) {
                    EXPECT_EQ(e.code(), PngErrorCode::BadFilter) << e.what();
                    EXPECT_NE(std::string(e.what()).find("row " + std::to_string(badRow)),
                              std::string::npos)
                        << e.what();
                }
            }
        }
    }
}

// Under a limit of one process for its user, a process can start no thread: the conversion still
// gives the same bytes on the calling thread alone (the overlap, the filter's parts and the
// encoder's bands all fall back). Run in a child that takes an unused user id, as only root can.
TEST(Pipeline, AllThreadsRefusedStillGivesTheSameBytes)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run a child under another user's process limit";
    TempDir dir;
    const int w = 1100, h = 1000;
    const auto samples = walk(static_cast<std::size_t>(w) * h, 16, 6);
    const std::string file = dir.file("h.png");
    writeBytes(file, pngOf(samples, w, h, 1, 16));
    ::chmod(dir.path().c_str(), 0755);
    ::chmod(file.c_str(), 0644);
    const HeightField field{samples.data(), w, h, 16};
    const NormalMapOptions options{1.5L, false, Edges::Clamp};
    const auto wantPng = join(encodeNormalMapPng(field, options, 8, 4));
    std::vector<std::uint32_t> wantWords(static_cast<std::size_t>(w) * h);
    normalMap8(field, options, wantWords.data(), 1);

    enum Outcome { Same = 0, Different = 1, Threw = 2, ThreadsNotRefused = 3 };
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const rlimit one{1, 1};
        if (::setgid(54321) != 0 || ::setuid(54321) != 0 || ::setrlimit(RLIMIT_NPROC, &one) != 0)
            ::_exit(ThreadsNotRefused);
        try {
            std::thread probe([] {});
            probe.join();
            ::_exit(ThreadsNotRefused);
        } catch (const std::system_error&) {
        }
        try {
            DecodedAndEncoded got = readPngEncodingNormalMap(file, options, 8, 4);
            const HeightField decoded{got.image.samples.data(), w, h, 16};
            const auto png =
                got.png ? join(*got.png) : join(encodeNormalMapPng(decoded, options, 8, 4));
            std::vector<std::uint32_t> words(wantWords.size());
            normalMap8(decoded, options, words.data(), 4);
            ::_exit(png == wantPng && words == wantWords ? Same : Different);
        } catch (...) {
            ::_exit(Threw);
        }
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(WEXITSTATUS(status), ThreadsNotRefused) << "the child could start a thread";
    EXPECT_EQ(WEXITSTATUS(status), Same) << "1: different bytes, 2: the conversion threw";
}

}  // namespace
}  // namespace orvane::cli
