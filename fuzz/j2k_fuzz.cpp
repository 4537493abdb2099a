// Feeds arbitrary bytes to the JPEG 2000 reader: as a JP2 file and as a code stream through the
// dispatcher, and as a header-only read. Small results go back through both writers, so that the
// encoder side runs under the sanitizers too.

#include "roundtrip.h"

#include "imaging/codecs/j2k.h"
#include "imaging/core/iebitmap.h"
#include "imaging/core/iestream.h"
#include "imaging/io/imageio.h"
#include "imaging/core/ioparams.h"

#include <cstddef>
#include <cstdint>

using namespace pixmill;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::ReadHeaderOnly(
        [](TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress, bool paramsOnly) {
            ReadJ2kStream(stream, bitmap, params, paramsOnly, progress);
        },
        data, size);
    TIEMemoryStream stream(data, int64_t(size));
    TImageIO io;
    io.LoadFromStream(ioJ2K, stream);
    TIEBitmap* bitmap = io.IEBitmap();
    if (!io.AbortFlag && int64_t(bitmap->Width()) * bitmap->Height() <= 4096) {
        io.Params.J2kRate = size % 2 ? 1.0 : 0.25;
        for (const int32_t type : { ioJP2, ioJ2K }) {
            TIEMemoryStream out;
            io.SaveToStream(type, out);
        }
    }
    return 0;
}
