// Feeds arbitrary bytes to the EXIF reader, both as an APP1 payload and as a bare TIFF structure, then
// writes what was read and reads it again: the second and third readings must agree, since the
// first write turns every field into something storable.

#include "imaging/codecs/exif.h"
#include "imaging/codecs/jpeg.h"
#include "imaging/codecs/tiffdir.h"
#include "imaging/core/iestream.h"
#include "imaging/core/ioparams.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

using namespace pixmill;

namespace {

bool ReadPayload(const std::vector<uint8_t>& app1, TIEExifBlock& block)
{
    block = TIEExifBlock();
    const bool ok = ParseExifBlock(app1.data(), app1.size(), block);
    block.Thumbnail.reset(); // not written back
    return ok;
}

void CheckRoundTrip(const TIEExifBlock& read)
{
    TIEExifBlock first, second;
    const std::vector<uint8_t> once = ExifApp1Payload(read);
    if (once.empty() || !ReadPayload(once, first))
        return; // too large for one marker
    const std::vector<uint8_t> twice = ExifApp1Payload(first);
    if (twice.empty() || !ReadPayload(twice, second) || !(first == second))
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // As an APP1 payload.
    std::vector<uint8_t> app1 { 'E', 'x', 'i', 'f', 0, 0 };
    app1.insert(app1.end(), data, data + size);
    TIEExifBlock block;
    if (ReadPayload(app1, block))
        CheckRoundTrip(block);
    // Rewriting the orientation in place touches nothing but its value.
    std::vector<uint8_t> upright = app1;
    if (SetExifOrientation(upright, 6, 1) && upright.size() != app1.size())
        std::abort();

    // As the first directory of a TIFF file.
    TIEMemoryStream stream(data, int64_t(size));
    TTiffReader reader;
    TTiffDirectory primary;
    if (reader.Open(stream) && reader.ReadDirectory(reader.FirstDirectoryOffset(), primary)) {
        TIEExifBlock fields;
        ReadExifFields(reader, primary, fields);
        fields.HasData = true;
        CheckRoundTrip(fields);
    }
    return 0;
}
