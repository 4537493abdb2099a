#pragma once
// Content tests: cheap byte tests that consume nothing and allocate no pixels.

#include <cstdint>

namespace pixmill {

class TIEStream;

bool PngSignatureTest(TIEStream& stream);
// Offset of the first 0xFF 0xD8 0xFF within 100 positions of the current one, or -1.
int64_t FindJpegStart(TIEStream& stream);
bool Jp2SignatureTest(TIEStream& stream);
bool J2kSignatureTest(TIEStream& stream);
// "RIFF", a size, "WEBP".
bool WebpSignatureTest(TIEStream& stream);
// An ISOBMFF file type box naming the AVIF brand ("avif" still image, "avis" sequence).
bool AvifSignatureTest(TIEStream& stream);
bool TryTGA(TIEStream& stream);
bool TryPXM(TIEStream& stream);
// A bitmap without its 14-byte file header, the info header first (the clipboard layout).
bool TryDIB(TIEStream& stream);
bool TryICO(TIEStream& stream);
// A JPEG XL code stream (FF 0A) or container (its "JXL " signature box).
bool JxlSignatureTest(TIEStream& stream);
// An ISO base-media file whose ftyp brands name HEIF or HEVC images; files that name AVIF are not.
bool HeifSignatureTest(TIEStream& stream);
bool TryCUR(TIEStream& stream);

// The short signatures, each with the least stream size it needs. The tags are the 12-byte headers
// that the stream save operations write with StreamHeaders.
bool JfifTagTest(TIEStream& stream);       // "JFIF" tag
bool GifSignatureTest(TIEStream& stream);  // "GIF"
bool Pcx2TagTest(TIEStream& stream);       // "PCX2" tag
bool PcxTagTest(TIEStream& stream);        // "PCX" tag of older versions
bool BmpSignatureTest(TIEStream& stream);  // "BM"
bool PcxSignatureTest(TIEStream& stream);  // manufacturer 10, version 0..5
bool TiffTagTest(TIEStream& stream);       // "TIFF" tag
bool TiffSignatureTest(TIEStream& stream); // "II" or "MM"
bool PngFileTest(TIEStream& stream);       // the PNG signature with data after it
bool JpegStartTest(TIEStream& stream);     // FindJpegStart finds a start of image

}  // namespace pixmill
