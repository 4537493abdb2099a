// Feeds arbitrary bytes to the GIF reader through the dispatcher (the first byte picks the
// frame) and writes back what it decoded, so that both directions run under the sanitizers.

#include "roundtrip.h"

#include "imaging/core/iebitmap.h"
#include "imaging/core/iestream.h"
#include "imaging/io/imageio.h"

#include <cstddef>
#include <cstdint>

using namespace pixmill;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    TIEBitmap bitmap;
    TImageIO io(&bitmap);
    io.Params.GifImageIndex = data[0] % 4;
    TIEMemoryStream stream(data + 1, int64_t(size - 1));
    // The header read runs on every input. Large frames only cost time here (the size checks are
    // tested elsewhere): their pixels are not decoded.
    io.ParamsFromStream(stream);
    if ((data[0] & 0x80) || int64_t(io.Params.Width) * io.Params.Height > 512 * 512)
        return 0;
    stream.Seek(0);
    io.LoadFromStream(ioGIF, stream);

    // Small results go back through the writer with the parameters the reader left; our own
    // files must read back at the same size.
    io.Params.GifImageIndex = 0;
    fuzz::CheckRoundTrip(io, bitmap, ioGIF);
    return 0;
}
