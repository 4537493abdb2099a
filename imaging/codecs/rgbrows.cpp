/*
 * Moves pixel rows between the bitmap's BGR byte order and RGB or RGBA order, splitting off or
 * joining a separate alpha plane. It also supplies an Rgb24 bitmap to read rows from.
 */
#include "rgbrows.h"

#include "imaging/core/iebitmap.h"

namespace pixmill {

void BgrToRgbRow(const uint8_t* bgr, const uint8_t* alpha, uint8_t* rgb, size_t count)
{
    // When an alpha plane is given, each output pixel takes four bytes, and the fourth comes from
    // alpha[i].
    const size_t channels = alpha ? 4 : 3;
    for (size_t i = 0; i < count; ++i, bgr += 3, rgb += channels) {
        rgb[0] = bgr[2];
        rgb[1] = bgr[1];
        rgb[2] = bgr[0];
        if (alpha)
            rgb[3] = alpha[i];
    }
}

bool RgbToBgrRow(const uint8_t* rgb, size_t channels, uint8_t* bgr, uint8_t* alpha, size_t count)
{
    bool opaque = true;
    for (size_t i = 0; i < count; ++i, rgb += channels, bgr += 3) {
        bgr[0] = rgb[2];
        bgr[1] = rgb[1];
        bgr[2] = rgb[0];
        // Alpha is copied only when a plane is given and the input has four channels. In every
        // other case the row counts as opaque.
        if (alpha && channels == 4) {
            alpha[i] = rgb[3];
            opaque = opaque && rgb[3] == 255;
        }
    }
    return opaque;
}

TIEBitmap& Rgb24Of(TIEBitmap& bitmap, std::unique_ptr<TIEBitmap>& copy)
{
    if (bitmap.PixelFormat() == TIEPixelFormat::Rgb24)
        return bitmap;
    // The converted copy is owned by the caller's pointer, so the returned reference stays valid
    // only while that pointer does.
    copy = std::make_unique<TIEBitmap>();
    copy->AssignFrom(bitmap);
    copy->SetPixelFormat(TIEPixelFormat::Rgb24);
    return *copy;
}

} // namespace pixmill
