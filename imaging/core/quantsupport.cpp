/*
 * Turns an image of any supported pixel format into blue-green-red rows for the quantizers, and
 * rounds ties to even. The constructor records a width and height only when a row can hold them;
 * otherwise both stay 0. It sets the bitmap's access mode to 1, and the destructor restores the
 * saved mode.
 */
#include "quantsupport.h"

#include "imaging/core/iebitmap.h"

#include <cmath>
#include <cstring>

namespace pixmill {

TQuantRowReader::TQuantRowReader(TIEBitmap& image)
    : Image(image)
    , Format(image.PixelFormat())
    , SavedAccessMode(image.AccessMode)
{
    const int32_t w = image.Width();
    const int32_t h = image.Height();
    const int bits = IEBitCount[static_cast<int>(Format) < 7 ? static_cast<int>(Format) : 0];
    // A buffer whose allocation stopped early keeps its recorded size but has no rows.
    if (w <= 0 || h <= 0 || bits == 0 || int64_t(image.RowLength()) * 8 < int64_t(w) * bits)
        return;
    // Reached only when one row holds W pixels: W = 100 at 24 bits needs a RowLength of at least
    // 300 bytes.
    W = w;
    H = h;
    Image.AccessMode = 1;
    if (Format != TIEPixelFormat::Rgb24)
        Scratch.resize(size_t(3) * size_t(W));
    if (Format == TIEPixelFormat::Indexed8) {
        // Indexes past a short palette read as black.
        Pal.assign(256, TIERGB {});
        for (int32_t i = 0; i < image.PaletteCount() && i < 256; ++i)
            Pal[size_t(i)] = image.Palette()[i];
    }
}

TQuantRowReader::~TQuantRowReader()
{
    Image.AccessMode = SavedAccessMode;
}

const uint8_t* TQuantRowReader::Row(int32_t y)
{
    const uint8_t* src = Image.RowPointer(y);
    if (Format == TIEPixelFormat::Rgb24 && src)
        return src;
    if (Scratch.empty())
        Scratch.resize(size_t(3) * size_t(W));
    uint8_t* d = Scratch.data();
    if (!src) {
        // A temp-file row that could not be read: treat it as black rather than touch nothing.
        std::memset(d, 0, Scratch.size());
        return d;
    }
    for (int32_t x = 0; x < W; ++x, d += 3) {
        uint8_t v = 0;
        switch (Format) {
        // Bit 7 of each byte is the leftmost pixel: x = 10 tests byte 1 with mask 0x20.
        case TIEPixelFormat::Bw1: v = (src[x >> 3] & (0x80 >> (x & 7))) ? 255 : 0; break;
        case TIEPixelFormat::Indexed8: {
            const TIERGB c = Pal[src[x]];
            d[0] = c.b;
            d[1] = c.g;
            d[2] = c.r;
            continue;
        }
        case TIEPixelFormat::Gray8: v = src[x]; break;
        case TIEPixelFormat::Gray16: v = src[2 * x + 1]; break;
        case TIEPixelFormat::ie32f: {
            float f;
            std::memcpy(&f, src + 4 * x, 4);
            // Values inside (0,1) are truncated, so 0.5 gives 127, not 128.
            v = f > 0.0f ? (f < 1.0f ? static_cast<uint8_t>(f * 255.0f) : 255) : 0; // NaN -> 0
            break;
        }
        default: break;
        }
        d[0] = d[1] = d[2] = v;
    }
    return Scratch.data();
}

int64_t RoundHalfEven(double x)
{
    // For -2.5 the floor is -3, the fraction is .5 and -3 is odd, so the result is -2; 2.5 stays 2
    // and 3.5 becomes 4.
    double f = std::floor(x);
    const double frac = x - f;
    if (frac > 0.5 || (frac == 0.5 && std::fmod(f, 2.0) != 0.0))
        f += 1.0;
    return static_cast<int64_t>(f);
}

} // namespace pixmill
