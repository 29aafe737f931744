#include "stream.h"

#include "bitmap.h"
#include "bmp.h"
#include "file_writer.h"
#include "png_rows.h"
#include "workers.h"

#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <algorithm>
#include <atomic>
#include <exception>
#include <stdexcept>
#include <thread>
#include <vector>

namespace orvane::cli {

namespace {

class RawBands final : public HeightBands {
public:
    RawBands(const std::string& path, const RawOptions& options) : reader_(path, options) {}
    bool streams() const { return reader_.streams(); }
    int width() const override { return reader_.width(); }
    int height() const override { return reader_.height(); }
    int depth() const override { return 16; }
    void read(int y, int n, std::uint16_t* out) override { reader_.read(y, n, out); }

private:
    RawRowReader reader_;
};

class BmpBands final : public HeightBands {
public:
    BmpBands(const std::string& path, Channel channel)
        : reader_(path),
          shift_(channel == Channel::Red     ? 16
                 : channel == Channel::Green ? 8
                                             : 0)
    {
    }
    bool streams() const { return reader_.streams(); }
    int width() const override { return reader_.width(); }
    int height() const override { return reader_.height(); }
    int depth() const override { return 8; }
    void read(int y, int n, std::uint16_t* out) override
    {
        const std::size_t count = static_cast<std::size_t>(width()) * static_cast<std::size_t>(n);
        words_.resize(count);
        reader_.read(y, n, words_.data());
        for (std::size_t i = 0; i < count; ++i)
            out[i] = static_cast<std::uint16_t>((words_[i] >> shift_) & 0xFFu);
    }

private:
    BmpRowReader reader_;
    int shift_;
    std::vector<std::uint32_t> words_;
};

// A PNG's rows come top first only. The last rows decoded are kept, enough for the overlap of
// one band with the next (2 r rows, r at most 2); rows before them mean reading the image data
// again from its start. With wrapped edges the stream asks for the first and last rows before
// the first band: that is a first pass over the whole image data (unfiltered, not converted),
// and the bands then read it again.
class PngBands final : public HeightBands {
public:
    PngBands(const std::string& path, const PngChannelChoice& keep) : reader_(path, keep)
    {
        const std::size_t w = static_cast<std::size_t>(std::max(0, reader_.facts().width));
        for (auto& k : kept_)
            k.samples.resize(w);
    }
    bool streams() const { return reader_.facts().streams; }
    int width() const override { return reader_.facts().width; }
    int height() const override { return reader_.facts().height; }
    int depth() const override { return reader_.facts().depth; }
    void read(int y, int n, std::uint16_t* out) override
    {
        const std::size_t w = static_cast<std::size_t>(width());
        for (int i = 0; i < n; ++i)
            std::copy_n(row(y + i), w, out + w * static_cast<std::size_t>(i));
    }

private:
    const std::uint16_t* row(int y)
    {
        Kept& slot = kept_[static_cast<std::size_t>(y) % kept_.size()];
        if (slot.y == y)
            return slot.samples.data();
        if (y < reader_.row())
            restart();
        // Rows too far above y to be kept are only unfiltered.
        while (reader_.row() < y) {
            const int at = reader_.row();
            if (at + static_cast<int>(kept_.size()) > y) {
                Kept& k = kept_[static_cast<std::size_t>(at) % kept_.size()];
                k.y = -1;
                reader_.next(k.samples.data());
                k.y = at;
            } else {
                reader_.next(nullptr);
            }
        }
        slot.y = -1;
        reader_.next(slot.samples.data());
        slot.y = y;
        return slot.samples.data();
    }

    void restart()
    {
        // The bands go down the image with an overlap the kept rows hold: only the rows for
        // wrapped edges, asked first, send the reading back to the top, once.
        if (restarted_)
            throw std::logic_error("PngBands: the image data read a third time");
        restarted_ = true;
        for (auto& k : kept_)
            k.y = -1;
        reader_.restart();
    }

