#pragma once
// TIFF layouts the own reader does not decode (BigTIFF, 12/24/32-bit and floating-point samples,
// LZMA, ZSTD, WebP, LogLuv, YCbCr without JPEG, old-style LZW and JPEG, Deflate with the floating-point
// predictor, CMYK in JPEG) read through libtiff and reduced to an Rgb24 buffer with an optional alpha
// plane.

#include "imaging/codecs/tiffilt.h"

#include <cstdint>
#include <string>

namespace pixmill {

struct TTiffLibResult {
    int Pages = 0; // directories in the file
    std::string Messages; // libtiff's errors and warnings, one a line
};

// Reads page params.TiffImageIndex of the TIFF file that starts at base in the stream. With
// fillParams the size, depth, compression and resolution fields are set from the page (the own reader
// had no directory to take them from). Errors, truncated data and unsupported layouts set the abort
// flag; nothing is printed.
TTiffLibResult TiffLibRead(TIEStream& stream, int64_t base, TIEBitmap& bitmap, TIOParamsVals& params,
    TProgressRec& progress, const TTiffReadOptions& options, bool fillParams);

} // namespace pixmill
