// Feeds arbitrary bytes to the HEIF reader: a header read and the dispatcher's load. The writer is
// left out: one HEVC encode costs more than many reads.

#include "imaging/codecs/heif.h"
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
    fuzz::ReadHeaderOnly(HEIFReadFunction, data, size);
    TIEMemoryStream stream(data, int64_t(size));
    TImageIO io;
    io.LoadFromStream(ioHEIF, stream);
    return 0;
}
