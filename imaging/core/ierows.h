#pragma once
// Row conversions that codecs share between file rows and buffer rows. Whole rows at a time; the
// caller sizes both rows.

#include <array>
#include <cstdint>
#include <cstring>

#include "ietypes.h"

namespace pixmill {

// Clears the bits past width in the last byte of a Bw1 row, so that no stray bit reaches a
// buffer or a file.
inline void IEClearBwPadding(uint8_t* row, int64_t width)
{
    if (width % 8)
        row[(width + 7) / 8 - 1] &= static_cast<uint8_t>(0xFF00 >> (width % 8));
}

// Copies the (width + 7) / 8 bytes of a Bw1 row, every bit inverted when asked, and clears the
// bits past width.
inline void IECopyBwRow(uint8_t* d, const uint8_t* s, int64_t width, bool invert = false)
{
    const int64_t bytes = (width + 7) / 8;
    if (invert) {
        for (int64_t i = 0; i < bytes; ++i)
            d[i] = static_cast<uint8_t>(~s[i]);
    } else {
        std::memcpy(d, s, static_cast<size_t>(bytes));
    }
    IEClearBwPadding(d, width);
}

// Palette indexes of 4 bits (high nibble first) to blue, green, red pixels.
inline void IEExpandIndexes4(uint8_t* d, const uint8_t* s, int64_t width, const std::array<TIERGB, 256>& palette)
{
    for (int64_t x = 0; x < width; ++x, d += 3) {
        const uint8_t v = s[x >> 1];
        const TIERGB c = palette[(x & 1) ? (v & 15) : (v >> 4)];
        d[0] = c.b, d[1] = c.g, d[2] = c.r;
    }
}

// Palette indexes of 8 bits to blue, green, red pixels.
inline void IEExpandIndexes8(uint8_t* d, const uint8_t* s, int64_t width, const std::array<TIERGB, 256>& palette)
{
    for (int64_t x = 0; x < width; ++x, d += 3) {
        const TIERGB c = palette[s[x]];
        d[0] = c.b, d[1] = c.g, d[2] = c.r;
    }
}

}  // namespace pixmill
