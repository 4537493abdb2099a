#pragma once
// WebP files through libwebp: lossy, lossless and alpha stills, the first frame of an animation
// composed on its canvas, EXIF and ICC chunks in both directions.

#include "imaging/core/ieprogress.h"

namespace pixmill {

struct TIEFileFormatInfo;
// The format's declaration for the dispatcher's table.
TIEFileFormatInfo WebpFormat();

class TIEStream;
class TIEBitmap;
class TIOParamsVals;

// Format-table entry points. The reader fills an Rgb24 buffer, with an alpha plane only when the
// file has transparency; bad or truncated content sets the abort flag. The writer takes WebpQuality,
// WebpLossless and WebpEffort, writes alpha only when the image shows transparency, and raises
// EInvalidGraphic when the library refuses the image (larger than the format allows).
void WEBPReadFunction(
    TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress, bool paramsOnly);
void WEBPWriteFunction(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress);

} // namespace pixmill
