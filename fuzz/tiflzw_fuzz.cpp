// Feeds arbitrary bytes to the TIFF LZW decoder as one strip, row by row, with the row length
// taken from the first byte, and checks that any bytes survive an encode/decode round trip.

#include "imaging/codecs/tiflzw.h"
#include "imaging/core/iestream.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

using namespace pixmill;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const int rowBytes = 1 + data[0] % 200;
    ++data;
    --size;

    // Decoding from an exact-size copy, so that a read past the strip trips the sanitizer.
    {
        auto strip = std::make_unique<uint8_t[]>(std::max<size_t>(size, 1));
        if (size > 0)
            std::memcpy(strip.get(), data, size);
        TTiffLzwDecodeGuard guard(TiffLzwDecode);
        for (int row = 0; row < 4096; ++row) {
            const uint8_t* r = TiffLzwDecode(strip.get(), int64_t(size), rowBytes, guard.Handle());
            if (!r)
                break;
            volatile uint8_t sink = r[rowBytes - 1];
            (void)sink;
        }
    }

    // Round trip: the input bytes as rows of one strip.
    TIEMemoryStream out;
    {
        TTiffLzwEncodeGuard encode(TiffLzwEncode, out);
        for (size_t i = 0; i < size; i += size_t(rowBytes))
            TiffLzwEncode(data + i, int(std::min<size_t>(size_t(rowBytes), size - i)), out, encode.Handle());
    }
    if (size == 0)
        return 0;
    std::vector<uint8_t> back;
    TTiffLzwDecodeGuard guard(TiffLzwDecode);
    const size_t rows = (size + size_t(rowBytes) - 1) / size_t(rowBytes);
    for (size_t row = 0; row < rows; ++row) {
        const uint8_t* r = TiffLzwDecode(out.Data(), out.Size(), rowBytes, guard.Handle());
        if (!r)
            __builtin_trap();
        back.insert(back.end(), r, r + rowBytes);
    }
    if (std::memcmp(back.data(), data, size) != 0)
        __builtin_trap();
    return 0;
}
