#pragma once
// EXIF, XMP and IPTC carried from the file read to the file written, through Exiv2: read whole from
// every format that holds them, trimmed by the metadata policy, and written into every format that
// can hold them, with the orientation saying how the pixels are written and no stale thumbnail.

#include "imaging/core/metadatapolicy.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace pixmill {

class TIOParamsVals;
class TIEStream;

// Reads the EXIF, XMP and IPTC of the file in stream from start into
// params.Carried and, where the reader found none, params.Iptc and params.Exif (with the
// orientation for formats whose pixels follow it, PNG). The EXIF thumbnail and the tags that
// describe the source's own pixel layout are dropped here. False with the reason when Exiv2 could
// not read the file; params are unchanged then.
bool ReadCarriedMetadata(int32_t fileType, TIEStream& stream, int64_t start, TIOParamsVals& params, std::string& error);

// For readers whose library hands the blocks over where Exiv2 cannot find them (HEIF items stored
// in the item data box): the EXIF payload (any layout ExifTiffStart knows) and the XMP packet become
// params.Carried as if Exiv2 had read the file; ReadCarriedMetadata then adds only what is missing.
void CarryBlocks(const std::vector<uint8_t>& exif, const std::string& xmp, TIOParamsVals& params);

// The EXIF block for a writer, as a bare TIFF structure: the carried one when the source was read
// through Exiv2, else the one made from params.Exif; its orientation is params.Orientation() (1 once
// the pixels were turned upright), and with width and height above 0 its pixel dimensions are the
// written image's. Empty when there is none.
std::vector<uint8_t> ExifForWriter(const TIOParamsVals& params, int32_t width = 0, int32_t height = 0);
// The XMP packet for a writer, its tiff:Orientation set likewise; withIptc folds the IPTC records
// in, for formats that have no place of their own for them. Empty when there is nothing to write.
std::string XmpForWriter(const TIOParamsVals& params, bool withIptc);

// The carried blocks as JPEG marker payloads: APP1 "Exif" and TIFF, APP1 XMP, APP13 "Photoshop 3.0"
// resource block with the IPTC records. Each is empty where there is nothing to write or it would
// not fit one marker.
struct TJpegMetadataMarkers {
    std::vector<uint8_t> Exif, Xmp, Iptc;
};
TJpegMetadataMarkers JpegMetadataMarkers(const TIOParamsVals& params, int32_t width, int32_t height);

// Replaces the EXIF, XMP and IPTC of a complete file (JPEG, PNG, TIFF, WebP, JP2) with the carried
// ones, through Exiv2; the pixel dimensions in EXIF become the file's. The ICC profile and the rest
// of the file stay as the writer made them. False with the reason when Exiv2 could not do it.
bool EmbedMetadata(std::vector<uint8_t>& file, const TIOParamsVals& params, std::string& error);

// Trims the image's metadata (carried and parsed) to what the policy keeps.
void TrimMetadata(TIOParamsVals& params, TMetadataPolicy policy);

} // namespace pixmill
