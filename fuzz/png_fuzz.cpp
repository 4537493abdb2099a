// Feeds arbitrary bytes to the PNG reader (header read, composed read, and the dispatcher's normal
// load with its alpha plane) and writes back what it decoded, so that both directions run under the
// sanitizers. Every input also runs with its chunk CRCs repaired: mutations rarely keep them intact,
// and the library would otherwise stop at the first changed chunk.

#include "imaging/codecs/pngcodec.h"
#include "imaging/core/iebitmap.h"
#include "imaging/core/iestream.h"
#include "imaging/io/imageio.h"
#include "imaging/core/ioparams.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <vector>

using namespace pixmill;

namespace {

uint32_t Crc32(const uint8_t* p, size_t n)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    return ~crc;
}

// Rewrites the CRC of every whole chunk after the signature.
void RepairCrcs(std::vector<uint8_t>& b)
{
    size_t at = 8;
    while (at + 12 <= b.size()) {
        const size_t len = size_t(b[at]) << 24 | size_t(b[at + 1]) << 16 | size_t(b[at + 2]) << 8 | b[at + 3];
        if (len > b.size() - at - 12)
            break;
        const uint32_t crc = Crc32(&b[at + 4], 4 + len);
        for (int k = 0; k < 4; ++k)
            b[at + 8 + len + size_t(k)] = uint8_t(crc >> (24 - 8 * k));
        at += 12 + len;
    }
}

void RunReaders(const uint8_t* data, size_t size)
{
    for (const bool headerOnly : { true, false }) {
        TIEMemoryStream stream(data, int64_t(size));
        TIEBitmap bitmap;
        TIOParamsVals params;
        bool aborting = false;
        TProgressRec progress;
        progress.Aborting = &aborting;
        ReadPngStream(stream, bitmap, params, true, headerOnly, progress);
    }
    TIEMemoryStream stream(data, int64_t(size));
    TImageIO io;
    io.LoadFromStream(ioPNG, stream);

    // Small results go through the writer with the parameters the reader left (interlace, bit
    // depth, samples per pixel), which covers the bilevel, palette, gray and RGBA paths.
    TIEBitmap* bitmap = io.IEBitmap();
    if (!io.AbortFlag && int64_t(bitmap->Width()) * bitmap->Height() <= 4096) {
        TIEMemoryStream out;
        try {
            io.SaveToStream(ioPNG, out);
        } catch (const std::exception&) {
            // A library refusal is reported by raising; that is not a finding.
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    RunReaders(data, size);
    std::vector<uint8_t> repaired(data, data + size);
    RepairCrcs(repaired);
    RunReaders(repaired.data(), repaired.size());
    return 0;
}
