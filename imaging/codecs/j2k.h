#pragma once
// JPEG 2000 through OpenJPEG: JP2 files and bare code streams. The reader maps gray, RGB and YCbCr
// images (chroma may be subsampled, precision 1..16 bits) to Bw1 or Rgb24; the writer stores gray,
// RGB and one-bit images, lossless or at a compression rate given by an option text.

#include "imaging/core/ieprogress.h"

#include <cstdint>
#include <string>

namespace pixmill {

struct TIEFileFormatInfo;
// The format's declaration for the dispatcher's table.
TIEFileFormatInfo Jp2Format();
TIEFileFormatInfo J2kFormat();

class TIEStream;
class TIEBitmap;
class TIOParamsVals;

// Which container the writer produces.
enum : int { J2kFormatJp2 = 0, J2kFormatCodeStream = 1 };

// Reads a JP2 file or a code stream, told apart by their signatures; anything else, a damaged or
// truncated file, an unsupported colour space or a size beyond our limits sets the abort flag.
// headerOnly fills the parameters from the headers and leaves the bitmap alone.
void ReadJ2kStream(
    TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, bool headerOnly, TProgressRec& progress);

// Writes an Rgb24 or Bw1 bitmap (format: J2kFormatJp2 or J2kFormatCodeStream) as described by
// params.J2kColorSpace, BitsPerSample, J2kRate and J2kProgression. A Bw1 bitmap sets the caller's
// BitsPerSample to 1 and J2kColorSpace to 0. Options the encoder cannot honour, an encoder failure
// or a short write set the abort flag.
void WriteJ2kStream(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, int format, TProgressRec& progress);

// The one description of an encode: "rate=<J2kRate>" plus " prg=lrcp" (progression 0) or
// " prg=rlcp" (progression 1); the rate in shortest general form, up to 15 significant digits.
std::string J2kOptionText(double rate, uint8_t progression);

// An option text turned into the encoder's terms: a rate below 1 keeps that fraction of the raw
// size (one quality layer at compression ratio 1 / rate); a rate of 1 or more, or none, is lossless.
struct TJ2kEncodeOptions {
    enum class Order { Lrcp, Rlcp };
    bool Valid = true; // false for a rate of 0 or less, or one that is not a number
    bool Lossless = true;
    double CompressionRatio = 0; // lossy only
    Order Progression = Order::Lrcp;
};
TJ2kEncodeOptions J2kParseOptions(const std::string& text);

// YCbCr to RGB offsets, indexed by the 8-bit chroma value.
struct TJ2kYCbCrTables {
    int16_t CrR[256], CbB[256], CrG[256], CbG[256];
};
const TJ2kYCbCrTables& J2kYCbCrTables();

// Format-table entry points: ".jp2" and ".j2k"/".jpc"/".j2c" read alike; the writers differ only in
// the container.
void J2KReadFunction(
    TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress, bool paramsOnly);
void JP2WriteFunction(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress);
void J2KWriteFunction(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress);

} // namespace pixmill
