// rfBilinear and rfBicubic: every output pixel adds up the source samples it covers, weighted by the
// covered fraction of each source pixel; along an enlarged axis the sample inside a source pixel is
// interpolated at its position (linearly, or by cubic convolution with parameter -1).

#include "imaging/core/procrows.h"
#include "resample_p.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace pixmill::resample {

using namespace procrows;

namespace {

// Cubic convolution kernel with parameter -1: 1 at 0, 0 at 1 and 2, negative between 1 and 2. At t
// = 0.5 the four taps weigh -0.125, 0.625, 0.625, -0.125, summing to 1.
double Cubic(double a)
{
    a = std::fabs(a);
    if (a < 1.0)
        return 1.0 - 2.0 * a * a + a * a * a;
    if (a < 2.0)
        return 4.0 - 8.0 * a + 5.0 * a * a - a * a * a;
    return 0.0;
}

// One covered source pixel of an output pixel, with the interpolation taps that give its sample.
struct TCell {
    // Length of this source pixel that the output pixel covers, in source pixels; an output
    // pixel's fractions normally add up to the scale s.
    double Fraction = 0;
    // 1 when shrinking (s of 1 or more), 2 for linear and 4 for cubic interpolation along an
    // enlarged axis; only the first Taps entries of Index and Weight are used.
    int Taps = 0;
    int32_t Index[4] = {};
    double Weight[4] = {};
};

struct TAxis {
    std::vector<size_t> First; // cells of output o: First[o] .. First[o + 1] - 1
    std::vector<TCell> Cells;
};

// Shrinking 10 pixels to 4: s = 2.5 and output 1 covers [2.5, 5), giving pixels 2, 3 and 4
// fractions 0.5, 1 and 1. Enlarging 2 to 4: s = 0.5, output 1 covers [0.5, 1), one cell of
// fraction 0.5 whose centre 0.25 takes 0.75 of pixel 0 and 0.25 of pixel 1.
TAxis BuildAxis(int32_t srcN, int32_t outN, bool bicubic)
{
    TAxis axis;
    const double s = double(srcN) / outN;
    const bool enlarge = s < 1.0;
    // Taps outside the axis repeat the edge pixel; srcN must be positive.
    auto limit = [&](int64_t i) { return static_cast<int32_t>(std::clamp<int64_t>(i, 0, srcN - 1)); };
    axis.First.reserve(static_cast<size_t>(outN) + 1);
    for (int32_t o = 0; o < outN; ++o) {
        axis.First.push_back(axis.Cells.size());
        const double from = o * s, to = (o + 1) * s;
        const auto j0 = static_cast<int64_t>(std::floor(from));
        // The clamp keeps a floating end just past srcN from adding a pixel beyond the last.
        const int64_t j1 = std::min<int64_t>(static_cast<int64_t>(std::ceil(to)) - 1, srcN - 1);
        for (int64_t j = j0; j <= j1; ++j) {
            const double a = std::max(double(j), from), b = std::min(double(j + 1), to);
            TCell cell;
            cell.Fraction = b - a;
            if (cell.Fraction <= 0)
                continue;
            if (!enlarge) {
                cell.Taps = 1;
                cell.Index[0] = limit(j);
                cell.Weight[0] = 1.0;
            } else {
                // Position of the covered part's centre, in pixel-centre coordinates.
                const double pos = (a + b) / 2 - 0.5;
                const auto i0 = static_cast<int64_t>(std::floor(pos));
                const double t = pos - double(i0);
                if (bicubic) {
                    cell.Taps = 4;
                    for (int k = 0; k < 4; ++k) {
                        cell.Index[k] = limit(i0 - 1 + k);
                        cell.Weight[k] = Cubic(t - (k - 1));
                    }
                } else {
                    cell.Taps = 2;
                    cell.Index[0] = limit(i0);
                    cell.Weight[0] = 1.0 - t;
                    cell.Index[1] = limit(i0 + 1);
                    cell.Weight[1] = t;
                }
            }
            axis.Cells.push_back(cell);
        }
        if (axis.First.back() == axis.Cells.size()) {
            // Rounding left nothing covered: take the pixel under the start.
            TCell cell;
            // Giving the fallback the whole width s keeps the fractions' sum, so the later
            // normalisation still yields an average.
            cell.Fraction = s;
            cell.Taps = 1;
            cell.Index[0] = limit(j0);
            cell.Weight[0] = 1.0;
            axis.Cells.push_back(cell);
        }
    }
    axis.First.push_back(axis.Cells.size());
    return axis;
}

// Source rows lo..hi kept as plain bytes; moving on keeps the rows both windows share.
class TRowWindow {
public:
    TRowWindow(TIEBitmap& source, int64_t rowBytes)
        : Source(source)
        , RowBytes(rowBytes)
    {
    }
    // The new buffer is filled before the swap, taking rows that overlap the previous window from
    // it and the rest from the source; the initial Lo = 0, Hi = -1 matches no row.
    void Show(int32_t lo, int32_t hi)
    {
        std::vector<uint8_t> next(static_cast<size_t>(int64_t(hi - lo + 1) * RowBytes));
        for (int32_t r = lo; r <= hi; ++r) {
            uint8_t* d = next.data() + int64_t(r - lo) * RowBytes;
            if (r >= Lo && r <= Hi && !Rows.empty())
                std::memcpy(d, Rows.data() + int64_t(r - Lo) * RowBytes, static_cast<size_t>(RowBytes));
            else
                std::memcpy(d, Source.RowPointer(r), static_cast<size_t>(RowBytes));
        }
        Rows.swap(next);
        Lo = lo;
        Hi = hi;
    }
    // Valid only for rows lo..hi of the last Show.
    const uint8_t* Row(int32_t r) const { return Rows.data() + int64_t(r - Lo) * RowBytes; }

private:
    TIEBitmap& Source;
    int64_t RowBytes;
    std::vector<uint8_t> Rows;
    int32_t Lo = 0, Hi = -1;
};

} // namespace

