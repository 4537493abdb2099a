// Feeds arbitrary bytes to the BMP reader, with and without the file header, and writes back what
// it decoded, so that both directions run under the sanitizers.

#include "imaging/codecs/bmp.h"
#include "imaging/core/iebitmap.h"
#include "imaging/core/iestream.h"
#include "imaging/core/ioparams.h"

#include <cstddef>
#include <cstdint>

using namespace pixmill;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    for (const bool noFileHeader : { false, true }) {
        const int64_t skip = noFileHeader ? 14 : 0;
        if (int64_t(size) < skip)
            continue;
        TIEMemoryStream stream(data + skip, int64_t(size) - skip);
        TIEBitmap bitmap;
        TIOParamsVals params;
        bool aborting = false;
        TProgressRec progress;
        progress.Aborting = &aborting;
        BMPReadStream(stream, bitmap, 0, params, progress, false, noFileHeader);

        // Small results go through the writer with the parameters the reader left.
        if (!aborting && int64_t(bitmap.Width()) * bitmap.Height() <= 4096) {
            TIEMemoryStream out;
            bool writeAbort = false;
            TProgressRec writeProgress;
            writeProgress.Aborting = &writeAbort;
            BMPWriteStream(out, bitmap, params, writeProgress);
        }
    }
    return 0;
}
