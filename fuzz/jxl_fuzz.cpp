// Feeds arbitrary bytes to the JPEG XL reader (header read, and the dispatcher's load) and writes
// small results back, lossless and lossy, so that the encoder side runs under the sanitizers too.

#include "imaging/codecs/jxl.h"
#include "imaging/core/iebitmap.h"
#include "imaging/core/iestream.h"
#include "imaging/core/ioparams.h"
#include "imaging/io/imageio.h"
#include "roundtrip.h"

#include <cstddef>
#include <cstdint>

using namespace pixmill;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::ReadHeaderOnly(JXLReadFunction, data, size);
    TIEMemoryStream stream(data, int64_t(size));
    TImageIO io;
    io.LoadFromStream(ioJXL, stream);
    io.Params.JxlEffort = 1;
    io.Params.JxlLossless = size % 2 == 0;
    fuzz::CheckRoundTrip(io, *io.IEBitmap(), ioJXL);
    return 0;
}