// Does nothing for empty buffers, differing formats or formats other than Rgb24 and Gray8; the
// output size is dest's own.
void AreaResample(TIEBitmap& source, TIEBitmap& dest, bool bicubic, const TIEProgressEvent* progress)
{
    const TIEPixelFormat f = source.PixelFormat();
    if (!HasPixels(source) || !HasPixels(dest) || dest.PixelFormat() != f
        || (f != TIEPixelFormat::Rgb24 && f != TIEPixelFormat::Gray8))
        return;
    const int channels = f == TIEPixelFormat::Rgb24 ? 3 : 1;
    const int32_t srcW = source.Width(), srcH = source.Height(), w = dest.Width(), h = dest.Height();
    const TAxis ax = BuildAxis(srcW, w, bicubic), ay = BuildAxis(srcH, h, bicubic);
    // Fractions sum to source pixels per output along each axis, so scaling by the area ratio
    // averages: 10x8 to 4x4 gives coverages summing to 2.5*2 = 5 and a ratio of 16/80 = 0.2.
    const double areaRatio = (double(w) * h) / (double(srcW) * srcH);

    TAccessScope readSource(source, ReadRows);
    TAccessScope writeDest(dest, WriteRows);
    TRowWindow window(source, int64_t(srcW) * channels);
    std::vector<uint8_t> line(static_cast<size_t>(w) * channels);
    for (int32_t m = 0; m < h; ++m) {
        // Starting at srcH and 0 lets min and max narrow to the span of this row's taps; every
        // output row has at least one cell, so lo never exceeds hi.
        int32_t lo = srcH, hi = 0;
        for (size_t k = ay.First[m]; k < ay.First[m + 1]; ++k)
            for (int t = 0; t < ay.Cells[k].Taps; ++t) {
                lo = std::min(lo, ay.Cells[k].Index[t]);
                hi = std::max(hi, ay.Cells[k].Index[t]);
            }
        window.Show(lo, hi);
        for (int32_t x = 0; x < w; ++x) {
            double total[3] = { 0, 0, 0 };
            for (size_t cy = ay.First[m]; cy < ay.First[m + 1]; ++cy) {
                const TCell& ycell = ay.Cells[cy];
                for (size_t cx = ax.First[x]; cx < ax.First[x + 1]; ++cx) {
                    const TCell& xcell = ax.Cells[cx];
                    const double coverage = xcell.Fraction * ycell.Fraction;
                    for (int ch = 0; ch < channels; ++ch) {
                        double sample = 0;
                        for (int ty = 0; ty < ycell.Taps; ++ty) {
                            const uint8_t* row = window.Row(ycell.Index[ty]);
                            for (int tx = 0; tx < xcell.Taps; ++tx)
                                sample += ycell.Weight[ty] * xcell.Weight[tx]
                                    * row[int64_t(xcell.Index[tx]) * channels + ch];
                        }
                        // Negative cubic weights can push a sample outside 0..255 near sharp
                        // changes, so it is clamped before it is weighted.
                        if (bicubic)
                            sample = std::clamp(sample, 0.0, 255.0);
                        total[ch] += coverage * sample;
                    }
                }
            }
            for (int ch = 0; ch < channels; ++ch) {
                // The small bias keeps a uniform area from losing a level to rounding in the sum.
                const double v = std::clamp(total[ch] * areaRatio + 1e-7, 0.0, 255.0);
                // The cast truncates: 127.9 becomes 127.
                line[static_cast<size_t>(x) * channels + ch] = static_cast<uint8_t>(v);
            }
        }
        std::memcpy(dest.RowPointer(m), line.data(), line.size());
        // Percent of rows done: row index 99 of 200 reports 50.
        Report(progress, static_cast<int>(double(m + 1) / h * 100));
    }
}

} // namespace pixmill::resample
