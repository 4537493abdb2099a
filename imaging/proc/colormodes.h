#pragma once
// The Convert dialog's colour modes applied to a picture, as the writers of several formats share
// them.

#include "imaging/core/outputformat.h"

namespace pixmill {

class TIEBitmap;
class TImageProc;
class TIOParamsVals;

// Black & white, 16 and 256 colours (ordered dither) and gray; sets the bits per sample they store.
// The other modes leave the picture as it is.
void ReduceColors(TColorMode mode, TImageProc& proc, TIOParamsVals& params);
// ReduceColors, and one sample per pixel unless the mode is true colour.
void ReduceColorsAndSamples(TColorMode mode, TImageProc& proc, TIOParamsVals& params);
// Writers that follow the buffer's layout over the parameters get an RGB buffer.
void PromoteToRgb(TIEBitmap& bitmap);

} // namespace pixmill
