// Feeds arbitrary bytes to the PCX reader through the dispatcher and writes back what it decoded,
// so that both directions run under the sanitizers.

#include "imaging/core/iebitmap.h"
#include "imaging/core/iestream.h"
#include "imaging/core/imageio.h"

#include <cstddef>
#include <cstdint>

using namespace pixmill;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    TIEBitmap bitmap;
    TImageIO io(&bitmap);
    TIEMemoryStream stream(data, int64_t(size));
    io.LoadFromStream(ioPCX, stream);

    // Small results go through the writer with the depth and version the reader left, raw or
    // run-length coded by the input's length, and must read back.
    if (!io.AbortFlag && int64_t(bitmap.Width()) * bitmap.Height() <= 4096) {
        io.Params.PcxRle = size % 2 == 0;
        TIEMemoryStream out;
        io.SaveToStream(ioPCX, out);
        if (!io.AbortFlag) {
            TIEBitmap again;
            TImageIO back(&again);
            TIEMemoryStream in(out.Data(), out.Size());
            back.LoadFromStream(ioPCX, in);
            if (back.AbortFlag || again.Width() != bitmap.Width() || again.Height() != bitmap.Height())
                __builtin_trap(); // our own files must read back
        }
    }
    return 0;
}
