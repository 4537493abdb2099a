// Feeds arbitrary bytes to the icon and cursor readers through the dispatcher, and writes back
// what they decoded, so that both directions run under the sanitizers.

#include <cstddef>
#include <cstdint>

#include "imaging/codecs/icon.h"
#include "imaging/core/iebitmap.h"
#include "imaging/core/iestream.h"
#include "imaging/io/imageio.h"
#include "imaging/core/ioparams.h"

using namespace pixmill;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    for (const int32_t fileType : {ioICO, ioCUR}) {
        TIEMemoryStream stream(data, int64_t(size));
        TIEBitmap bitmap;
        TImageIO io(&bitmap);
        // The second entry too, so that directories of several images are walked.
        io.Params.IcoImageIndex = fileType == ioICO ? 0 : 1;
        io.LoadFromStream(fileType, stream);

        // Small icon results go through the writer. The palette depths run the colour quantizer,
        // which costs far more than the rest: only some inputs take them.
        if (fileType == ioICO && !io.AbortFlag && bitmap.Width() > 0 &&
            int64_t(bitmap.Width()) * bitmap.Height() <= 1024) {
            TIOParamsVals params;
            const int32_t palette = size % 16 == 0 ? 4 : size % 16 == 8 ? 8 : 0;
            const int32_t bits[] = {1, 24, 32, palette};
            for (int i = 0; i < (palette ? 4 : 3); ++i) {
                params.IcoSizes[size_t(i)] = TIcoSize{3 + 5 * i, 2 + 3 * i};
                params.IcoBitCounts[size_t(i)] = bits[i];
            }
            TIEMemoryStream out;
            bool writeAbort = false;
            TProgressRec progress;
            progress.Aborting = &writeAbort;
            ICOWriteStream(out, bitmap, params, progress);
        }
    }
    return 0;
}
