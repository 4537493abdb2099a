// Feeds arbitrary bytes to the WEBP reader (header read and the dispatcher's normal load with its
// alpha plane); small results go back through the writer and must read back at the same size.

#include "imaging/codecs/webp.h"
#include "imaging/core/iebitmap.h"
#include "imaging/core/iestream.h"
#include "imaging/io/imageio.h"
#include "imaging/core/ioparams.h"
#include "roundtrip.h"

#include <cstddef>
#include <cstdint>
#include <exception>

using namespace pixmill;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::ReadHeaderOnly(WEBPReadFunction, data, size);
    TIEMemoryStream stream(data, int64_t(size));
    TImageIO io;
    io.LoadFromStream(ioWEBP, stream);
    io.Params.WebpLossless = size % 2 != 0;
    try {
        fuzz::CheckRoundTrip(io, *io.IEBitmap(), ioWEBP);
    } catch (const std::exception&) {
        // A library refusal is reported by raising; that is not a finding.
    }
    return 0;
}
