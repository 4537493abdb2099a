// Feeds arbitrary bytes to the PCX reader through the dispatcher and writes back what it decoded,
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
    io.LoadFromStream(ioPCX, stream);

    // Small results go through the writer with the depth and version the reader left, raw or
    // run-length coded by the input's length, and must read back.
    io.Params.PcxRle = size % 2 == 0;
    fuzz::CheckRoundTrip(io, bitmap, ioPCX);
    return 0;
}
