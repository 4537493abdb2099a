#pragma once
// GIF files: reading any frame of a GIF87a/GIF89a file (its control extension, the file's
// comments, interlace, transparency into the alpha plane) and writing one image as a complete
// single-frame file. The LZW data goes through the parameter set's GIF hooks.

#include "imaging/core/ieprogress.h"

namespace pixmill {

struct TIEFileFormatInfo;
// The format's declaration for the dispatcher's table.
TIEFileFormatInfo GifFormat();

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
// extension and the trailer. BitsPerSample (1..8) sets the table size. Pixels with alpha below
// 128 are transparent and get the last table entry; without such pixels the whole table holds
// colors, and an image that has no more colors than the table is stored exactly.
void GIFWriteStream(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress);

// Puts a loaded frame on the file's logical screen at its position, as viewers show a GIF: the
// area the frame leaves uncovered is transparent when the frame has a transparent index, else the
// background color; a frame reaching past the screen is cut off. Afterwards Width, Height and the
// frame position of params describe the screen. A screen of size 0 leaves the frame as it is.
void GIFComposeOnScreen(TIEBitmap& bitmap, TIOParamsVals& params);

} // namespace pixmill
