/*
 * Decodes one bitmap row into blue-green-red triplets. It switches once on the pixel format and
 * then runs that format's loop over the whole row.
 */
#include "procrows.h"

#include <cstring>

namespace pixmill::procrows {

void ReadRowRgb(TIEBitmap& bitmap, int32_t y, TIERGB* dst)
{
    const int32_t w = bitmap.Width();
    const TIEPixelFormat f = bitmap.PixelFormat();
    // This is checked before RowPointer is called, so a bitmap without pixels never hands out a
    // row; it gives w black entries, or none when w <= 0.
    if (f == TIEPixelFormat::Empty || w <= 0) {
        for (int32_t x = 0; x < w; ++x)
            dst[x] = TIERGB {};
        return;
    }
    const uint8_t* s = bitmap.RowPointer(y);
    switch (f) {
    case TIEPixelFormat::Bw1:
        for (int32_t x = 0; x < w; ++x) {
            const uint8_t v = BitAt(s, x) ? 255 : 0;
            dst[x] = TIERGB { v, v, v };
        }
        break;
    case TIEPixelFormat::Indexed8: {
        const TIERGB* pal = bitmap.Palette();
        for (int32_t x = 0; x < w; ++x)
            dst[x] = pal ? pal[s[x]] : TIERGB {};
        break;
    }
    case TIEPixelFormat::Gray8:
        for (int32_t x = 0; x < w; ++x)
            dst[x] = TIERGB { s[x], s[x], s[x] };
        break;
    case TIEPixelFormat::Gray16:
        for (int32_t x = 0; x < w; ++x) {
            const uint8_t v = s[2 * x + 1]; // little-endian word: the high byte comes second
            dst[x] = TIERGB { v, v, v };
        }
        break;
    // Rgb24 rows are copied byte for byte, so their stored order is already the triplet order, w *
    // 3 bytes.
    case TIEPixelFormat::Rgb24: std::memcpy(dst, s, static_cast<size_t>(w) * 3); break;
    case TIEPixelFormat::ie32f:
        for (int32_t x = 0; x < w; ++x) {
            float v;
            // memcpy reads the float without needing the row to be 4-byte aligned.
            std::memcpy(&v, s + 4 * int64_t(x), 4);
            const uint8_t b = FloatByte(v);
            dst[x] = TIERGB { b, b, b };
        }
        break;
    // Any other pixel format decodes to black.
    default:
        for (int32_t x = 0; x < w; ++x)
            dst[x] = TIERGB {};
        break;
    }
}

} // namespace pixmill::procrows
