#pragma once
// Windows icon and cursor files: a directory of images, each a bitmap with a doubled height (colour
// rows, then the 1-bit AND mask) or a whole PNG file.

#include <cstdint>

#include "imaging/core/ieprogress.h"

namespace pixmill {

struct TIEFileFormatInfo;
// The format's declaration for the dispatcher's table.
TIEFileFormatInfo IcoFormat();
TIEFileFormatInfo CurFormat();

class TIEStream;
class TIEBitmap;
class TIOParamsVals;

// Reads image IcoImageIndex of an icon (a file that is really a bitmap, "BM", goes to the BMP reader).
// An index outside the directory loads nothing and is no error. With wantAlpha, transparency goes
// into the buffer's alpha plane (created only when some pixel is not opaque).
void ICOReadStream(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress,
                   bool paramsOnly, bool wantAlpha);
// The same for cursors: their directory entries hold the hot spot where icons hold planes and bit count.
void CURReadStream(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress,
                   bool paramsOnly, bool wantAlpha);
// Writes the sizes of IcoSizes (up to the first zero pair) at the depths of IcoBitCounts.
void ICOWriteStream(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress);

// An entry that holds a PNG file, read through the format table's PNG reader; without one the
// abort flag is set. The stream is positioned at the PNG signature.
void ReadPngEntry(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress,
                  bool paramsOnly);

// Format-table entry points (with alpha).
void ICOReadFunction(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress,
                     bool paramsOnly);
void CURReadFunction(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress,
                     bool paramsOnly);

}  // namespace pixmill
