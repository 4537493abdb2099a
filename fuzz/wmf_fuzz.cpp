// Feeds arbitrary bytes to the metafile reader as Windows metafiles (16-bit records).
#include "metafile_fuzz.h"

using namespace pixmill;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    if (!(data[0] & 1)) {
        fuzz::RenderMetafile(ioWMF, data + 1, size - 1);
        return 0;
    }
    // A placeable header for 200 x 100 pixels and a standard header, the records, the end record.
    std::vector<uint8_t> file;
    fuzz::Put32(file, 0x9AC6CDD7);
    for (uint32_t v : { 0u, 0u, 0u, 200u, 100u, 96u, 0u, 0u, 0u })
        fuzz::Put16(file, v);
    const size_t records = size - 1;
    for (uint32_t v : { 1u, 9u, 0x300u })
        fuzz::Put16(file, v);
    fuzz::Put32(file, uint32_t(9 + (records + 1) / 2 + 3));
    fuzz::Put16(file, 32); // objects
    fuzz::Put32(file, 0);
    fuzz::Put16(file, 0);
    file.insert(file.end(), data + 1, data + size);
    if (records & 1)
        file.push_back(0);
    fuzz::Put32(file, 3);
    fuzz::Put16(file, 0);
    fuzz::RenderMetafile(ioWMF, file.data(), file.size());
    return 0;
}
