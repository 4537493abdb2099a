// rfNone: nearest-neighbour scaling that copies whole pixels of any format.

#include "imaging/core/procrows.h"
#include "resample_p.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace pixmill::resample {

using namespace procrows;

namespace {

// Bytes moved per pixel; 0 sends Bw1, and any format not listed, to the bit-by-bit path.
int BytesPerPixel(TIEPixelFormat f)
{
    switch (f) {
    case TIEPixelFormat::Indexed8:
    case TIEPixelFormat::Gray8: return 1;
    case TIEPixelFormat::Gray16: return 2;
    case TIEPixelFormat::Rgb24: return 3;
    case TIEPixelFormat::ie32f: return 4;
    default: return 0; // Bw1 moves bits
    }
}

// Copies only the entries both palettes have; an entry the source does not report is left as it
// was in dest.
void CopyPalette(TIEBitmap& source, TIEBitmap& dest)
{
    const int32_t n = std::min(source.PaletteCount(), dest.PaletteCount());
    for (int32_t i = 0; i < n; ++i) {
        TIERGB c;
        if (source.PaletteEntry(i, c))
            dest.SetPaletteEntry(i, c);
    }
}

} // namespace

// Copies only what both buffers share, the smaller height and row length; an empty buffer or the
// same buffer twice does nothing.
void CopyRows(TIEBitmap& source, TIEBitmap& dest)
{
    if (!HasPixels(source) || !HasPixels(dest) || &source == &dest)
        return;
    const int32_t rows = std::min(source.Height(), dest.Height());
    const auto len = static_cast<size_t>(std::min(source.RowLength(), dest.RowLength()));
    TAccessScope readSource(source, ReadRows);
    TAccessScope writeDest(dest, WriteRows);
    for (int32_t y = 0; y < rows; ++y) {
        const uint8_t* s = source.RowPointer(y);
        std::memcpy(dest.RowPointer(y), s, len);
    }
    CopyPalette(source, dest);
}

void NearestResample(TIEBitmap& source, TIEBitmap& dest, const TIEProgressEvent* progress)
{
    const TIEPixelFormat f = source.PixelFormat();
    // dest must already be allocated at its new size in the source's format; otherwise nothing is
    // written.
    if (!HasPixels(source) || !HasPixels(dest) || dest.PixelFormat() != f)
        return;
    const int32_t srcW = source.Width(), srcH = source.Height(), w = dest.Width(), h = dest.Height();
    const int bpp = BytesPerPixel(f);
    // Each destination column maps to a source column by truncation: srcW 4 and w 10 give gx 0.4,
    // so column 9 reads trunc(3.6) = 3; the min keeps rounding of the ratio inside the row.
    const double gx = double(srcW) / w, gy = double(srcH) / h;
    std::vector<int32_t> columns(static_cast<size_t>(w));
    for (int32_t x = 0; x < w; ++x)
        columns[static_cast<size_t>(x)] = std::min<int32_t>(static_cast<int32_t>(std::trunc(x * gx)), srcW - 1);

    std::vector<uint8_t> line(static_cast<size_t>(dest.RowLength()), 0);
    TAccessScope readSource(source, ReadRows);
    TAccessScope writeDest(dest, WriteRows);
    int32_t lastRow = -1;
    for (int32_t y = 0; y < h; ++y) {
        const int32_t sy = std::min<int32_t>(static_cast<int32_t>(std::trunc(y * gy)), srcH - 1);
        if (sy != lastRow) {
            // Rows that repeat a source row reuse the line built for it.
            lastRow = sy;
            const uint8_t* s = source.RowPointer(sy);
            uint8_t* d = line.data();
            switch (bpp) {
            case 0:
                // Bits are set by OR, so the reused line is cleared first.
                std::fill(line.begin(), line.end(), uint8_t(0));
                for (int32_t x = 0; x < w; ++x)
                    if (BitAt(s, columns[static_cast<size_t>(x)]))
                        d[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
                break;
            case 1:
                for (int32_t x = 0; x < w; ++x)
                    d[x] = s[columns[static_cast<size_t>(x)]];
                break;
            default:
                for (int32_t x = 0; x < w; ++x)
                    std::memcpy(d + int64_t(x) * bpp, s + int64_t(columns[static_cast<size_t>(x)]) * bpp,
                        static_cast<size_t>(bpp));
                break;
            }
        }
        // Every destination row is written exactly once, in order.
        std::memcpy(dest.RowPointer(y), line.data(), line.size());
        // Dividing by h + 0.5 keeps the value below 100: h 10 and y 9 give 900 / 10.5, reported as
        // 85.
        Report(progress, static_cast<int>(double(int64_t(y) * 100) / (h + 0.5)));
    }
    // Indexes keep their meaning only with the source's palette.
    CopyPalette(source, dest);
}

} // namespace pixmill::resample
