#pragma once
// Pieces shared by the quantizer's strategies: reading an image as colour triplets one row at a
// time, and the rounding they use.

#include "imaging/core/ietypes.h"

#include <cstdint>
#include <vector>

namespace pixmill {

class TIEBitmap;

// Hands out the rows of an image as blue-green-red triplets, top row first. Rows of an Rgb24
// image come straight from RowPointer; other formats are expanded into a scratch row. Only the
// row returned last is valid (the temp-file location keeps one row view). The image is switched
// to read-only row access for the reader's lifetime, so rows are never written back.
class TQuantRowReader {
public:
    explicit TQuantRowReader(TIEBitmap& image);
    ~TQuantRowReader();
    TQuantRowReader(const TQuantRowReader&) = delete;
    TQuantRowReader& operator=(const TQuantRowReader&) = delete;

    // 0 x 0 for an image without pixels (no format, a non-positive side, no storage).
    int32_t Width() const { return W; }
    int32_t Height() const { return H; }
    int64_t PixelCount() const { return int64_t(W) * H; }
    bool IsRgb24() const { return Format == TIEPixelFormat::Rgb24; }

    // 3 x Width bytes: blue, green, red of each pixel.
    const uint8_t* Row(int32_t y);

private:
    TIEBitmap& Image;
    TIEPixelFormat Format;
    int32_t W = 0, H = 0;
    uint8_t SavedAccessMode;
    std::vector<uint8_t> Scratch;
    std::vector<TIERGB> Pal;
};

// Round to nearest, ties to even, whatever the floating-point environment says.
int64_t RoundHalfEven(double x);

// A colour as one 24-bit number: blue in the low byte.
inline uint32_t PackBgr(const uint8_t* p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16);
}
inline uint32_t PackBgr(TIERGB c)
{
    return uint32_t(c.b) | (uint32_t(c.g) << 8) | (uint32_t(c.r) << 16);
}

} // namespace pixmill