    struct Kept {
        int y = -1;
        std::vector<std::uint16_t> samples;
    };
    PngRowReader reader_;
    std::array<Kept, 4> kept_;
    bool restarted_ = false;
};

// About this many bytes of the map in a band, when the caller does not say.
constexpr std::size_t kBandBytes = std::size_t{1} << 20;

using Pieces = std::span<const std::span<const std::uint8_t>>;

// The normal map's file made a band at a time, as the writer asks for its bytes.
class NormalMapStream final : public PieceStream {
public:
    NormalMapStream(HeightBands& heights, const NormalMapOptions& filter, OutputFormat format,
                    int depth, PngCompression compression, unsigned threads, int bandRows)
        : heights_(heights),
          filter_(filter),
          format_(format),
          depth_(depth),
          w_(heights.width()),
          h_(heights.height()),
          r_(kernelRadius(filter.kernel)),
          width_(static_cast<std::size_t>(w_))
    {
        if (format != OutputFormat::Png && depth != 8)
            throw std::invalid_argument("a BMP or TGA normal map has 8 bits a sample");
        const std::size_t rowBytes = width_ * (depth == 16 ? 6 : 4);
        threads_ = threads > 0 ? threads : std::max(1u, std::thread::hardware_concurrency());
        // A wide image's band still has a part for every thread.
        const std::size_t rows =
            std::max(kBandBytes / rowBytes, std::size_t{threads_} * std::size_t{kRowsPerPart});
        band_ =
            bandRows > 0
                ? bandRows
                : static_cast<int>(std::clamp<std::size_t>(rows, 1, static_cast<std::size_t>(h_)));
        if (format == OutputFormat::Png)
            png_ = std::make_unique<PngRowWriter>(w_, h_, depth, compression);
        // With wrapped edges the first band reads the last rows and the last band the first:
        // both are read once, here.
        if (filter.edges == Edges::Wrap) {
            topCount_ = std::min(r_, h_);
            bottomCount_ = std::min(r_, h_);
            top_.resize(width_ * static_cast<std::size_t>(topCount_));
            bottom_.resize(width_ * static_cast<std::size_t>(bottomCount_));
            heights_.read(0, topCount_, top_.data());
            heights_.read(h_ - bottomCount_, bottomCount_, bottom_.data());
        }
    }

    Pieces next() override
    {
        pending_.clear();
        spans_.clear();
        while (spans_.empty() && nextBand()) {
            if (format_ == OutputFormat::Png)
                pngPieces();
            else if (format_ == OutputFormat::Bmp)
                bmpPieces();
            else
                tgaPieces();
        }
        return spans_;
    }

private:
    // Computes the next band of the map in file order; false when there is none left.
    bool nextBand()
    {
        if (done_ == h_)
            return false;
        const bool topFirst = format_ == OutputFormat::Png;
        y0_ = topFirst ? done_ : std::max(0, h_ - done_ - band_);
        y1_ = topFirst ? std::min(h_, done_ + band_) : h_ - done_;
        done_ += y1_ - y0_;

        // The band's rows and the r above and below it that lie inside the image.
        lo_ = std::max(0, y0_ - r_);
        hi_ = std::min(h_, y1_ + r_);
        in_.resize(width_ * static_cast<std::size_t>(hi_ - lo_));
        heights_.read(lo_, hi_ - lo_, in_.data());

        const std::size_t rows = static_cast<std::size_t>(y1_ - y0_);
        if (depth_ == 8)
            words_.resize(width_ * rows);
        else
            triples_.resize(3 * width_ * rows);
        computeBand();
        return true;
    }

    // Row y of the heights, from the band read or from the rows kept for the edges.
    const std::uint16_t* row(int y) const
    {
        if (y >= lo_ && y < hi_)
            return in_.data() + width_ * static_cast<std::size_t>(y - lo_);
        if (y < topCount_)
            return top_.data() + width_ * static_cast<std::size_t>(y);
        if (y >= h_ - bottomCount_)
            return bottom_.data() + width_ * static_cast<std::size_t>(y - (h_ - bottomCount_));
        throw std::logic_error("streamNormalMap: row " + std::to_string(y) +
                               " is not held for this band");
    }

    // Rows [y0_, y1_) of the map, cut into parts for the threads; the parts follow the band's
    // size alone, and each part's rows are exactly those of the whole map.
    void computeBand()
    {
        const int rows = y1_ - y0_;
        const unsigned parts =
            std::min(threads_, static_cast<unsigned>(std::max(1, rows / kRowsPerPart)));
        std::vector<std::exception_ptr> errors(parts);
        std::atomic<unsigned> nextPart{0};
        const HeightRowReader reader = [this](int y) { return row(y); };
        auto work = [&] {
            for (unsigned i = nextPart++; i < parts; i = nextPart++) {
                const int begin = y0_ + static_cast<int>(static_cast<long long>(rows) * i / parts);
                const int end =
                    y0_ + static_cast<int>(static_cast<long long>(rows) * (i + 1) / parts);
                try {
                    NormalMapRows maker(w_, h_, heights_.depth(), reader, filter_, depth_, begin,
                                        end);
                    for (int y = begin; y < end; ++y) {
                        const auto at = static_cast<std::size_t>(y - y0_);
                        if (depth_ == 8)
                            maker.next(words_.data() + width_ * at);
                        else
                            maker.next(triples_.data() + 3 * width_ * at);
                    }
                } catch (...) {
                    errors[i] = std::current_exception();
                }
            }
        };
        if (parts == 1)
            work();
        else
            runOnThreads(parts, work);
        for (const auto& e : errors)
            if (e)
                std::rethrow_exception(e);
    }

