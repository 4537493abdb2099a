// Feeds arbitrary bytes to the Targa reader through the dispatcher and writes back what it
// decoded, so that both directions run under the sanitizers.

#include <cstddef>
#include <cstdint>

#include "imaging/core/iebitmap.h"
#include "imaging/core/iestream.h"
#include "imaging/io/imageio.h"
#include "roundtrip.h"

using namespace pixmill;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    TIEBitmap bitmap;
    TImageIO io(&bitmap);
    TIEMemoryStream stream(data, int64_t(size));
    // Large declared sizes only cost time here (the size checks are tested elsewhere): their
    // headers are still read, their pixels are not.
    const int64_t pixels = size >= 16 ? int64_t(data[12] | data[13] << 8) * int64_t(data[14] | data[15] << 8) : 0;
    if (pixels > 512 * 512) {
        io.ParamsFromStream(stream);
        return 0;
    }
    io.LoadFromStream(ioTGA, stream);

    // Small results go through the writer with the parameters the reader left, which covers
    // the palette, gray, alpha and run-length paths.
    fuzz::CheckRoundTrip(io, bitmap, ioTGA);
    return 0;
}
