#pragma once
// Windows metafiles rendered to pixels: WMF (with or without the placeable header) and EMF.
// The content decides the kind, whatever the extension says.

#include "imaging/core/ieprogress.h"
#include "imaging/core/ietypes.h"

#include <cstdint>

namespace pixmill {

class TIEStream;
class TIEBitmap;
class TIOParamsVals;

// Largest side of a rendered metafile, in pixels.
inline constexpr int32_t IEMetafileMaxSide = 16000;

// The output size for a natural size and a requested one (-1 = not given; one side given keeps the
// aspect ratio). False when a side comes out 0. Larger sides than IEMetafileMaxSide scale down so
// that the larger one is exactly that.
bool IEMetafileOutputSize(int64_t naturalWidth, int64_t naturalHeight, int32_t requestWidth, int32_t requestHeight,
    int32_t& width, int32_t& height);

// Renders the metafile that starts at the stream's position into bitmap (Rgb24) over the background
// colour. With withAlpha the alpha plane is 0 exactly where nothing was drawn. Sets the parameters
// (FileType 9 or 10, 8 x 3 bits, the size, the default resolution); with paramsOnly it stops there.
// A file that does not parse, or whose size comes out 0, sets the abort flag.
void IEMetafileRender(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress,
    bool paramsOnly, int32_t requestWidth, int32_t requestHeight, bool withAlpha, TColor background);

// Format-table entry points: natural size, with alpha, over the dispatcher's Background colour.
void WMFReadFunction(
    TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress, bool paramsOnly);
void EMFReadFunction(
    TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress, bool paramsOnly);

} // namespace pixmill
