/*
 * Finds and parses EXIF payloads in the three container layouts, and builds bare TIFF payloads for
 * writing. ExifTiffStart locates the TIFF header. LoadExifPayload rebuilds a JPEG APP1 payload
 * from it for the shared parser, then copies orientation and resolution into the parameters.
 * ExifTiffPayload goes the other way, dropping the six-byte APP1 prefix.
 */
#include "exifpayload.h"

#include "imaging/codecs/exif.h"
#include "imaging/codecs/jpeg.h"
#include "imaging/core/bytes.h"
#include "imaging/core/ioparams.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace pixmill {
namespace {

bool IsTiffHeader(const uint8_t* p, size_t size)
{
    return size >= 8
        && ((p[0] == 'I' && p[1] == 'I' && p[2] == 42 && p[3] == 0)
            || (p[0] == 'M' && p[1] == 'M' && p[2] == 0 && p[3] == 42));
}

int32_t ToDpi(double v)
{
    if (!(v > 0))
        return 0;
    return v >= double(std::numeric_limits<int32_t>::max()) ? std::numeric_limits<int32_t>::max()
                                                            : static_cast<int32_t>(std::lround(v));
}

} // namespace

int64_t ExifTiffStart(const uint8_t* data, size_t size)
{
    if (!data)
        return -1;
    // Only five bytes are compared, so the sixth may hold any value.
    if (size >= 6 && std::memcmp(data, "Exif\0", 5) == 0)
        return IsTiffHeader(data + 6, size - 6) ? 6 : -1;
    if (IsTiffHeader(data, size))
        return 0;
    if (size >= 4) {
        // The sum is taken in 64 bits so an offset near 4 GB cannot wrap. For example, the bytes
        // 00 00 00 06 put the header at 10.
        const uint64_t at = uint64_t(Be32(data)) + 4;
        if (at < size && IsTiffHeader(data + at, size - at))
            return static_cast<int64_t>(at);
    }
    return -1;
}

bool LoadExifPayload(const uint8_t* data, size_t size, TIOParamsVals& params, bool takeOrientation)
{
    const int64_t start = ExifTiffStart(data, size);
    if (start < 0)
        return false;
    std::vector<uint8_t> app1 { 'E', 'x', 'i', 'f', 0, 0 };
    app1.insert(app1.end(), data + start, data + size);
    TIEExifBlock exif;
    if (!ParseExifBlock(app1.data(), app1.size(), exif))
        return false;
    params.Exif = std::move(exif);
    if (takeOrientation && params.Exif.Orientation >= 1 && params.Exif.Orientation <= 8)
        params.SetOrientation(params.Exif.Orientation);
    if (params.Exif.XResolution > 0 && params.Exif.YResolution > 0) {
        // Centimetre resolutions become dots per inch: 118 × 2.54 = 299.72, which rounds to 300.
        const double f = params.Exif.ResolutionUnit == 3 ? 2.54 : 1.0;
        const int32_t x = ToDpi(params.Exif.XResolution * f), y = ToDpi(params.Exif.YResolution * f);
        if (x > 0 && y > 0) {
            params.SetDpiX(x);
            params.SetDpiY(y);
        }
    }
    return true;
}

std::vector<uint8_t> ExifTiffPayload(const TIOParamsVals& params)
{
    if (!params.Exif.HasData)
        return {};
    TIEExifBlock exif = params.Exif;
    // Orientation is copied as it stands, unlike the box writer, which maps values outside 1 to 8
    // to 1.
    exif.Orientation = params.Orientation();
    std::vector<uint8_t> app1 = ExifApp1Payload(exif);
    if (app1.size() <= 6)
        return {};
    return std::vector<uint8_t>(app1.begin() + 6, app1.end());
}

} // namespace pixmill
