#pragma once
// Binarization the image buffer's own format change needs, so it sits beside the buffer; the
// processor uses it too.

#include "imaging/core/ietypes.h"

namespace pixmill {

class TIEBitmap;

// Threshold binarization; every caller passes threshold -1 (automatic). dest must be Bw1 of source's size.
void ConvertToBWThreshold(TIEBitmap& source, TIEBitmap& dest, int threshold, const TIEProgressEvent* progress);
// Ordered-dither core: Rgb24 source to a Bw1 destination of the same size.
void ConvertToBWOrderedCore(TIEBitmap& source, TIEBitmap& dest, const TIEProgressEvent* progress);
TIERGB AverageColor(TIEBitmap& image);

} // namespace pixmill