    void pngPieces()
    {
        for (int y = y0_; y < y1_; ++y) {
            const auto at = static_cast<std::size_t>(y - y0_);
            ByteBlocks blocks = depth_ == 8 ? png_->add(words_.data() + width_ * at)
                                            : png_->add(triples_.data() + 3 * width_ * at);
            for (auto& b : blocks)
                pending_.push_back(std::move(b));
        }
        for (const auto& b : pending_)
            spans_.emplace_back(b);
    }

    void bmpPieces()
    {
        if (!headerGiven_) {
            bmpHeader_ = bmp32Header(w_, h_);
            spans_.emplace_back(bmpHeader_);
            headerGiven_ = true;
        }
        // The words are 0x00RRGGBB: on a little-endian machine already B, G, R, X.
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(words_.data());
        for (int y = y1_ - 1; y >= y0_; --y)
            spans_.emplace_back(bytes + 4 * width_ * static_cast<std::size_t>(y - y0_), 4 * width_);
    }

    void tgaPieces()
    {
        if (!headerGiven_) {
            tgaHeader_ = tga24Header(w_, h_);
            spans_.emplace_back(tgaHeader_);
            headerGiven_ = true;
        }
        tga_.resize(3 * width_ * static_cast<std::size_t>(y1_ - y0_));
        std::uint8_t* p = tga_.data();
        for (int y = y1_ - 1; y >= y0_; --y, p += 3 * width_)
            tga24Row(words_.data() + width_ * static_cast<std::size_t>(y - y0_), w_, p);
        spans_.emplace_back(tga_);
    }

    // Fewer rows than this are not worth a thread of their own.
    static constexpr int kRowsPerPart = 8;

    HeightBands& heights_;
    NormalMapOptions filter_;
    OutputFormat format_;
    int depth_;
    int w_;
    int h_;
    int r_;
    std::size_t width_;
    int band_ = 1;
    unsigned threads_ = 1;

    int done_ = 0;  // rows of the map made
    int y0_ = 0;    // the band being written: rows [y0_, y1_)
    int y1_ = 0;
    int lo_ = 0;  // the heights read for it: rows [lo_, hi_)
    int hi_ = 0;
    std::vector<std::uint16_t> in_;
    int topCount_ = 0;  // the first and last rows, kept for wrapped edges
    int bottomCount_ = 0;
    std::vector<std::uint16_t> top_;
    std::vector<std::uint16_t> bottom_;

    std::vector<std::uint32_t> words_;    // the band's map, 8-bit
    std::vector<std::uint16_t> triples_;  // or 16-bit
    std::unique_ptr<PngRowWriter> png_;
    ByteBlocks pending_;
    std::vector<std::uint8_t> tga_;
    std::array<std::uint8_t, 54> bmpHeader_{};
    std::array<std::uint8_t, 18> tgaHeader_{};
    bool headerGiven_ = false;
    std::vector<std::span<const std::uint8_t>> spans_;
};

}  // namespace

std::unique_ptr<HeightBands> rawBands(const std::string& path, const RawOptions& options)
{
    auto bands = std::make_unique<RawBands>(path, options);
    if (!bands->streams())
        return nullptr;
    return bands;
}

std::unique_ptr<HeightBands> pngBands(const std::string& path, const PngChannelChoice& keep)
{
    auto bands = std::make_unique<PngBands>(path, keep);
    if (!bands->streams())
        return nullptr;
    return bands;
}

std::unique_ptr<HeightBands> bmpBands(const std::string& path, Channel channel)
{
    if (channel == Channel::Alpha)
        return nullptr;
    auto bands = std::make_unique<BmpBands>(path, channel);
    if (!bands->streams())
        return nullptr;
    return bands;
}

bool streamsOut(OutputFormat format)
{
    return format == OutputFormat::Png || format == OutputFormat::Bmp ||
           format == OutputFormat::Tga;
}

void streamNormalMap(HeightBands& heights, const NormalMapOptions& filter, OutputFormat format,
                     int depth, PngCompression compression, const std::string& output,
                     unsigned threads, int bandRows)
{
    if (!streamsOut(format))
        throw std::invalid_argument("streamNormalMap: a format that is not written in bands");
    if (format != OutputFormat::Png && !TBitmap::sizeAllowed(heights.width(), heights.height()))
        throw std::invalid_argument("streamNormalMap: a BMP or TGA map beyond the bitmap limits");
#if defined(__GLIBC__)
    // Each band allocates and frees the same few MiB (its rows, the map, the compressed blocks).
    // glibc would give the top of the heap back to the system after every band and take fresh
    // pages, each a page fault, for the next: keep what was freed, and serve the blocks from the
    // heap, for the rest of the process.
    ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 256 << 20);
#endif
    NormalMapStream stream(heights, filter, format, depth, compression, threads, bandRows);
    if (output == "-")
        writeIntoDescriptor(STDOUT_FILENO, output, stream);
    else
        writeFileReplacing(output, stream);
}

}  // namespace orvane::cli
