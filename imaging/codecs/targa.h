#pragma once
// Truevision Targa files: colour-mapped, true-colour and gray images at 1 to 32 bits, raw or
// run-length coded, with the version 2 footer and extension area.

#include <cstdint>
#include <vector>

#include "imaging/core/ieprogress.h"

namespace pixmill {

struct TIEFileFormatInfo;
// The format's declaration for the dispatcher's table.
TIEFileFormatInfo TgaFormat();

class TIEStream;
class TIEBitmap;
class TIOParamsVals;

// Format-table reader. The alpha channel of 32-bit files goes into the buffer's alpha plane.
// Bad, unsupported or truncated content sets the abort flag; rows the data never reached are
// decoded from zero bytes.
void TGAReadStream(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress,
                   bool paramsOnly);
// Format-table writer. A buffer with an alpha plane that is not fully opaque is written at 32 bits.
void TGAWriteStream(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress);

// Run-length codes one row of count pixels of pixelSize bytes each and appends the packets to out.
void TGAEncodeRleRow(const uint8_t* pixels, int64_t count, int pixelSize, std::vector<uint8_t>& out);

}  // namespace pixmill
