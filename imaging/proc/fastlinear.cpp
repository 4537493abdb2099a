// rfFastLinear with 17-bit fractions (no weight lists), and the gray scaling of Bw1 sources used by
// rfFastLinear, rfBilinear and rfBicubic.

#include "imaging/core/ielimits.h"
#include "imaging/core/procrows.h"
#include "resample_p.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace pixmill::resample {

using namespace procrows;

namespace {

constexpr int32_t One17 = 131072; // 1.0 in the 17-bit fractions

// Source row y as bytes of `channels` channels (Bw1 bits become 0 or 255).
const uint8_t* SourceBytes(TIEBitmap& source, int32_t y, bool bits, std::vector<uint8_t>& scratch)
{
    // scratch must already hold one byte per source column; its size sets how many bits are
    // expanded.
    const uint8_t* s = source.RowPointer(y);
    if (!bits)
        return s;
    for (size_t x = 0; x < scratch.size(); ++x)
        scratch[x] = BitAt(s, static_cast<int64_t>(x)) ? 255 : 0;
    return scratch.data();
}

// Example: a 10, b 20 and fraction 65536 (one half) give 15. a 20, b 10 and fraction 1 give 19,
// since -10 >> 17 is -1.
inline uint8_t Blend(int32_t a, int32_t b, int32_t fraction)
{
    // floor((b - a) * fraction / 131072): the shift rounds toward minus infinity.
    return static_cast<uint8_t>(a + (((b - a) * fraction) >> 17));
}

// Both passes through a work image of output width by source height. interpolateAlways drops the
// averaging branch of shrinking axes (the Bw1 variant).
void LinearPasses(TIEBitmap& source, TIEBitmap& dest, int channels, bool bits, bool grayToRgb, bool interpolateAlways,
    const TIEProgressEvent* progress)
{
    const int32_t srcW = source.Width(), srcH = source.Height(), w = dest.Width(), h = dest.Height();
    // A ratio above 1 means that axis enlarges, and that chooses interpolation over averaging
    // below.
    const double rx = double(w) / srcW, ry = double(h) / srcH;
    // Progress counts srcH rows of the first pass plus h rows of the second, so both passes share
    // one 0 to 100 scale.
    const double steps = double(srcH) + double(h) + 0.5;
    const int64_t workRow = int64_t(w) * channels;
    // A negative byte count for the w by srcH work image is treated as an allocation failure
    // before anything is built.
    if (IEImageBytes(w, srcH, 8 * channels) < 0)
        throw std::bad_alloc();

    std::vector<int32_t> c(static_cast<size_t>(w)), q(static_cast<size_t>(w)), e(static_cast<size_t>(w));
    // For each output column, c is the source column it starts at, q is the 17-bit distance past
    // it, and e is the last column of its averaging window. Example: srcW 10 and w 4 (rx 0.4); x 1
    // gives at 2.5, c 2, q 65536 and e trunc(2 / 0.4) = 5, so a shrinking pass averages columns 2
    // to 5. The 1e-10 keeps a quotient that should be whole from truncating one short.
    for (int32_t x = 0; x < w; ++x) {
        const double at = x / rx;
        const int32_t ci = std::min<int32_t>(static_cast<int32_t>(std::trunc(at)), srcW - 1);
        c[x] = ci;
        q[x] = static_cast<int32_t>(std::trunc((at - ci) * One17));
        const int32_t ei = static_cast<int32_t>(std::trunc(std::min(x + 1, w - 1) / rx + 1e-10));
        e[x] = std::clamp(ei, ci, srcW - 1);
    }
    const bool interpolateX = interpolateAlways || rx > 1.0;
    const bool interpolateY = interpolateAlways || ry > 1.0;

    std::vector<uint8_t> work(static_cast<size_t>(workRow * srcH));
    std::vector<uint8_t> expanded(bits ? static_cast<size_t>(srcW) : 0);
    {
        TAccessScope readSource(source, ReadRows);
        for (int32_t y = 0; y < srcH; ++y) {
            const uint8_t* s = SourceBytes(source, y, bits, expanded);
            uint8_t* out = work.data() + workRow * y;
            for (int32_t x = 0; x < w; ++x) {
                const int64_t a = int64_t(c[x]) * channels;
                if (interpolateX) {
                    // The last source column blends with itself.
                    const int64_t b = int64_t(std::min(c[x] + 1, srcW - 1)) * channels;
                    for (int ch = 0; ch < channels; ++ch)
                        *out++ = Blend(s[a + ch], s[b + ch], q[x]);
                } else {
                    // The window c..e is inclusive, and e is clamped to at least c, so count is at
                    // least 1.
                    const int64_t count = int64_t(e[x]) - c[x] + 1;
                    for (int ch = 0; ch < channels; ++ch) {
                        int64_t sum = 0;
                        for (int64_t i = a + ch; i <= int64_t(e[x]) * channels + ch; i += channels)
                            sum += s[i];
                        *out++ = static_cast<uint8_t>(sum / count);
                    }
                }
            }
            Report(progress, static_cast<int>(double(int64_t(y) * 100) / steps));
        }
    }

    std::vector<uint8_t> line(static_cast<size_t>(workRow));
    std::vector<int64_t> sums(interpolateY ? 0 : static_cast<size_t>(workRow));
    TAccessScope writeDest(dest, WriteRows);
    for (int32_t y = 0; y < h; ++y) {
        const double at = y / ry;
        // r is the upper work row for this output row.
        const int32_t r = std::min<int32_t>(static_cast<int32_t>(std::trunc(at)), srcH - 1);
        if (interpolateY) {
            const int32_t fraction = static_cast<int32_t>(std::trunc((at - r) * One17));
            const uint8_t* a = work.data() + workRow * r;
            // The bottom work row pairs with itself.
            const uint8_t* b = work.data() + workRow * (r + 1 < srcH ? r + 1 : r);
            for (int64_t i = 0; i < workRow; ++i)
                line[i] = Blend(a[i], b[i], fraction);
        } else {
            // The window runs from r to the start of the next output row, clamped so it neither
            // ends before r nor passes the last source row.
            const int32_t last = std::clamp(static_cast<int32_t>(std::trunc(std::min(y + 1, h - 1) / ry)), r, srcH - 1);
            std::fill(sums.begin(), sums.end(), int64_t(0));
            for (int32_t k = r; k <= last; ++k) {
                const uint8_t* a = work.data() + workRow * k;
                for (int64_t i = 0; i < workRow; ++i)
                    sums[i] += a[i];
            }
            const int64_t count = int64_t(last) - r + 1;
            for (int64_t i = 0; i < workRow; ++i)
                line[i] = static_cast<uint8_t>(sums[i] / count);
        }
        uint8_t* d = dest.RowPointer(y);
        // Bw1 input was expanded to one gray channel; each gray byte becomes three equal bytes of
        // the Rgb24 destination.
        if (grayToRgb)
            for (int32_t x = 0; x < w; ++x)
                std::memset(d + 3 * int64_t(x), line[x], 3);
        else
            std::memcpy(d, line.data(), line.size());
        Report(progress, static_cast<int>(double((int64_t(srcH) + y) * 100) / steps));
    }
}

// Both axes shrink: each output pixel is the average of the source bits under its window.
void Bw1WindowAverage(TIEBitmap& source, TIEBitmap& dest, const TIEProgressEvent* progress)
{
    const int32_t srcW = source.Width(), srcH = source.Height(), w = dest.Width(), h = dest.Height();
    // Both ratios exceed 1 here. Output column k covers source columns from trunc(k·gx − gx/2) to
    // trunc(k·gx + gx/2), clamped to the image. With srcW 10 and w 4 (gx 2.5), k 0 covers 0..1 and
    // k 1 covers 1..3, so windows can overlap.
    const double gx = double(srcW) / w, gy = double(srcH) / h;
    std::vector<int32_t> c0(static_cast<size_t>(w)), c1(static_cast<size_t>(w));
    for (int32_t k = 0; k < w; ++k) {
        c0[k] = std::clamp<int32_t>(static_cast<int32_t>(std::trunc(k * gx - gx / 2)), 0, srcW - 1);
        c1[k] = std::clamp<int32_t>(static_cast<int32_t>(std::trunc(k * gx + gx / 2)), 0, srcW - 1);
    }
    // prefix[0] stays 0, and prefix[x + 1] sums columnSums up to x, so each column window's total
    // needs one subtraction.
    std::vector<int64_t> prefix(static_cast<size_t>(srcW) + 1);
    std::vector<int64_t> columnSums(static_cast<size_t>(srcW));
    TAccessScope readSource(source, ReadRows);
    TAccessScope writeDest(dest, WriteRows);
    std::vector<uint8_t> line(static_cast<size_t>(w) * 3);
    for (int32_t m = 0; m < h; ++m) {
        const int32_t r0 = std::clamp<int32_t>(static_cast<int32_t>(std::trunc(m * gy - gy / 2)), 0, srcH - 1);
        const int32_t r1
            = std::clamp<int32_t>(static_cast<int32_t>(std::trunc(m * gy + std::trunc(gy) / 2)), 0, srcH - 1);
        std::fill(columnSums.begin(), columnSums.end(), int64_t(0));
        for (int32_t r = r0; r <= r1; ++r) {
            const uint8_t* s = source.RowPointer(r);
            for (int32_t x = 0; x < srcW; ++x)
                columnSums[x] += BitAt(s, x) ? 255 : 0;
        }
        for (int32_t x = 0; x < srcW; ++x)
            prefix[x + 1] = prefix[x] + columnSums[x];
        // rows is the height of the row window, never less than 1.
        const int64_t rows = int64_t(std::max(r1 - r0, 0)) + 1;
        for (int32_t k = 0; k < w; ++k) {
            const int32_t a = c0[k], b = std::max(c1[k], c0[k]);
            const int64_t count = (int64_t(b) - a + 1) * rows;
            // The mean of the 0 and 255 values under the window becomes one gray level, written to
            // all three channels.
            std::memset(line.data() + 3 * int64_t(k), static_cast<int>((prefix[b + 1] - prefix[a]) / count), 3);
        }
        std::memcpy(dest.RowPointer(m), line.data(), line.size());
        ReportRows(progress, m + 1, h);
    }
}

} // namespace

