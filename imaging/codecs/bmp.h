#pragma once
// BMP, DIB and RLE files: Windows and OS/2 headers, 1 to 32 bits, RLE4/RLE8, bit fields.

#include "imaging/core/ieprogress.h"

#include <cstdint>
#include <vector>

namespace pixmill {

struct TIEFileFormatInfo;
// The format's declaration for the dispatcher's table.
TIEFileFormatInfo BmpFormat();

class TIEStream;
class TIEBitmap;
class TIOParamsVals;

// dataSize <= 0 means unknown; noFileHeader reads a bitmap embedded in an icon or cursor.
// Bad, truncated or unsupported content sets the abort flag; the buffer then keeps the rows
// decoded so far (the others are black).
void BMPReadStream(TIEStream& stream, TIEBitmap& bitmap, int64_t dataSize, TIOParamsVals& params,
    TProgressRec& progress, bool paramsOnly, bool noFileHeader);
void BMPWriteStream(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress);
// True when the stream holds more than 14 bytes starting with "BM"; the position is kept.
bool BMPTryStream(TIEStream& stream);

// Format-table entry point.
void BMPReadFunction(
    TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress, bool paramsOnly);

// Run-length codes one row of palette indexes (RLE4: one index per byte, 0..15) and appends the
// codes to out, ending with the end-of-row escape (0, 0).
void BMPEncodeRleRow(const uint8_t* indexes, int64_t count, bool rle4, std::vector<uint8_t>& out);

// An n-bit sample (1 to 8 bits) widened to 0..255 by repeating its bits, so that the largest value
// is 255: 5-bit 31 is 255, not 248.
uint8_t BMPWidenSample(uint32_t v, int bits);

// Drops an alpha plane that says nothing: every value 255, or every value 0, which is how writers
// that declare an alpha channel without using it leave it (the picture is meant to be seen).
void BMPDropSilentAlpha(TIEBitmap& bitmap);

// Resolution conversions of the info header, rounded to nearest with ties to even.
int32_t BMPPelsPerMeterToDpi(int32_t pelsPerMeter);
int32_t BMPDpiToPelsPerMeter(int32_t dpi);

} // namespace pixmill
