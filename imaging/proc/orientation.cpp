// Turning a decoded image upright by its TIFF/EXIF orientation: exact mirrors and quarter turns.

#include "orientation.h"

#include "imaging/core/iebitmap.h"

#include <cstring>
#include <vector>

namespace pixmill {
namespace {

// Where the pixel shown at (x, y) lies in the stored image of width w and height h.
void SourceOf(int orientation, int32_t x, int32_t y, int32_t w, int32_t h, int32_t& c, int32_t& r)
{
    switch (orientation) {
    case 2: c = w - 1 - x, r = y; break;
    case 3: c = w - 1 - x, r = h - 1 - y; break;
    case 4: c = x, r = h - 1 - y; break;
    case 5: c = y, r = x; break;
    case 6: c = y, r = h - 1 - x; break;
    case 7: c = w - 1 - y, r = h - 1 - x; break;
    case 8: c = w - 1 - y, r = x; break;
    default: c = x, r = y; break;
    }
}

// Turns one plane of 1, 8 or 24 bits per pixel into dest, which is allocated here.
bool TurnPlane(TIEBitmap& source, TIEBitmap& dest, int orientation)
{
    const int32_t w = source.Width(), h = source.Height();
    const bool swap = orientation >= 5;
    const TIEPixelFormat format = source.PixelFormat();
    const int bits = source.BitCount();
    const int64_t rowLength = source.RowLength();
    // A copy of all rows: a file-backed buffer hands out one row at a time, and turns need them all.
    std::vector<uint8_t> rows(size_t(rowLength) * size_t(h));
    {
        TAccessScope mode(source, 1);
        for (int32_t y = 0; y < h; ++y)
            std::memcpy(rows.data() + rowLength * y, source.RowPointer(y), size_t(rowLength));
    }
    const int32_t dw = swap ? h : w, dh = swap ? w : h;
    if (!dest.Allocate(dw, dh, format))
        return false;
    TAccessScope mode(dest, 2);
    for (int32_t y = 0; y < dh; ++y) {
        uint8_t* out = dest.RowPointer(y);
        if (bits == 1)
            std::memset(out, 0, size_t(dest.RowLength()));
        for (int32_t x = 0; x < dw; ++x) {
            int32_t c, r;
            SourceOf(orientation, x, y, w, h, c, r);
            const uint8_t* in = rows.data() + rowLength * r;
            if (bits == 1) {
                if ((in[c >> 3] >> (7 - (c & 7))) & 1)
                    out[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
            } else if (bits == 8) {
                out[x] = in[c];
            } else {
                std::memcpy(out + 3 * int64_t(x), in + 3 * int64_t(c), 3);
            }
        }
    }
    return true;
}

} // namespace

bool IEApplyOrientation(TIEBitmap& bitmap, int orientation)
{
    if (orientation < 2 || orientation > 8 || bitmap.Width() <= 0 || bitmap.Height() <= 0)
        return true;
    const int bits = bitmap.BitCount();
    if (bits != 1 && bits != 8 && bits != 24)
        return false;
    TIEBitmap turned;
    if (!TurnPlane(bitmap, turned, orientation))
        return false;
    if (bitmap.PixelFormat() == TIEPixelFormat::Indexed8)
        for (int i = 0; i < bitmap.PaletteCount(); ++i)
            turned.SetPaletteEntry(i, bitmap.Palette()[i]);
    if (bitmap.HasAlphaPlane()) {
        TIEBitmap alpha;
        if (!TurnPlane(bitmap.AlphaPlane(), alpha, orientation))
            return false;
        turned.AlphaPlane().AssignPixels(alpha);
    }
    turned.TakeOver(bitmap);
    return true;
}

} // namespace pixmill
