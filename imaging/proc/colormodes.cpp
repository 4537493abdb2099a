/*
 * Maps a Convert-dialog colour mode onto a processor conversion and onto the bits and samples per
 * pixel the writer then stores. A handled mode sets its parameters even when the processor leaves
 * a non-Rgb24 picture unchanged.
 */
#include "colormodes.h"

#include "imageproc.h"
#include "imaging/core/iebitmap.h"
#include "imaging/core/ioparams.h"

namespace pixmill {

void ReduceColors(TColorMode mode, TImageProc& proc, TIOParamsVals& params)
{
    switch (mode) {
    case TColorMode::BlackWhite:
        proc.ConvertToBWOrdered();
        params.BitsPerSample = 1;
        break;
    case TColorMode::Colors16:
        proc.ConvertTo(16, BwOrdered);
        params.BitsPerSample = 4;
        break;
    case TColorMode::Colors256:
        proc.ConvertTo(256, BwOrdered);
        params.BitsPerSample = 8;
        break;
    case TColorMode::Gray:
        proc.ConvertToGray();
        params.BitsPerSample = 8;
        break;
    default: break;
    }
}

void ReduceColorsAndSamples(TColorMode mode, TImageProc& proc, TIOParamsVals& params)
{
    ReduceColors(mode, proc, params);
    // Every mode other than TrueColor gets one sample per pixel, including the modes that
    // ReduceColors leaves alone.
    params.SamplesPerPixel = mode == TColorMode::TrueColor ? 3 : 1;
}

void PromoteToRgb(TIEBitmap& bitmap)
{
    if (bitmap.PixelFormat() != TIEPixelFormat::Rgb24)
        bitmap.SetPixelFormat(TIEPixelFormat::Rgb24);
}

} // namespace pixmill
