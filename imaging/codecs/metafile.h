#pragma once
// Windows metafiles rendered to pixels: WMF (with or without the placeable header) and EMF.
// The content decides the kind, whatever the extension says.

#include "imaging/core/ieprogress.h"
#include "imaging/core/ietypes.h"

#include <cstdint>

namespace pixmill {

struct TIEFileFormatInfo;
// The format's declaration for the dispatcher's table.
TIEFileFormatInfo WmfFormat();
TIEFileFormatInfo EmfFormat();

class TIEStream;
class TIEBitmap;
class TIOParamsVals;

// Largest side of a rendered metafile, in pixels.
inline constexpr int32_t IEMetafileMaxSide = 16000;

// Metafiles are drawn, not decoded: a file of a few bytes can ask for a picture whose drawing takes
// minutes. Unless the pixel limit is raised they render up to this many pixels on the long side,
// and a larger one is refused with "metafile too large to render".
inline constexpr int32_t IEMetafileDefaultSide = 8192;

// The pixel limit of the runs (the program's setting, pixmill-batch --max-pixels). A limit above
// 4 x 8192 x 8192 (the default limit of 16384 x 16384 pixels) raises the metafile side to half its
// square root; a lower one leaves 8192. Safe to call from any thread.
void IESetMetafilePixelLimit(int64_t pixels);
// The longest side a metafile renders at under that limit.
int32_t IEMetafileSideLimit();

// The output size for a natural size and a requested one (-1 = not given; one side given keeps the
// aspect ratio). False when a side comes out 0. Larger sides than IEMetafileMaxSide scale down so
// that the larger one is exactly that.
bool IEMetafileOutputSize(int64_t naturalWidth, int64_t naturalHeight, int32_t requestWidth, int32_t requestHeight,
    int32_t& width, int32_t& height);

// Renders the metafile that starts at the stream's position into bitmap (Rgb24) over the background
// colour. With withAlpha the alpha plane is 0 exactly where nothing was drawn. Sets the parameters
// (FileType 9 or 10, 8 x 3 bits, the size, the default resolution); with paramsOnly it stops there.
// A file that does not parse, whose size comes out 0, or whose longer side is above
// IEMetafileSideLimit() fails with its reason (the last only when drawing: the parameters still
// tell the size).
void IEMetafileRender(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress,
    bool paramsOnly, int32_t requestWidth, int32_t requestHeight, bool withAlpha, TColor background);

// Format-table entry points: natural size, with alpha, over the dispatcher's Background colour.
void WMFReadFunction(
    TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress, bool paramsOnly);
void EMFReadFunction(
    TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress, bool paramsOnly);

} // namespace pixmill
