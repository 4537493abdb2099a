#include "ieupright.h"

#include "imaging/codecs/exif.h"
#include "imaging/core/ioparams.h"
#include "imaging/proc/orientation.h"

#include <cstring>
#include <utility>
#include <vector>

namespace pixmill {

bool IEUprightByOrientation(TIEBitmap& bitmap, TIOParamsVals& params)
{
    const int orientation = params.Orientation();
    if (orientation < 2 || orientation > 8)
        return true;
    if (!IEApplyOrientation(bitmap, orientation))
        return false;
    // A percentage resize is taken of the recorded width.
    if (orientation >= 5)
        std::swap(params.Width, params.Height);
    params.SetOrientation(1);
    if (params.Carried.Valid) {
        // The source's EXIF and XMP markers say the old orientation, and its EXIF thumbnail shows it:
        // the writer puts in the carried blocks instead, which say 1 and hold no thumbnail.
        std::erase_if(params.JpegMarkers, [](const TIEMarker& m) { return m.Code == 0xE1; });
        return true;
    }
    for (TIEMarker& m : params.JpegMarkers)
        if (m.Code == 0xE1 && m.Data.size() > 6 && std::memcmp(m.Data.data(), "Exif", 4) == 0)
            SetExifOrientation(m.Data, 6, 1);
    return true;
}

} // namespace pixmill
