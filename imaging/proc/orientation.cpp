// Turning a decoded image upright by its TIFF/EXIF orientation: exact mirrors and quarter turns.

#include "orientation.h"

#include "imaging/core/iebitmap.h"

#include <algorithm>
#include <cstring>
#include <memory>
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

// How the source position moves as x steps along a shown row: by a column in a mirror, by a row in
// a quarter turn.
void StepOf(int orientation, int32_t& dc, int32_t& dr)
{
    switch (orientation) {
    case 2: case 3: dc = -1, dr = 0; break;
    case 5: case 8: dc = 0, dr = 1; break;
    case 6: case 7: dc = 0, dr = -1; break;
    default: dc = 1, dr = 0; break;
    }
}

// Whole-byte pixels moved tile by tile: a quarter turn reads down columns, and a tile keeps the
// source rows it reads and the rows it writes in cache. out[] may hold one row pointer at a time
// (a file-backed buffer), so rows are only tiled when all of them are held.
template <int Bytes>
void TurnBytes(const std::vector<const uint8_t*>& in, TIEBitmap& dest, int orientation, int32_t w, int32_t h)
{
    const int32_t dw = dest.Width(), dh = dest.Height();
    int32_t dc, dr;
    StepOf(orientation, dc, dr);
    auto run = [&](uint8_t* out, int32_t x0, int32_t x1, int32_t y) {
        int32_t c, r;
        SourceOf(orientation, x0, y, w, h, c, r);
        for (int32_t x = x0; x < x1; ++x, c += dc, r += dr)
            std::memcpy(out + Bytes * int64_t(x), in[size_t(r)] + Bytes * int64_t(c), Bytes);
    };
    TAccessScope mode(dest, 2);
    if (dest.Location() != ieMemoryBlock || dr == 0) {
        for (int32_t y = 0; y < dh; ++y)
            run(dest.RowPointer(y), 0, dw, y);
        return;
    }
    constexpr int32_t Tile = 64;
    std::vector<uint8_t*> out(static_cast<size_t>(dh));
    for (int32_t y = 0; y < dh; ++y)
        out[size_t(y)] = dest.RowPointer(y);
    for (int32_t ty = 0; ty < dh; ty += Tile)
        for (int32_t tx = 0; tx < dw; tx += Tile)
            for (int32_t y = ty; y < std::min(ty + Tile, dh); ++y)
                run(out[size_t(y)], tx, std::min(tx + Tile, dw), y);
}

// Turns one plane of 1, 8 or 24 bits per pixel into dest, which is allocated here.
bool TurnPlane(TIEBitmap& source, TIEBitmap& dest, int orientation)
{
    const int32_t w = source.Width(), h = source.Height();
    const bool swap = orientation >= 5;
    const TIEPixelFormat format = source.PixelFormat();
    const int bits = source.BitCount();
    const int64_t rowLength = source.RowLength();
    // A buffer in memory is read in place; a file-backed one hands out one row at a time, and turns
    // need them all, so its rows are copied first.
    std::vector<const uint8_t*> in(static_cast<size_t>(h));
    std::unique_ptr<uint8_t[]> copy;
    {
        TAccessScope mode(source, 1);
        if (source.Location() != ieMemoryBlock)
            copy.reset(new uint8_t[size_t(rowLength) * size_t(h)]);
        for (int32_t y = 0; y < h; ++y) {
            in[size_t(y)] = source.RowPointer(y);
            if (copy) {
                std::memcpy(copy.get() + rowLength * y, in[size_t(y)], size_t(rowLength));
                in[size_t(y)] = copy.get() + rowLength * y;
            }
        }
    }
    const int32_t dw = swap ? h : w, dh = swap ? w : h;
    if (!dest.Allocate(dw, dh, format))
        return false;
    if (bits == 8) {
        TurnBytes<1>(in, dest, orientation, w, h);
        return true;
    }
    if (bits == 24) {
        TurnBytes<3>(in, dest, orientation, w, h);
        return true;
    }
    TAccessScope mode(dest, 2);
    for (int32_t y = 0; y < dh; ++y) {
        uint8_t* out = dest.RowPointer(y);
        std::memset(out, 0, size_t(dest.RowLength()));
        for (int32_t x = 0; x < dw; ++x) {
            int32_t c, r;
            SourceOf(orientation, x, y, w, h, c, r);
            if ((in[size_t(r)][c >> 3] >> (7 - (c & 7))) & 1)
                out[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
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
