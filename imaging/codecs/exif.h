#pragma once
// EXIF metadata kept as a TIFF structure: the camera tags of a primary directory and of the EXIF
// sub-directory it points to. TIFF pages carry it among their own tags; JPEG files carry it in an
// APP1 marker ("Exif", two zero bytes, a whole TIFF structure with offsets from its header).

#include <cstddef>
#include <cstdint>
#include <vector>

namespace pixmill {

class TTiffReader;
struct TTiffDirectory;
struct TIEExifBlock;

namespace tiff {
class TIfdBuilder;
} // namespace tiff

// Tag of the primary directory that points at the EXIF sub-directory.
constexpr uint16_t ExifSubIfdTag = 34665;

// Replaces every field of exif (the thumbnail included) with what the primary directory and its EXIF
// sub-directory hold; a missing or unreadable tag leaves its field empty. HasData is not touched.
// Returns true when a sub-directory was found and read. Only the one sub-directory is followed, so
// a pointer back to the primary directory or to itself is harmless.
bool ReadExifFields(TTiffReader& reader, const TTiffDirectory& primary, TIEExifBlock& exif);

// Adds the block's primary tags to the directory under construction, writes the EXIF sub-directory
// at the stream's current position and points tag 34665 at it. orientation is the page's
// orientation (written when it is 1 to 8). With imageWidth and imageHeight above 0 the tags
// describe the pixels of a TIFF page: the pixel dimensions become the page's, and the fields that
// only describe the original JPEG coding (YCbCr layout, compressed bits per pixel) are left out.
void AddExifTags(tiff::TIfdBuilder& ifd, const TIEExifBlock& exif, int32_t orientation, int32_t imageWidth = 0,
    int32_t imageHeight = 0);

// The payload of a JPEG APP1 marker holding the block as a little-endian TIFF structure; empty when
// it would not fit in one marker (65533 bytes).
std::vector<uint8_t> ExifApp1Payload(const TIEExifBlock& exif);

// Rewrites the Orientation tag (274) of the primary directory in place, in the TIFF structure that
// starts at tiffStart of data (6 for a JPEG APP1 payload, 0 for a PNG eXIf chunk); everything else,
// maker notes included, stays byte for byte. False when the structure holds no such SHORT tag.
bool SetExifOrientation(std::vector<uint8_t>& data, size_t tiffStart, uint16_t orientation);

// A value as an unsigned or signed TIFF rational: the denominator starts at 1,000,000 and is divided
// by 10 until the numerator fits below 2147483640; the numerator is rounded to nearest, ties to even.
// Values that cannot be stored (negative for unsigned, not finite) give 0/1.
void ExifRational(double value, bool isSigned, uint32_t& numerator, uint32_t& denominator);

} // namespace pixmill
