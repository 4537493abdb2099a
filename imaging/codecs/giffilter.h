#pragma once
// GIF files: reading any frame of a GIF87a/GIF89a file (its control extension, the file's
// comments, interlace, transparency into the alpha plane) and writing one image as a complete
// single-frame file. The LZW data goes through the parameter set's GIF hooks.

#include "imaging/core/ieprogress.h"

namespace pixmill {

class TIEStream;
class TIEBitmap;
class TIOParamsVals;

// Loads frame GifImageIndex (counting from 0) and walks the whole file: GifImageCount reports the
// frames, GifComments collects every comment. Bw1 when the frame's table is exactly black then
// white, else Rgb24; a frame with a transparent index gets an alpha plane. With paramsOnly the
// parameters are filled and no pixels are decoded. Bad or truncated data, a missing LZW decoder
// or a frame index beyond the file set the abort flag.
void GIFReadStream(
    TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress, bool paramsOnly);

// Writes header, global table, graphic control extension, image descriptor, LZW data, a comment
// extension and the trailer. BitsPerSample (1..8) sets the table size; an alpha plane reserves
// the last table entry for transparent pixels.
void GIFWriteStream(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress);

} // namespace pixmill
