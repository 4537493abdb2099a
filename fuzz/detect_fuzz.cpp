/*
 * Feeds arbitrary bytes to the dispatcher's format detection and traps if the stream ends anywhere
 * but where detection found it.
 */
#include <cstddef>
#include <cstdint>

#include "imaging/io/imageio.h"
#include "imaging/core/iestream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    pixmill::TIEMemoryStream stream(data, static_cast<int64_t>(size));
    const int64_t before = stream.Position();
    pixmill::TImageIO::DetectStreamType(stream);
    // Detection must consume nothing.
    if (stream.Position() != before)
        __builtin_trap();
    return 0;
}
