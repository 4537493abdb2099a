// Feeds arbitrary bytes to the TIFF reader through the dispatcher (pages 0 and 1, with and without
// turning the page upright) and writes small results back with a compression chosen by the input.

#include "imaging/core/iebitmap.h"
#include "imaging/core/iestream.h"
#include "imaging/io/imageio.h"

#include <cstddef>
#include <cstdint>

using namespace pixmill;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const uint8_t last = size ? data[size - 1] : 0;
    for (int page = 0; page < 2; ++page) {
        TIEBitmap bitmap;
        TImageIO io(&bitmap);
        io.Params.TiffImageIndex = page;
        io.Params.TiffAutoOrient = (last & 1) != 0;
        TIEMemoryStream stream(data, int64_t(size));
        io.LoadFromStream(ioTIFF, stream);
        if (!io.AbortFlag && bitmap.Width() > 0 && int64_t(bitmap.Width()) * bitmap.Height() <= 4096) {
            io.Params.TiffCompression = (last >> 1) % 9;
            io.Params.TiffPhotometric = (last >> 4) % 8;
            TIEMemoryStream out;
            io.SaveToStream(ioTIFF, out);
        }
        if (io.Params.TiffImageCount < 2)
            break;
    }
    return 0;
}