// Only matching Rgb24 or Gray8 formats are handled; any other format, or an empty bitmap, returns
// with dest unwritten.
void FastLinearResample(TIEBitmap& source, TIEBitmap& dest, const TIEProgressEvent* progress)
{
    const TIEPixelFormat f = source.PixelFormat();
    if (!HasPixels(source) || !HasPixels(dest) || dest.PixelFormat() != f
        || (f != TIEPixelFormat::Rgb24 && f != TIEPixelFormat::Gray8))
        return;
    // Equal sizes copy the rows directly instead of resampling.
    if (source.Width() == dest.Width() && source.Height() == dest.Height()) {
        CopyRows(source, dest);
        return;
    }
    LinearPasses(source, dest, f == TIEPixelFormat::Rgb24 ? 3 : 1, false, false, false, progress);
}

void Bw1GrayResample(TIEBitmap& source, TIEBitmap& dest, const TIEProgressEvent* progress)
{
    if (!HasPixels(source) || !HasPixels(dest) || source.PixelFormat() != TIEPixelFormat::Bw1
        || dest.PixelFormat() != TIEPixelFormat::Rgb24)
        return;
    const double rx = double(dest.Width()) / source.Width(), ry = double(dest.Height()) / source.Height();
    // When either axis enlarges, both passes interpolate, even along a shrinking axis. Bits are
    // averaged by window only when both axes shrink.
    if (rx >= 1.0 || ry >= 1.0)
        LinearPasses(source, dest, 1, true, true, true, progress);
    else
        Bw1WindowAverage(source, dest, progress);
}

} // namespace pixmill::resample
