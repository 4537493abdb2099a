// Feeds arbitrary bytes to the metafile reader as enhanced metafiles (32-bit records).
#include "metafile_fuzz.h"

using namespace pixmill;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    if (!(data[0] & 1)) {
        fuzz::RenderMetafile(ioEMF, data + 1, size - 1);
        return 0;
    }
    // A header for a frame of 200 x 100 pixels of its reference device, the records, the end record.
    std::vector<uint8_t> file;
    for (uint32_t v : { 1u, 108u, 0u, 0u, 199u, 99u, 0u, 0u, 2000u, 1000u, 0x464D4520u, 0x10000u })
        fuzz::Put32(file, v);
    const size_t records = (size - 1 + 3) / 4 * 4;
    fuzz::Put32(file, uint32_t(108 + records + 20));
    fuzz::Put32(file, 0);
    fuzz::Put16(file, 32); // handles
    fuzz::Put16(file, 0);
    for (uint32_t v : { 0u, 0u, 0u, 1000u, 1000u, 100u, 100u, 0u, 0u, 0u, 100000u, 100000u })
        fuzz::Put32(file, v);
    file.insert(file.end(), data + 1, data + size);
    file.resize(108 + records, 0);
    for (uint32_t v : { 14u, 20u, 0u, 16u, 20u })
        fuzz::Put32(file, v);
    fuzz::RenderMetafile(ioEMF, file.data(), file.size());
    return 0;
}
