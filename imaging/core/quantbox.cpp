/*
 * Chooses a small palette by splitting boxes of a 5-bit-per-channel colour histogram. The
 * constructor fills the 32x32x32 cell histogram and one box that spans every cell. Split then
 * keeps cutting the box with the largest spread, and BuildMap records which box each cell falls
 * in. Every box carries three per-axis histograms, and Statistics turns them into its mean and
 * score. PaletteEntry and ColorIndex only read the finished boxes and map.
 */
#include "quantbox.h"

#include "quantsupport.h"

#include <algorithm>

namespace pixmill {

TIEBoxSplit::TIEBoxSplit(TQuantRowReader& rows, int maxBoxes)
    : Hist(32768, 0)
    , Map(32768, 0)
{
    Pixels = rows.PixelCount();
    for (int32_t y = 0; y < rows.Height(); ++y) {
        const uint8_t* p = rows.Row(y);
        for (int32_t x = 0; x < rows.Width(); ++x, p += 3)
            ++Hist[size_t(Cell(p[2] >> 3, p[1] >> 3, p[0] >> 3))];
    }
    TColorBox first;
    for (int r = 0; r < 32; ++r)
        for (int g = 0; g < 32; ++g)
            for (int b = 0; b < 32; ++b) {
                const int64_t c = Hist[size_t(Cell(r, g, b))];
                first.Hist[0][size_t(r)] += c;
                first.Hist[1][size_t(g)] += c;
                first.Hist[2][size_t(b)] += c;
            }
    // With no pixels the first box scores 0, Split stops at once, and one box maps every cell to
    // 0.
    first.Count = Pixels;
    Statistics(first);
    // maxBoxes is clamped to 1..256, so 300 gives 256 and box numbers fit Map's bytes.
    Boxes.reserve(size_t(std::clamp(maxBoxes, 1, 256)));
    Boxes.push_back(first);
    Split(std::clamp(maxBoxes, 1, 256));
    BuildMap();
}

TIERGB TIEBoxSplit::PaletteEntry(int k) const
{
    const TColorBox& box = Boxes[size_t(k)];
    auto channel = [&](int axis) {
        // The mean bin is rounded half to even and scaled to a byte: a mean of 12.5 gives bin 12
        // and channel value 96.
        return static_cast<uint8_t>(std::clamp<int64_t>(RoundHalfEven(box.Mean[size_t(axis)]), 0, 31) * 8);
    };
    return TIERGB { channel(2), channel(1), channel(0) };
}

void TIEBoxSplit::Statistics(TColorBox& box) const
{
    if (box.Count == 0) {
        box.Score = 0;
        return;
    }
    const double count = static_cast<double>(box.Count);
    double score = 0;
    for (size_t a = 0; a < 3; ++a) {
        double s1 = 0, s2 = 0;
        for (int j = box.Lower[a]; j < box.Upper[a]; ++j) {
            const double h = static_cast<double>(box.Hist[a][size_t(j)]);
            s1 += j * h;
            s2 += double(j * j) * h;
        }
        box.Mean[a] = s1 / count;
        // The sum of squared deviations along the axis, s2 minus count times mean squared; the
        // score adds all three axes.
        score += s2 - box.Mean[a] * box.Mean[a] * count;
    }
    // Pixels > 0 whenever a box has pixels.
    box.Score = score / static_cast<double>(Pixels);
}

bool TIEBoxSplit::Cut(const TColorBox& box, int axis, TColorBox& lower, TColorBox& upper) const
{
    const size_t a = size_t(axis);
    const int lo = box.Lower[a];
    const int hi = box.Upper[a];
    if (hi - lo <= 1)
        return false;
    const auto& h = box.Hist[a];
    const int64_t n = box.Count;
    const double m = box.Mean[a];
    // The cut is searched only between the midpoint of the low bound and the mean, and the
    // midpoint of the mean and the high bound.
    const int s = static_cast<int>(RoundHalfEven((lo + m) / 2));
    // The end can round up to 32; the running sum reaches n by the last non-empty bin anyway.
    const int e = std::min(static_cast<int>(RoundHalfEven((hi + m) / 2)), 31);
    int64_t cum = 0;
    for (int t = lo; t < s; ++t)
        cum += h[size_t(t)];
    double best = -1, partial = 0;
    int cut = s;
    int64_t cutCount = n;
    for (int t = s; t <= e; ++t) {
        cum += h[size_t(t)];
        // A cut here would leave the upper half empty, so the search stops.
        if (cum >= n)
            break;
        partial += static_cast<double>(h[size_t(t)] * t) / static_cast<double>(n);
        const double crit = static_cast<double>(cum) / static_cast<double>(n - cum) * ((m - partial) * (m - partial));
        if (crit > best) {
            best = crit;
            cut = t;
            cutCount = cum;
        }
    }
    const int boundary = cut + 1;
    // If no cut was taken, cutCount is still n; either way a cut that leaves one half empty is
    // refused.
    if (cutCount == 0 || n - cutCount == 0)
        return false;
    lower = box;
    lower.Count = cutCount;
    lower.Upper[a] = boundary;
    upper = box;
    upper.Count = n - cutCount;
    upper.Lower[a] = boundary;

    for (auto& row : lower.Hist)
        row.fill(0);
    // The lower half's axis histograms are rebuilt from the cell histogram within its bounds. The
    // upper half's are the box's minus the lower's, since the two halves split the box's cells.
    for (int r = lower.Lower[0]; r < lower.Upper[0]; ++r)
        for (int g = lower.Lower[1]; g < lower.Upper[1]; ++g)
            for (int b = lower.Lower[2]; b < lower.Upper[2]; ++b) {
                const int64_t c = Hist[size_t(Cell(r, g, b))];
                lower.Hist[0][size_t(r)] += c;
                lower.Hist[1][size_t(g)] += c;
                lower.Hist[2][size_t(b)] += c;
            }
    for (size_t ax = 0; ax < 3; ++ax)
        for (size_t j = 0; j < 32; ++j)
            upper.Hist[ax][j] = box.Hist[ax][j] - lower.Hist[ax][j];

    // Each half's bounds shrink to its non-empty bins. A half has pixels, so at least one bin
    // stays on every axis.
    for (TColorBox* half : { &lower, &upper }) {
        for (size_t ax = 0; ax < 3; ++ax) {
            int first = 32, last = 0;
            for (int j = 0; j < 32; ++j)
                if (half->Hist[ax][size_t(j)] != 0) {
                    first = std::min(first, j);
                    last = j;
                }
            half->Lower[ax] = first;
            half->Upper[ax] = last + 1;
        }
        Statistics(*half);
    }
    return true;
}

void TIEBoxSplit::Split(int maxBoxes)
{
    int k = 1;
    while (k < maxBoxes) {
        int pick = -1;
        double top = 0;
        // Only a box with a score above 0 can be picked; when none is left, splitting ends before
        // maxBoxes is reached.
        for (int b = 0; b < k; ++b)
            if (Boxes[size_t(b)].Score > top) {
                top = Boxes[size_t(b)].Score;
                pick = b;
            }
        if (pick < 0)
            break;
        TColorBox lower[3], upper[3];
        int chosen = -1;
        double chosenSum = 0;
        for (int a = 0; a < 3; ++a) {
            if (!Cut(Boxes[size_t(pick)], a, lower[a], upper[a]))
                continue;
            const double sum = lower[a].Score + upper[a].Score;
            // Among the axes that can be cut, the one whose two halves add up to the smallest
            // score wins.
            if (chosen < 0 || sum < chosenSum) {
                chosen = a;
                chosenSum = sum;
            }
        }
        if (chosen < 0) {
            Boxes[size_t(pick)].Score = 0; // never picked again
            continue;
        }
        // The picked box keeps its slot as the lower half, so earlier box numbers stay valid.
        Boxes[size_t(pick)] = lower[chosen];
        Boxes.push_back(upper[chosen]);
        ++k;
    }
}

void TIEBoxSplit::BuildMap()
{
    for (size_t k = 0; k < Boxes.size(); ++k) {
        const TColorBox& box = Boxes[k];
        // Boxes do not overlap, because cuts and shrinking stay inside a box's own cells. A cell
        // that lies in no box keeps the 0 it got in the constructor.
        for (int r = box.Lower[0]; r < box.Upper[0]; ++r)
            for (int g = box.Lower[1]; g < box.Upper[1]; ++g)
                for (int b = box.Lower[2]; b < box.Upper[2]; ++b)
                    Map[size_t(Cell(r, g, b))] = static_cast<uint8_t>(k);
    }
}

} // namespace pixmill
