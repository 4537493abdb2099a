// ImageResize: a new canvas size without scaling, the old content placed by alignment.

#include "imageproc.h"
#include "imaging/core/iebitmap.h"
#include "imaging/core/ielimits.h"

#include <cstdlib>

namespace pixmill {

namespace {

// The background as the fill value of the buffer's format. Rgb24 takes the colour itself and Bw1
// white for any colour but black; the gray and indexed formats get the colour's gray level or the
// nearest palette entry rather than a colour value cut to a byte.
double FillValue(TIEBitmap& image, TColor background)
{
    const TColor color = background & 0x00FFFFFFu;
    const TIERGB c = ColorToRgb(color);
    switch (image.PixelFormat()) {
    case TIEPixelFormat::Bw1: return color != 0 ? 1.0 : 0.0;
    case TIEPixelFormat::Gray8: return GrayLevel(c);
    case TIEPixelFormat::Gray16: return GrayLevel(c) * 257.0;
    case TIEPixelFormat::ie32f: return GrayLevel(c) / 255.0;
    case TIEPixelFormat::Indexed8: {
        int best = 0;
        int64_t bestDistance = -1;
        for (int i = 0; i < image.PaletteCount(); ++i) {
            TIERGB p;
            if (!image.PaletteEntry(i, p))
                continue;
            const int64_t dr = int(p.r) - c.r, dg = int(p.g) - c.g, db = int(p.b) - c.b;
            const int64_t d = dr * dr + dg * dg + db * db;
            if (bestDistance < 0 || d < bestDistance) {
                best = i;
                bestDistance = d;
            }
        }
        return best;
    }
    default: return static_cast<double>(color);
    }
}

} // namespace

void TImageProc::ImageResize(int newWidth, int newHeight, int horizAlign, int vertAlign)
{
    if (newWidth == 0 || newHeight == 0)
        return;
    TIEBitmap& image = *Bitmap;
    // A canvas cannot have a negative size, and one the buffer would refuse is not attempted.
    const int bits = image.BitCount() > 0 ? image.BitCount() : 24;
    if (newWidth < 0 || newHeight < 0 || IEImageBytes(newWidth, newHeight, bits) < 0)
        return;
    if (AutoUndo)
        SaveUndo("ImageResize " + std::to_string(newWidth) + "," + std::to_string(newHeight));
    image.ResizeCanvas(newWidth, newHeight, FillValue(image, Background), 255, horizAlign, vertAlign);
}

} // namespace pixmill
