// Binarization routines the image buffer calls directly, and the average colour they rest on.

#include "bwconvert.h"
#include "imaging/core/iebitmap.h"
#include "procrows.h"

#include <cmath>
#include <cstring>
#include <vector>

namespace pixmill {

using namespace procrows;

namespace {

bool SameSizeBw1(TIEBitmap& source, TIEBitmap& dest)
{
    return &source != &dest && dest.PixelFormat() == TIEPixelFormat::Bw1 && dest.Width() == source.Width()
        && dest.Height() == source.Height() && HasPixels(source) && HasPixels(dest);
}

// Packs one row of decisions into Bw1 bytes (set = white), padding bytes cleared.
template <typename IsWhite> void PackBits(uint8_t* d, int32_t rowLength, int32_t w, IsWhite isWhite)
{
    std::memset(d, 0, static_cast<size_t>(rowLength));
    for (int32_t x = 0; x < w; ++x)
        if (isWhite(x))
            d[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
}

} // namespace

void ConvertToBWOrderedCore(TIEBitmap& source, TIEBitmap& dest, const TIEProgressEvent* progress)
{
    if (source.PixelFormat() != TIEPixelFormat::Rgb24 || !SameSizeBw1(source, dest))
        return;
    const int32_t w = source.Width(), h = source.Height();
    TAccessScope readSource(source, ReadRows);
    TAccessScope writeDest(dest, WriteRows);
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t* s = source.RowPointer(y);
        uint8_t* d = dest.RowPointer(y);
        const int32_t ym = y & 7;
        PackBits(d, dest.RowLength(), w, [&](int32_t x) {
            const uint8_t* p = s + 3 * int64_t(x);
            // Pure white stays white whatever the matrix holds.
            const int v = (p[0] >= 251 && p[1] >= 251 && p[2] >= 251) ? 64 : GrayLevel(TIERGB { p[0], p[1], p[2] }) / 4;
            return v > DitherMatrix8[x & 7][ym];
        });
        ReportRows(progress, y + 1, h);
    }
}

void ConvertToBWThreshold(TIEBitmap& source, TIEBitmap& dest, int threshold, const TIEProgressEvent* progress)
{
    if (!SameSizeBw1(source, dest))
        return;
    const int32_t w = source.Width(), h = source.Height();
    const TIEPixelFormat f = source.PixelFormat();
    // Every caller asks for the automatic threshold (-1); an explicit gray threshold is honoured too.
    const int t = threshold >= 0 ? threshold : GrayLevel(AverageColor(source));
    TAccessScope readSource(source, ReadRows);
    TAccessScope writeDest(dest, WriteRows);
    std::vector<TIERGB> rgb(static_cast<size_t>(w));
    const int32_t copyLength = std::min(source.RowLength(), dest.RowLength());
    for (int32_t y = 0; y < h; ++y) {
        if (f == TIEPixelFormat::Bw1) {
            const uint8_t* s = source.RowPointer(y);
            std::memcpy(dest.RowPointer(y), s, static_cast<size_t>(copyLength));
        } else if (f == TIEPixelFormat::ie32f) {
            // Compared as trunc(v * 255) without limiting, so values outside 0..1 keep their side.
            const uint8_t* s = source.RowPointer(y);
            PackBits(dest.RowPointer(y), dest.RowLength(), w, [&](int32_t x) {
                float v;
                std::memcpy(&v, s + 4 * int64_t(x), 4);
                return std::trunc(static_cast<double>(v) * 255.0) >= t; // NaN is black
            });
        } else {
            ReadRowRgb(source, y, rgb.data());
            PackBits(dest.RowPointer(y), dest.RowLength(), w, [&](int32_t x) { return GrayLevel(rgb[x]) >= t; });
        }
        ReportRows(progress, y + 1, h);
    }
}

TIERGB AverageColor(TIEBitmap& image)
{
    const int32_t w = image.Width(), h = image.Height();
    if (w <= 0 || h <= 0)
        return TIERGB { 128, 128, 128 };
    if (!HasPixels(image))
        return TIERGB {}; // a format without pixels contributes 0
    TAccessScope readImage(image, ReadRows);
    std::vector<TIERGB> rgb(static_cast<size_t>(w));
    int64_t tb = 0, tg = 0, tr = 0;
    for (int32_t y = 0; y < h; ++y) {
        ReadRowRgb(image, y, rgb.data());
        int64_t sb = 0, sg = 0, sr = 0;
        for (const TIERGB& c : rgb) {
            sb += c.b;
            sg += c.g;
            sr += c.r;
        }
        // Each row's average is truncated before the rows are added up.
        tb += sb / w;
        tg += sg / w;
        tr += sr / w;
    }
    return TIERGB { static_cast<uint8_t>(tb / h), static_cast<uint8_t>(tg / h), static_cast<uint8_t>(tr / h) };
}

} // namespace pixmill
