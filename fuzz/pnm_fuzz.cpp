// Feeds arbitrary bytes to the PNM reader through the dispatcher and writes back what it decoded,
// so that both directions run under the sanitizers.

#include "roundtrip.h"

#include "imaging/core/iebitmap.h"
#include "imaging/core/iestream.h"
#include "imaging/io/imageio.h"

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
    // must read back, comments included.
    fuzz::CheckRoundTrip(io, bitmap, ioPXM,
        [&](TImageIO& back) { return back.Params.PnmComments.size() >= io.Params.PnmComments.size(); });
    return 0;
}
