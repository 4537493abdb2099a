#pragma once
// PC Paintbrush files: 1-bit, 16 colours (planar or packed), 256 colours with the trailing
// palette and 24-bit colour in three planes, raw or run-length coded.

#include "imaging/core/ieprogress.h"

#include <cstdint>
#include <vector>

namespace pixmill {

struct TIEFileFormatInfo;
// The format's declaration for the dispatcher's table.
TIEFileFormatInfo PcxFormat();

class TIEStream;
class TIEBitmap;
class TIOParamsVals;

// dataSize is the number of bytes from the header start to the end of the image data; <= 0 means
// "up to the end of the stream". Bad, truncated or unsupported content sets the abort flag; the
// buffer then keeps the rows decoded so far (the others are black).
void PCXReadStream(TIEStream& stream, TIEBitmap& bitmap, int64_t dataSize, TIOParamsVals& params,
    TProgressRec& progress, bool paramsOnly);
void PCXWriteStream(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress);

// Format-table entry point.
void PCXReadFunction(
    TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress, bool paramsOnly);

// Run-length codes one plane line of count bytes and appends the codes to out; an odd count gets
// one zero byte appended so that the line decodes to an even "bytes per line".
void PCXEncodeLine(const uint8_t* bytes, int64_t count, std::vector<uint8_t>& out);

} // namespace pixmill
