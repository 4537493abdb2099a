// Feeds arbitrary bytes to the AVIF reader (header read and the dispatcher's normal load with its
// alpha plane); small results go back through the writer and must read back at the same size.
// A few hundred bytes of AV1 decode to a flat 4096 x 3072 picture in seconds under the sanitizers,
// and such inputs crowd the corpus: the full load stops at a pixel limit, as a run's does, so that
// the time goes to new paths instead.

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
    constexpr int64_t MaxPixels = int64_t(1) << 20;
    if (fuzz::ReadHeaderOnly(AVIFReadFunction, data, size) > MaxPixels)
        return 0;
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
