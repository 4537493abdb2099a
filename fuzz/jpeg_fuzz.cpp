// Feeds arbitrary bytes to the JPEG reader through the dispatcher (so the EXIF and IPTC parsing of
// the kept markers runs too), as header-only and raw-component reads, with the data split into a
// tables stream and an image, and writes small results back.

#include "imaging/codecs/jpeg.h"
#include "imaging/core/iebitmap.h"
#include "imaging/core/iestream.h"
#include "imaging/codecs/ieupright.h"
#include "imaging/io/imageio.h"
#include "imaging/core/ioparams.h"

#include <cstddef>
#include <cstdint>

using namespace pixmill;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const int64_t n = static_cast<int64_t>(size);
    {
        TIEMemoryStream stream(data, n);
        TIEBitmap bitmap;
        TImageIO io(&bitmap);
        io.Params.JpegScale = size > 0 ? data[0] % 5 : 1; // 0 = automatic, with the wanted size below
        io.Params.Width = 40;
        io.Params.Height = 30;
        io.LoadFromStream(ioJPEG, stream);
        // The run's next step: upright by the EXIF orientation, which rewrites the kept APP1 marker.
        if (!io.AbortFlag)
            IEUprightByOrientation(bitmap, io.Params);

        // Small results go back through the writer with the parameters the reader left, markers included.
        if (!io.AbortFlag && int64_t(bitmap.Width()) * bitmap.Height() <= 4096) {
            TIEMemoryStream out;
            try {
                io.SaveToStream(ioJPEG, out);
            } catch (const EIEJpegException&) {
                // A marker the library refuses to write is reported by raising.
            }
        }
    }
    for (const bool raw : { false, true }) {
        TIEMemoryStream stream(data, n);
        TIEBitmap bitmap;
        TIOParamsVals params;
        bool aborting = false;
        TProgressRec progress;
        progress.Aborting = &aborting;
        ReadJpegStream(stream, nullptr, bitmap, raw, !raw, progress, params);
    }
    // The first part as a tables stream for the rest, as JPEG-compressed TIFF files keep them.
    if (size > 2) {
        const int64_t split = 2 + data[1] * 4 % (n - 1);
        TIEMemoryStream tables(data, split), image(data + split, n - split);
        TIEBitmap bitmap;
        TIOParamsVals params;
        bool aborting = false;
        TProgressRec progress;
        progress.Aborting = &aborting;
        try {
            ReadJpegStream(image, &tables, bitmap, false, false, progress, params);
        } catch (const EIEJpegException&) {
        }
    }
    return 0;
}
