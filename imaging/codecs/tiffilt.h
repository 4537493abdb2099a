#pragma once
// TIFF files. The writer stores one page as a little-endian file with one directory and the image in
// strips (uncompressed, CCITT, LZW with predictor, PackBits or JPEG). The reader takes one page of
// either byte order, in strips or tiles, with every compression the writer makes plus old- and
// new-style JPEG and Deflate.

#include "imaging/core/ieprogress.h"

#include <cstdint>
#include <vector>

namespace pixmill {

struct TIEFileFormatInfo;
// The format's declaration for the dispatcher's table.
TIEFileFormatInfo TiffFormat();

class TIEStream;
class TIEBitmap;
class TIOParamsVals;

struct TTiffReadOptions {
    bool ParamsOnly = false; // fill the parameters and stop before the pixels
    bool NoMask = false; // never create an alpha plane
    bool AcceptEmptySize = false; // a page of width or height 0 is no error
};

// Reads page params.TiffImageIndex (from 0) into a Bw1 or Rgb24 buffer, with an alpha plane when the
// page has an extra sample. Offsets count from the stream's position at entry. Returns the number of
// pages in the file (also stored in params.TiffImageCount); bad, truncated or unsupported content
// sets the abort flag.
int TIFFReadStream(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress,
    const TTiffReadOptions& options = {});

// Writes one page. Without an image only the directory with the descriptive and EXIF tags is
// written. With insert the page is added to the little-endian TIFF file the stream holds, at
// position params.TiffImageIndex of its chain. Offsets count from the stream's position at entry
// (from 0 when inserting). Returns the number of pages in the file afterwards, 0 on failure.
int TIFFWriteStream(TIEStream& stream, bool insert, TIEBitmap* bitmap, TProgressRec& progress, TIOParamsVals& params);

// Format-table entry points.
void TIFFReadFunction(
    TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress, bool paramsOnly);
void TIFFWriteFunction(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress);

// PackBits coding of one row by itself, appended to out.
void TiffPackBitsEncode(const uint8_t* row, int64_t length, std::vector<uint8_t>& out);

// The shared conversion between blue-green-red and CIE L*a*b* (L unsigned, a and b signed bytes).
void BgrToLab(const uint8_t* bgr, uint8_t* lab, int64_t count);
void LabToBgr(const uint8_t* lab, uint8_t* bgr, int64_t count);

} // namespace pixmill
