// Feeds arbitrary bytes to the AVIF reader (header read and the dispatcher's normal load with its
// alpha plane); small results go back through the writer and must read back at the same size.

#include "imaging/codecs/avif.h"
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
    fuzz::ReadHeaderOnly(AVIFReadFunction, data, size);
    TIEMemoryStream stream(data, int64_t(size));
    TImageIO io;
    io.LoadFromStream(ioAVIF, stream);
    io.Params.AvifSpeed = 10; // the fastest encoder keeps each run short
    try {
        fuzz::CheckRoundTrip(io, *io.IEBitmap(), ioAVIF);
    } catch (const std::exception&) {
        // A library refusal is reported by raising; that is not a finding.
    }
    return 0;
}
