// Resampling kernels and the per-axis contributor lists with integer weights.

#include "resample_p.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace pixmill::resample {

namespace {

// Normalized sinc, sin(pi t) / (pi t), with the removable point at 0 set to 1.
double Sinc(double t)
{
    if (t == 0.0)
        return 1.0;
    const double p = std::numbers::pi * t;
    return std::sin(p) / p;
}

// Nearest integer, ties to even (the default rounding mode).
int32_t RoundEven(double v)
{
    return static_cast<int32_t>(std::nearbyint(v));
}

} // namespace

// Weight at signed distance x; rfNearest and rfLinear test x itself with half-open intervals, the
// others depend only on its magnitude.
double Kernel(TResampleFilter filter, double x)
{
    const double a = std::fabs(x);
    switch (filter) {
    case rfTriangle: return a < 1.0 ? 1.0 - a : 0.0;
    case rfHermite: return a < 1.0 ? (2.0 * a - 3.0) * (a * a) + 1.0 : 0.0;
    case rfBell:
        if (a < 0.5)
            return 0.75 - a * a;
        if (a < 1.5)
            return 0.5 * ((a - 1.5) * (a - 1.5));
        return 0.0;
    case rfBSpline:
        if (a < 1.0)
            return 0.5 * (a * a * a) - a * a + 2.0 / 3.0;
        if (a < 2.0)
            return (2.0 - a) * (2.0 - a) * (2.0 - a) / 6.0;
        return 0.0;
    case rfLanczos3: return a < 3.0 ? Sinc(x) * Sinc(x / 3.0) : 0.0;
    case rfMitchell:
        if (a < 1.0)
            return (7.0 * (a * a * a) - 12.0 * (a * a) + 16.0 / 3.0) / 6.0;
        if (a < 2.0)
            return (-(7.0 / 3.0) * (a * a * a) + 12.0 * (a * a) - 20.0 * a + 32.0 / 3.0) / 6.0;
        return 0.0;
    case rfNearest: return (x > -0.5 && x <= 0.5) ? 1.0 : 0.0; // not symmetric at the half points
    case rfLinear:
        if (x >= -1.0 && x < 0.0)
            return x + 1.0;
        if (x >= 0.0 && x < 1.0)
            return 1.0 - x;
        return 0.0;
    default: return 0.0;
    }
}

// Radius beyond which Kernel is 0; 1.0 covers rfTriangle, rfHermite, rfNearest, rfLinear and
// anything else.
double Support(TResampleFilter filter)
{
    switch (filter) {
    case rfBell: return 1.5;
    case rfBSpline:
    case rfMitchell: return 2.0;
    case rfLanczos3: return 3.0;
    default: return 1.0;
    }
}

// One reflection only, then a clamp: with n 5, j -2 reads 2, j 6 reads 3, and j -7 reflects to 7
// and is clamped to 4.
int32_t MirrorIndex(int64_t j, int32_t n)
{
    if (j < 0)
        j = -j;
    else if (j >= n)
        j = 2 * int64_t(n) - 1 - j;
    return static_cast<int32_t>(std::clamp<int64_t>(j, 0, n - 1));
}

TAxisWeights BuildAxisWeights(TResampleFilter filter, int32_t sourceSize, int32_t destSize)
{
    // A non-positive size gives no lists, though SourceSize is still recorded.
    TAxisWeights out;
    out.SourceSize = sourceSize;
    if (sourceSize <= 0 || destSize <= 0)
        return out;
    const double r = Support(filter);
    // Ends are aligned: 5 source and 9 destination samples give scale 8 / 4 = 2, so destination 8
    // centres on source 4; a size of 1 uses the plain ratio, avoiding a division by zero.
    const double scale
        = (sourceSize == 1 || destSize == 1) ? double(destSize) / sourceSize : double(destSize - 1) / (sourceSize - 1);
    const double fscale = 1.0 / scale;
    // Kernels never exceed 1, so once 256 / fscale is this small every weight rounds to 0 and the
    // (then very long) lists need not be walked.
    const bool allZero = scale < 1.0 && 256.0 / fscale < 0.25;
    out.Lists.resize(static_cast<size_t>(destSize));
    std::vector<int32_t> w;
    for (int32_t i = 0; i < destSize; ++i) {
        // Centre of destination i in source coordinates.
        const double center = i / scale;
        int64_t left = 0;
        w.clear();
        // Enlarging: the kernel is sampled at source spacing, and weights are scaled to 8.8 by
        // 256.
        if (scale >= 1.0) {
            left = static_cast<int64_t>(std::floor(center - r));
            const auto right = static_cast<int64_t>(std::ceil(center + r));
            for (int64_t j = left; j <= right; ++j)
                w.push_back(RoundEven(Kernel(filter, center - double(j)) * 256.0));
        } else if (!allZero) {
            const double width = r / scale;
            left = static_cast<int64_t>(std::floor(center - width));
            const auto right = static_cast<int64_t>(std::ceil(center + width));
            for (int64_t j = left; j <= right; ++j)
                w.push_back(RoundEven(Kernel(filter, (center - double(j)) / fscale) * 256.0 / fscale));
        }
        // Zero weights contribute nothing; dropping them at the ends keeps the lists short.
        size_t first = 0, last = w.size();
        while (first < last && w[first] == 0)
            ++first;
        while (last > first && w[last - 1] == 0)
            --last;
        TAxisWeights::TList& list = out.Lists[static_cast<size_t>(i)];
        list.Offset = static_cast<int64_t>(out.Weights.size());
        if (first == last) {
            // Every weight rounded to 0 (a reduction by more than about 512): the sum would be
            // black, so the nearest source sample stands in.
            list.Left = std::clamp<int64_t>(static_cast<int64_t>(std::floor(center + 0.5)), 0, sourceSize - 1);
            list.Count = 1;
            list.Total = 256;
            out.Weights.push_back(256);
        } else {
            list.Left = left + static_cast<int64_t>(first);
            list.Count = static_cast<int32_t>(last - first);
            int64_t total = 0;
            for (size_t k = first; k < last; ++k) {
                out.Weights.push_back(static_cast<int16_t>(w[k]));
                total += w[k];
            }
            // Total records the rounded sum, which need not be 256, so a weighted sum can be
            // normalised by it, as FinishSum does.
            list.Total = static_cast<int32_t>(total);
        }
        // Count 5 pads to 8 and Count 8 stays 8; the extra weights are zeros.
        list.Padded = (list.Count + 7) / 8 * 8;
        out.Weights.resize(out.Weights.size() + static_cast<size_t>(list.Padded - list.Count), 0);
        // Left is unmirrored, so these extremes can lie below 0 or past sourceSize - 1.
        out.MinLeft = i == 0 ? list.Left : std::min(out.MinLeft, list.Left);
        out.MaxRight = i == 0 ? list.Left + list.Count - 1 : std::max(out.MaxRight, list.Left + list.Count - 1);
    }
    return out;
}

} // namespace pixmill::resample
