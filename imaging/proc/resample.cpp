// Resample and ResampleTo: the target size rules, the choice of routine by filter and pixel format,
// and the alpha plane that travels with the image.

#include "imageproc.h"
#include "imaging/core/iebitmap.h"
#include "imaging/core/ielimits.h"
#include "imaging/core/procrows.h"
#include "resample_p.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <new>

namespace pixmill {

using namespace procrows;
using namespace resample;

namespace {

bool IsWeighted(TResampleFilter f)
{
    return f >= rfTriangle && f <= rfLinear;
}

// New size from the arguments as passed: -1 keeps the aspect ratio, 0 keeps the size, other
// negative values count by their magnitude. 64-bit so that no product overflows.
void TargetSize(int64_t srcW, int64_t srcH, int newWidth, int newHeight, int64_t& w, int64_t& h)
{
    if (newWidth == -1)
        w = int64_t(newHeight) * srcW / srcH;
    else if (newWidth != 0)
        w = std::llabs(int64_t(newWidth));
    else
        w = srcW;
    if (w < 1)
        w = 1;
    if (newHeight == -1)
        h = w * srcH / srcW;
    else if (newHeight != 0)
        h = std::llabs(int64_t(newHeight));
    else
        h = srcH;
    if (h < 1)
        h = 1;
}

// Pixel format of the result. Filters other than rfNone work on Rgb24 or 8-bit gray; the other
// formats are brought to one of those first.
TIEPixelFormat ResultFormat(TIEPixelFormat f, TResampleFilter filter, bool sameSize)
{
    if (filter == rfNone)
        return f;
    switch (f) {
    case TIEPixelFormat::Bw1: return (!IsWeighted(filter) && sameSize) ? TIEPixelFormat::Bw1 : TIEPixelFormat::Rgb24;
    case TIEPixelFormat::Gray8:
    case TIEPixelFormat::Gray16:
    case TIEPixelFormat::ie32f: return TIEPixelFormat::Gray8;
    default: return TIEPixelFormat::Rgb24;
    }
}

// Fully transparent pixels turn gray before filtering, so that their colour does not bleed into
// the visible ones around them.
void GrayTransparentPixels(TIEBitmap& image)
{
    TIEBitmap& alpha = image.AlphaPlane();
    const int32_t w = image.Width(), h = image.Height();
    TAccessScope readAlpha(alpha, ReadRows);
    TAccessScope editImage(image, ReadWriteRows);
    std::vector<uint8_t> a(static_cast<size_t>(w));
    for (int32_t y = 0; y < h; ++y) {
        std::copy_n(alpha.RowPointer(y), w, a.begin());
        if (std::find(a.begin(), a.end(), uint8_t(0)) == a.end())
            continue;
        uint8_t* p = image.RowPointer(y);
        for (int32_t x = 0; x < w; ++x)
            if (a[static_cast<size_t>(x)] == 0)
                p[3 * int64_t(x)] = p[3 * int64_t(x) + 1] = p[3 * int64_t(x) + 2] = 128;
    }
}

// Source and destination of one size and format: the routine for the filter.
void RunFilter(TIEBitmap& source, TIEBitmap& dest, TResampleFilter filter, const TIEProgressEvent* progress)
{
    const TIEPixelFormat sf = source.PixelFormat();
    if (filter == rfNone) {
        NearestResample(source, dest, progress);
    } else if (IsWeighted(filter)) {
        WeightedResample(source, dest, filter, progress);
    } else if (sf == TIEPixelFormat::Bw1) {
        if (dest.PixelFormat() == TIEPixelFormat::Bw1)
            CopyRows(source, dest);
        else
            Bw1GrayResample(source, dest, progress);
    } else if (filter == rfFastLinear) {
        FastLinearResample(source, dest, progress);
    } else {
        AreaResample(source, dest, filter == rfBicubic, progress);
    }
}

// Alpha planes: nearest for rfNone, the 8-bit weighted passes for filters 1..8, the one-channel
// rfFastLinear steps for the rest.
void ResampleAlpha(TIEBitmap& sourceAlpha, TIEBitmap& destAlpha, TResampleFilter filter)
{
    if (filter == rfNone)
        NearestResample(sourceAlpha, destAlpha, nullptr);
    else if (IsWeighted(filter))
        WeightedResample(sourceAlpha, destAlpha, filter, nullptr);
    else
        FastLinearResample(sourceAlpha, destAlpha, nullptr);
    destAlpha.AllMax = sourceAlpha.AllMax;
}

} // namespace

void TImageProc::ResampleTo(TIEBitmap& destination, int newWidth, int newHeight, TResampleFilter filter)
{
    TIEBitmap& source = *Bitmap;
    if (&destination == &source) {
        Resample(newWidth, newHeight, filter);
        return;
    }
    if (!HasPixels(source))
        return;
    if (filter > rfBicubic)
        filter = rfNone;
    const int32_t srcW = source.Width(), srcH = source.Height();
    const bool nothing = newWidth < 0 && newHeight < 0;
    int64_t w = 0, h = 0;
    TIEPixelFormat format = source.PixelFormat();
    if (!nothing) {
        TargetSize(srcW, srcH, newWidth, newHeight, w, h);
        format = ResultFormat(source.PixelFormat(), filter, w == srcW && h == srcH);
        // A target the image buffer would refuse (or a work image past the limits) does nothing.
        const int bits = IEBitCount[static_cast<int>(format)];
        const int workBits = filter == rfNone ? 0 : (source.PixelFormat() == TIEPixelFormat::Bw1 ? 8 : bits);
        if (IEImageBytes(w, h, bits) < 0 || (workBits > 0 && IEImageBytes(w, srcH, workBits) < 0))
            return;
    }
    if (AutoUndo)
        SaveUndo("Resample " + std::to_string(newWidth) + "," + std::to_string(newHeight));
    if (nothing)
        return;

    if (source.HasAlphaPlane() && source.PixelFormat() == TIEPixelFormat::Rgb24)
        GrayTransparentPixels(source);

    // Formats the filters do not read directly go through a converted copy.
    TIEBitmap converted;
    TIEBitmap* input = &source;
    const TIEPixelFormat sf = source.PixelFormat();
    if (filter != rfNone && sf != format && sf != TIEPixelFormat::Bw1) {
        converted.FileThreshold = source.FileThreshold;
        converted.AssignPixels(source);
        converted.SetPixelFormat(format);
        input = &converted;
    }

    if (!destination.Allocate(static_cast<int32_t>(w), static_cast<int32_t>(h), format))
        throw std::bad_alloc();
    RunFilter(*input, destination, filter, &OnProgress);
    if (source.HasAlphaPlane())
        ResampleAlpha(source.AlphaPlane(), destination.AlphaPlane(), filter);
}

void TImageProc::Resample(int newWidth, int newHeight, TResampleFilter filter)
{
    TIEBitmap& image = *Bitmap;
    if (image.Width() <= 0 || image.Height() <= 0)
        return;
    TIEBitmap fresh;
    fresh.FileThreshold = image.FileThreshold;
    fresh.BwConversion = image.BwConversion;
    ResampleTo(fresh, newWidth, newHeight, filter);
    if (!HasPixels(fresh))
        return; // nothing was produced: the image stays as it was
    if (image.Location() == ieTBitmap)
        image.AssignFrom(fresh);
    else
        fresh.TakeOver(image); // the same result as a copy, without copying
}

} // namespace pixmill
