#pragma once
// Pieces of the resampler shared between its files. Every routine reads source rows one at a time
// and writes each destination row once, so buffers in the temporary-file location work too.

#include "imageproc.h"
#include "imaging/core/iebitmap.h"

#include <cstdint>
#include <vector>

namespace pixmill::resample {

// Kernel value at distance x (in source pixels) and support radius of filters rfTriangle..rfLinear.
double Kernel(TResampleFilter filter, double x);
double Support(TResampleFilter filter);

// The contributor lists of one axis in 8.8 fixed point. List i covers the consecutive unmirrored
// source positions Left .. Left + Count - 1; its weights are stored from Offset on, padded with
// zeros to Padded (a multiple of 8) so that vector loops need no tail.
struct TAxisWeights {
    struct TList {
        int64_t Offset = 0;
        int64_t Left = 0;
        int32_t Count = 0;
        int32_t Padded = 0;
        int32_t Total = 0; // sum of the weights
    };
    std::vector<TList> Lists;
    std::vector<int16_t> Weights;
    int64_t MinLeft = 0, MaxRight = -1; // extremes of all lists
    int32_t SourceSize = 0;
};

TAxisWeights BuildAxisWeights(TResampleFilter filter, int32_t sourceSize, int32_t destSize);

// Source index of unmirrored position j: reflected at both edges, then limited to 0..n-1.
int32_t MirrorIndex(int64_t j, int32_t n);

// sum div total limited to 0..255; a zero total gives the sum as unsigned 32-bit div 256.
inline uint8_t FinishSum(int32_t sum, int32_t total)
{
    if (total == 0) {
        const uint32_t u = static_cast<uint32_t>(sum) / 256u;
        return u > 255u ? uint8_t(255) : static_cast<uint8_t>(u);
    }
    const int32_t q = sum / total;
    return q < 0 ? uint8_t(0) : q > 255 ? uint8_t(255) : static_cast<uint8_t>(q);
}

// Filters 1..8: the two-pass 8.8 resampler. Rgb24 -> Rgb24, Gray8 -> Gray8 (alpha planes), Bw1 ->
// Rgb24 gray.
void WeightedResample(TIEBitmap& source, TIEBitmap& dest, TResampleFilter filter, const TIEProgressEvent* progress);

// rfNone: nearest neighbour for every pixel format (same format in and out).
void NearestResample(TIEBitmap& source, TIEBitmap& dest, const TIEProgressEvent* progress);

// rfFastLinear with 17-bit fractions: Rgb24 -> Rgb24, Gray8 -> Gray8.
void FastLinearResample(TIEBitmap& source, TIEBitmap& dest, const TIEProgressEvent* progress);

// rfFastLinear, rfBilinear and rfBicubic on a Bw1 source of another size: gray Rgb24 result.
void Bw1GrayResample(TIEBitmap& source, TIEBitmap& dest, const TIEProgressEvent* progress);

// rfBilinear / rfBicubic area-coverage resampler: Rgb24 -> Rgb24, Gray8 -> Gray8.
void AreaResample(TIEBitmap& source, TIEBitmap& dest, bool bicubic, const TIEProgressEvent* progress);

// Copies every row of a buffer into a buffer of the same size and format.
void CopyRows(TIEBitmap& source, TIEBitmap& dest);

} // namespace pixmill::resample
