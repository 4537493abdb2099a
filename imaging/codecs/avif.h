#pragma once
// AVIF files through libavif: the primary image at 8, 10 or 12 bits (reduced to 8), alpha, EXIF and
// ICC in both directions, and the rotation and mirror properties as the image's orientation.

#include "imaging/core/ieprogress.h"

#include <cstdint>

namespace pixmill {

struct TIEFileFormatInfo;
// The format's declaration for the dispatcher's table.
TIEFileFormatInfo AvifFormat();

class TIEStream;
class TIEBitmap;
class TIOParamsVals;

// Format-table entry points. The reader fills an Rgb24 buffer, with an alpha plane only when the
// file has one; bad or truncated content sets the abort flag. The writer takes AvifQuality (100
// codes losslessly) and AvifSpeed, writes alpha only when the image shows transparency, and raises
// EInvalidGraphic when the library refuses the image or has no encoder.
void AVIFReadFunction(
    TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress, bool paramsOnly);
void AVIFWriteFunction(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress);

// The EXIF orientation (1..8) that shows an image the way rotation by angle x 90 degrees
// anticlockwise followed by a mirror shows it; mirror is -1 for none, 0 for top and bottom
// exchanged, 1 for left and right exchanged.
int32_t AvifOrientation(int angle, int mirror);

} // namespace pixmill
