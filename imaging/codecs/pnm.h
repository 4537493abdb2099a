#pragma once
// Portable bitmap, graymap and pixmap files: reads the plain and raw variants P1 to P6, writes the
// raw ones (P4, P5, P6). The content test is TryPXM (imaging/core/detect.h).

#include "imaging/core/ieprogress.h"

namespace pixmill {

struct TIEFileFormatInfo;
// The format's declaration for the dispatcher's table.
TIEFileFormatInfo PnmFormat();

class TIEStream;
class TIEBitmap;
class TIOParamsVals;

// Bad or truncated content sets the abort flag; the buffer then keeps the rows read so far (the
// others are black).
void PNMReadStream(
    TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress, bool paramsOnly);
// P4 for a Bw1 buffer or (BitsPerSample, SamplesPerPixel) = (1, 1); P5 for (8, 1); P6 otherwise.
void PNMWriteStream(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress);

} // namespace pixmill
