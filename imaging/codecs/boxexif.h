#pragma once
// EXIF as the box-structured formats (JPEG XL, HEIF) carry it: a 4-byte big-endian offset to the TIFF
// header, then the TIFF structure.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace pixmill {

struct TIEExifBlock;
class TIOParamsVals;

// Parses a box payload (offset, then TIFF) into exif; false when it holds no readable TIFF structure.
bool ParseBoxExif(const uint8_t* data, size_t size, TIEExifBlock& exif);

// The TIFF structure of params.Exif with the orientation the pixels are written in
// (params.Orientation()), without the offset field; empty when there is no EXIF block.
std::vector<uint8_t> ExifTiffForWriter(const TIOParamsVals& params);

} // namespace pixmill
