/*
 * Converts between the box form of EXIF (a 4-byte big-endian offset, then the TIFF structure) and
 * the block held in the parameters. Reading rebuilds a JPEG APP1 payload for the shared parser.
 * Writing builds an APP1 payload and drops its six-byte prefix.
 */
#include "boxexif.h"

#include "imaging/codecs/exif.h"
#include "imaging/codecs/jpeg.h"
#include "imaging/core/bytes.h"
#include "imaging/core/ioparams.h"

namespace pixmill {

bool ParseBoxExif(const uint8_t* data, size_t size, TIEExifBlock& exif)
{
    if (!data || size < 4)
        return false;
    const uint32_t offset = Be32(data);
    // Comparing against size - 4 cannot underflow after the size check above. For example, size 20
    // with offset 16 passes and leaves an empty TIFF part for the parser.
    if (offset > size - 4)
        return false;
    // The JPEG parser takes the APP1 layout: "Exif", two zero bytes, the TIFF structure.
    std::vector<uint8_t> app1 { 'E', 'x', 'i', 'f', 0, 0 };
    app1.insert(app1.end(), data + 4 + offset, data + size);
    return ParseExifBlock(app1.data(), app1.size(), exif);
}

std::vector<uint8_t> ExifTiffForWriter(const TIOParamsVals& params)
{
    if (!params.Exif.HasData)
        return {};
    TIEExifBlock exif = params.Exif;
    const int32_t orientation = params.Orientation();
    exif.Orientation = orientation >= 1 && orientation <= 8 ? orientation : 1;
    std::vector<uint8_t> app1 = ExifApp1Payload(exif);
    if (app1.size() <= 6)
        return {};
    return std::vector<uint8_t>(app1.begin() + 6, app1.end());
}

} // namespace pixmill
