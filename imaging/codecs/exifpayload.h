#pragma once
// EXIF blocks as the newer containers (WebP, AVIF/HEIF, JPEG XL) store them: a TIFF structure that is
// bare, follows JPEG's "Exif\0\0" prefix, or follows a 4-byte offset to its header (ISOBMFF items).

#include <cstddef>
#include <cstdint>
#include <vector>

namespace pixmill {

class TIOParamsVals;

// Offset of the TIFF header within an EXIF payload in any of those layouts; -1 when there is none.
int64_t ExifTiffStart(const uint8_t* data, size_t size);

// Parses the payload into params.Exif; the resolution becomes the image's when it holds one, and with
// takeOrientation its orientation becomes params' orientation. False when the payload is no EXIF block.
bool LoadExifPayload(const uint8_t* data, size_t size, TIOParamsVals& params, bool takeOrientation);

// The bare TIFF structure of params.Exif, its orientation tag saying what params' orientation says
// (1 after the pixels were turned upright); empty when the parameters hold no EXIF block.
std::vector<uint8_t> ExifTiffPayload(const TIOParamsVals& params);

} // namespace pixmill
