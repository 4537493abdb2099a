#pragma once
// JPEG files through libjpeg-turbo: the reader and writer, the CMYK row conversions the TIFF codec
// shares, and the metadata (EXIF, IPTC) a JPEG load takes from the kept markers.

#include "imaging/core/ieprogress.h"
#include "imaging/core/ioparams.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

namespace pixmill {

struct TIEFileFormatInfo;
// The format's declaration for the dispatcher's table.
TIEFileFormatInfo JpegFormat();

class TIEStream;
class TIEBitmap;

// A library error while writing, or while reading a tables stream; what() is the library's text for
// the message with every printf conversion written as "?".
class EIEJpegException : public std::exception {
public:
    explicit EIEJpegException(std::string message)
        : Message(std::move(message))
    {
    }
    const char* what() const noexcept override { return Message.c_str(); }

private:
    std::string Message;
};

// JpegColorSpace codes.
enum : uint8_t { JpegRgb = 0, JpegGray = 1, JpegYCbCr = 2, JpegCmyk = 3, JpegYcck = 4 };

// Reads the JPEG that starts within 100 bytes of the stream's position into an Rgb24 buffer.
// tables (may be null) holds table definitions only, as JPEG-compressed TIFF files keep them apart;
// rawComponents delivers the three stored components of a colour file without colour conversion
// (first component in the first byte). Bad, truncated or unsupported content sets the abort flag;
// only an error in the tables stream raises EIEJpegException.
void ReadJpegStream(TIEStream& stream, TIEStream* tables, TIEBitmap& bitmap, bool rawComponents, bool headerOnly,
    TProgressRec& progress, TIOParamsVals& params);
// Writes an Rgb24 or Bw1 buffer. Short writes and an empty image set the abort flag; a library error
// raises EIEJpegException.
void WriteJpegStream(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress);

// Format-table entry point.
void JPEGReadFunction(
    TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress, bool paramsOnly);

// Inverted (Adobe-style) 4-byte CMYK to blue-green-red and back, count pixels.
void CmykToBgr(const uint8_t* cmyk, uint8_t* bgr, int64_t count);
void BgrToCmyk(const uint8_t* bgr, uint8_t* cmyk, int64_t count);

// Index of the first marker with the code, or -1.
int JpegMarkerIndex(const TIEMarkerList& markers, uint8_t code);

// The dispatcher's step after a JPEG load: IPTC records from the first APP13, the EXIF block from
// the first APP1 that holds one, and the EXIF resolution when the file carried no usable density.
void JpegLoadMetadata(TIOParamsVals& params);
// An APP1 payload ("Exif\0\0" and a TIFF structure); false when it is none.
bool ParseExifBlock(const uint8_t* data, size_t size, TIEExifBlock& exif);
// An APP13 payload (Photoshop resources, or bare IPTC datasets) into records; records that run past
// the data end the list.
void ParseIptcBlock(const uint8_t* data, size_t size, std::vector<TIEIptcRecord>& records);

} // namespace pixmill
