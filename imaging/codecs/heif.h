#pragma once
// HEIF and HEIC through libheif: the primary image of a file, read as Rgb24 with an alpha plane when
// it has alpha (10- and 12-bit samples rounded to 8); written as HEIC when libheif has an HEVC
// encoder.

#include "imaging/core/ieprogress.h"

#include <optional>

namespace pixmill {

struct TIEFileFormatInfo;
// The format's declaration for the dispatcher's table.
TIEFileFormatInfo HeifFormat();

class TIEStream;
class TIEBitmap;
class TIOParamsVals;

// The library applies the file's rotation and mirroring (irot, imir) itself, so the pixels come out
// upright: the orientation is 1, and an EXIF block read with them says 1 too (the EXIF tag of a
// HEIF file only repeats what those boxes do). A damaged or truncated file, or a size beyond our
// limits, sets the abort flag.
void HEIFReadFunction(
    TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress, bool paramsOnly);

// HeifQuality (0..100) or HeifLossless; alpha when the image has transparency, the ICC profile and
// EXIF. Without an encoder, on encoder failures and short writes the abort flag is set.
void HEIFWriteFunction(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress);

// True when this system's libheif can write HEIC (it has an HEVC encoder).
bool HeifEncoderAvailable();

// Tests pretend an HEVC encoder is (or is not) installed; nullopt asks libheif again.
void OverrideHeicEncoderForTests(std::optional<bool> available);

// Why HEIC cannot be written here, for the user.
inline constexpr const char* HeifNoEncoderText = "this system's libheif has no HEIC encoder";

} // namespace pixmill
