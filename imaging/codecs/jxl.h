#pragma once
// JPEG XL through libjxl: bare code streams and containers. The reader gives Rgb24 (gray files too)
// with an alpha plane when the file has alpha, any sample depth reduced to 8 bits; the writer stores
// Rgb24 lossy (by distance or quality) or lossless, with alpha, ICC profile and EXIF.

#include "imaging/core/ieprogress.h"

namespace pixmill {

struct TIEFileFormatInfo;
// The format's declaration for the dispatcher's table.
TIEFileFormatInfo JxlFormat();

class TIEStream;
class TIEBitmap;
class TIOParamsVals;

// The pixels stay as stored; the orientation goes into the parameters, so that the run turns the
// image upright once, as for JPEG. The first frame of an animation is read. A damaged or truncated
// file, or a size beyond our limits, sets the abort flag.
void JXLReadFunction(
    TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress, bool paramsOnly);

// Options: JxlLossless, JxlQuality (0..100, used when >= 0) or JxlDistance, JxlEffort. Encoder failures
// and short writes set the abort flag.
void JXLWriteFunction(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress);

// The encoder's butteraugli distance for a quality, mapped as the reference encoder maps its -q
// option; 0 (lossless) for 100.
double JxlDistanceForQuality(int quality);

} // namespace pixmill
