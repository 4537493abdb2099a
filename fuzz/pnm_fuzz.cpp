// Feeds arbitrary bytes to the PNM reader through the dispatcher and writes back what it decoded,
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
    io.LoadFromStream(ioPXM, stream);

    // Small results go through the writer with the variant and comments the reader left, and
    // must read back.
    if (!io.AbortFlag && int64_t(bitmap.Width()) * bitmap.Height() <= 4096) {
        TIEMemoryStream out;
        io.SaveToStream(ioPXM, out);
        if (!io.AbortFlag) {
            TIEBitmap again;
            TImageIO back(&again);
            TIEMemoryStream in(out.Data(), out.Size());
            back.LoadFromStream(ioPXM, in);
            if (back.AbortFlag || again.Width() != bitmap.Width() || again.Height() != bitmap.Height()
                || back.Params.PnmComments.size() < io.Params.PnmComments.size())
                __builtin_trap(); // our own files must read back, comments included
        }
    }
    return 0;
}
