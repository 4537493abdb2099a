// The processor's colour operations: gray, black and white, and reduction to a number of colours.
// All of them keep the image size; only the black-and-white results change the pixel format.

#include "imaging/core/iequantizer.h"
#include "imageproc.h"
#include "imaging/core/iebitmap.h"
#include "imaging/core/procrows.h"

#include <algorithm>
#include <array>
#include <new>
#include <vector>

namespace pixmill {

using namespace procrows;

namespace {

bool IsRgb24(const TIEBitmap& b)
{
    return b.PixelFormat() == TIEPixelFormat::Rgb24;
}

// Remembers recent colour-to-index answers; images repeat colours, and a lookup in the quantizer
// costs far more than this probe.
class TIndexCache {
public:
    TIndexCache() { Keys.fill(Free); }
    int Lookup(TIEQuantizer& q, TIERGB c)
    {
        const uint32_t key = uint32_t(c.b) | (uint32_t(c.g) << 8) | (uint32_t(c.r) << 16);
        const size_t slot = (key * 0x9E3779B1u) >> (32 - Bits);
        if (Keys[slot] != key) {
            Keys[slot] = key;
            Values[slot] = q.ColorIndex(c);
        }
        return Values[slot];
    }

private:
    static constexpr int Bits = 12;
    static constexpr uint32_t Free = 0xFFFFFFFFu; // no colour packs to this
    std::array<uint32_t, size_t(1) << Bits> Keys {};
    std::array<int, size_t(1) << Bits> Values {};
};

} // namespace

void TImageProc::ConvertToGray()
{
    TIEBitmap& bmp = *Bitmap;
    // The undo copy comes before the format test here: a gray request on another format still
    // stores one and changes nothing.
    if (AutoUndo)
        SaveUndo("ConvertToGray");
    if (!IsRgb24(bmp) || !HasPixels(bmp))
        return;
    const int32_t w = bmp.Width(), h = bmp.Height();
    TAccessScope access(bmp, ReadWriteRows);
    for (int32_t y = 0; y < h; ++y) {
        uint8_t* p = bmp.RowPointer(y);
        for (int32_t x = 0; x < w; ++x, p += 3) {
            const auto g = static_cast<uint8_t>(GrayLevel(TIERGB { p[0], p[1], p[2] }));
            p[0] = p[1] = p[2] = g;
        }
        ReportRows(&OnProgress, y + 1, h);
    }
}

void TImageProc::ConvertToBWOrdered()
{
    if (!IsRgb24(*Bitmap))
        return;
    if (AutoUndo)
        SaveUndo("ConvertToBWOrdered");
    OrderedToBw();
}

void TImageProc::OrderedToBw()
{
    TIEBitmap& bmp = *Bitmap;
    if (!HasPixels(bmp))
        return;
    // The image takes the new pixels only once they are complete.
    TIEBitmap bw;
    if (!bw.Allocate(bmp.Width(), bmp.Height(), TIEPixelFormat::Bw1))
        throw std::bad_alloc();
    ConvertToBWOrderedCore(bmp, bw, &OnProgress);
    bmp.AssignPixels(bw);
}

void TImageProc::ThresholdToBw()
{
    TIEBitmap& bmp = *Bitmap;
    if (!HasPixels(bmp))
        return;
    TIEBitmap bw;
    if (!bw.Allocate(bmp.Width(), bmp.Height(), TIEPixelFormat::Bw1))
        throw std::bad_alloc();
    ConvertToBWThreshold(bmp, bw, -1, &OnProgress);
    bmp.AssignPixels(bw);
}

void TImageProc::QuantizeColors(int numColors, TIERGB* palette)
{
    TIEBitmap& bmp = *Bitmap;
    if (!HasPixels(bmp))
        return;
    std::vector<TIERGB> scratch;
    if (!palette) {
        scratch.assign(static_cast<size_t>(numColors), TIERGB {});
        palette = scratch.data();
    }
    TIEQuantizer quantizer(bmp, palette, numColors);
    // The quantizer may fill fewer entries than asked; indexes outside them leave the pixel alone.
    const int entries = std::min(numColors, std::max(quantizer.PaletteEntries(), 0));
    auto cache = std::make_unique<TIndexCache>();
    const int32_t w = bmp.Width(), h = bmp.Height();
    TAccessScope access(bmp, ReadWriteRows);
    for (int32_t y = 0; y < h; ++y) {
        uint8_t* p = bmp.RowPointer(y);
        for (int32_t x = 0; x < w; ++x, p += 3) {
            const int i = cache->Lookup(quantizer, TIERGB { p[0], p[1], p[2] });
            if (i < 0 || i >= entries)
                continue;
            p[0] = palette[i].b;
            p[1] = palette[i].g;
            p[2] = palette[i].r;
        }
        ReportRows(&OnProgress, y + 1, h);
    }
}

void TImageProc::ConvertTo(int numColors, TIEBwConversion ditherMethod)
{
    if (!IsRgb24(*Bitmap))
        return;
    if (AutoUndo)
        SaveUndo("ConvertTo " + std::to_string(numColors));
    if (numColors < 3) {
        if (ditherMethod == BwThreshold)
            ThresholdToBw();
        else
            OrderedToBw();
    } else if (numColors <= 1024) {
        QuantizeColors(numColors, nullptr);
    }
}

void TImageProc::ConvertToPalette(int numColors, TIERGB* palette, TIEBwConversion ditherMethod)
{
    if (!IsRgb24(*Bitmap) || numColors == 0)
        return;
    if (AutoUndo)
        SaveUndo("ConvertToPalette");
    if (numColors < 3) {
        if (ditherMethod == BwThreshold)
            ThresholdToBw();
        else
            OrderedToBw();
        // The caller's storage holds numColors entries: a one-colour request gets only black.
        if (palette && numColors >= 1)
            palette[0] = TIERGB { 0, 0, 0 };
        if (palette && numColors >= 2)
            palette[1] = TIERGB { 255, 255, 255 };
    } else if (numColors <= 1024) {
        QuantizeColors(numColors, palette);
    }
}

} // namespace pixmill
