// Feeds arbitrary bytes straight to the libtiff fallback of the TIFF reader (pages 0 and 1, pixels and
// fields only), so that every layout libtiff decodes is reached, not only those the own reader leaves.

#include "imaging/codecs/tifflib.h"
#include "imaging/core/iebitmap.h"
#include "imaging/core/iestream.h"
#include "imaging/core/ioparams.h"

#include <cstddef>
#include <cstdint>

using namespace pixmill;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const uint8_t last = size ? data[size - 1] : 0;
    for (int page = 0; page < 2; ++page) {
        TIEBitmap bitmap;
        TIOParamsVals params;
        params.TiffImageIndex = page;
        bool aborted = false;
        TProgressRec progress;
        progress.Aborting = &aborted;
        TTiffReadOptions options;
        options.ParamsOnly = (last & 1) != 0;
        options.NoMask = (last & 2) != 0;
        TIEMemoryStream stream(data, int64_t(size));
        const TTiffLibResult result = TiffLibRead(stream, 0, bitmap, params, progress, options, true);
        if (result.Pages < 2)
            break;
    }
    return 0;
}
