#pragma once
// PNG files through libpng: every colour type and depth on reading (transparency into the alpha
// plane), bilevel, palette, gray, RGB and RGBA on writing.

#include "imaging/core/ieprogress.h"

#include <cstdint>
#include <stdexcept>

namespace pixmill {

struct TIEFileFormatInfo;
// The format's declaration for the dispatcher's table.
TIEFileFormatInfo PngFormat();

class TIEStream;
class TIEBitmap;
class TIOParamsVals;

// Raised by the writer when the library refuses what it is asked to write.
class EInvalidGraphic : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// compose false: transparency goes into bitmap's alpha plane (created fully opaque for every image
// read). compose true: the library blends transparency onto the file's background colour, or onto
// params.PngBackground when the file has none. headerOnly fills the parameters and stops. Bad or
// truncated content sets the abort flag; the rows decoded so far stay, the others are black.
void ReadPngStream(
    TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, bool compose, bool headerOnly, TProgressRec& progress);

// mask: a Gray8 plane of the bitmap's size (255 = opaque) or null; transparency is written only when
// it holds a value below 255 (below 128 for a palette file, whose one transparent entry is on/off). A short write sets the abort flag; library errors raise EInvalidGraphic.
void WritePngStream(
    TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TIEBitmap* mask, TProgressRec& progress);

// Format-table entry points: the normal load keeps transparency in the alpha plane, a header read
// composes; the writer takes the bitmap's alpha plane as its mask.
void PNGReadFunction(
    TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress, bool paramsOnly);
void PNGWriteFunction(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress);

// Resolution conversions of the physical-size chunk, rounded to nearest with ties to even.
int32_t PNGPixelsPerMeterToDpi(uint32_t pixelsPerMeter);
uint32_t PNGDpiToPixelsPerMeter(int32_t dpi);

} // namespace pixmill
