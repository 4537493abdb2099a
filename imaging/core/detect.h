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

}  // namespace pixmill
