// Feeds arbitrary bytes to the GIF LZW decoder as one image's data, with the image size taken
// from the first bytes, and checks that any bytes survive an encode/decode round trip.

#include "imaging/codecs/giflzw.h"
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
    if (size < 3)
        return 0;
    const int width = 1 + data[0] % 97;
    const int height = 1 + data[1] % 61;
    const bool interlaced = data[2] & 1;
    const int bits = 1 + (data[2] >> 1) % 8;
    data += 3;
    size -= 3;

    // Decoding: an exact-size pixel buffer, so that any write outside it trips the sanitizer.
    {
        auto pixels = std::make_unique<uint8_t[]>(size_t(width) * size_t(height));
        TIEMemoryStream in(data, int64_t(size));
        GifLzwDecode(in, height, width, interlaced, pixels.get());
        if (in.Position() != 0 && in.Position() > int64_t(size))
            __builtin_trap();
    }

    // Round trip: the input bytes as pixels of a 1-row-per-97-bytes image.
    if (size > 0) {
        const int w = int(std::min<size_t>(size, 97));
        const int h = int((size + size_t(w) - 1) / size_t(w));
        std::vector<uint8_t> pixels(size_t(w) * size_t(h), 0);
        const uint8_t mask = uint8_t((1u << std::max(bits, 2)) - 1);
        for (size_t i = 0; i < size; ++i)
            pixels[i] = data[i] & mask;
        TIEMemoryStream out;
        GifLzwEncode(out, h, w, interlaced, pixels.data(), bits);
        std::vector<uint8_t> back(pixels.size(), 0xFF);
        TIEMemoryStream in(out.Data(), out.Size());
        GifLzwDecode(in, h, w, interlaced, back.data());
        if (in.Position() != out.Size() || back != pixels)
            __builtin_trap();
    }
    return 0;
}
