/*
 * Converts between a TIEBitmap's Rgb24 rows with an optional alpha plane and one contiguous byte
 * run of 3 or 4 bytes per pixel, in either direction. PackedBgrRows reads through a temporary
 * Rgb24 copy when the image is in another format. StorePackedBgrRows writes into a bitmap whose
 * rows already take 3 bytes per pixel. Both functions hold a TAccessScope on every bitmap they
 * touch for the whole row loop.
 */
#include "packedrows.h"

#include "imaging/core/iebitmap.h"

#include <algorithm>
#include <memory>
#include <optional>

namespace pixmill {

std::vector<uint8_t> PackedBgrRows(TIEBitmap& image, bool withAlpha)
{
    TIEBitmap* rgb = &image;
    std::unique_ptr<TIEBitmap> copy;
    if (image.PixelFormat() != TIEPixelFormat::Rgb24) {
        copy = std::make_unique<TIEBitmap>();
        copy->AssignFrom(image);
        // The copy's own alpha plane is dropped before conversion; alpha is read from the original
        // image instead.
        copy->DropAlphaPlane();
        copy->SetPixelFormat(TIEPixelFormat::Rgb24);
        rgb = copy.get();
    }
    TIEBitmap* alpha = withAlpha && image.HasAlphaPlane() ? &image.AlphaPlane() : nullptr;
    const int32_t width = rgb->Width(), height = rgb->Height();
    const size_t channels = withAlpha ? 4 : 3;
    // Rows are packed with no padding: a 5-pixel row with alpha takes 20 bytes, and 15 bytes
    // without.
    std::vector<uint8_t> packed(size_t(width) * channels * size_t(height));
    TAccessScope imageMode(*rgb, 1);
    std::optional<TAccessScope> alphaMode;
    if (alpha)
        alphaMode.emplace(*alpha, 1);
    for (int32_t y = 0; y < height; ++y) {
        uint8_t* d = packed.data() + size_t(y) * size_t(width) * channels;
        const uint8_t* s = rgb->RowPointer(y);
        if (!withAlpha) {
            std::copy_n(s, size_t(width) * 3, d);
            continue;
        }
        const uint8_t* a = alpha ? alpha->RowPointer(y) : nullptr;
        for (int32_t x = 0; x < width; ++x, s += 3, d += 4) {
            d[0] = s[0];
            d[1] = s[1];
            d[2] = s[2];
            // An image without an alpha plane gets 255, fully opaque, in every fourth byte.
            d[3] = a ? a[x] : 255;
        }
    }
    return packed;
}

bool StorePackedBgrRows(const uint8_t* pixels, size_t stride, int channels, TIEBitmap& bitmap, TIEBitmap* alpha)
{
    const int32_t width = bitmap.Width(), height = bitmap.Height();
    bool translucent = false;
    TAccessScope imageMode(bitmap, 2);
    std::optional<TAccessScope> alphaMode;
    if (alpha)
        alphaMode.emplace(*alpha, 2);
    for (int32_t y = 0; y < height; ++y) {
        const uint8_t* s = pixels + size_t(y) * stride;
        uint8_t* d = bitmap.RowPointer(y);
        // Any channel count other than 3 is read as 4 bytes per pixel.
        if (channels == 3) {
            std::copy_n(s, size_t(width) * 3, d);
            continue;
        }
        uint8_t* a = alpha ? alpha->RowPointer(y) : nullptr;
        for (int32_t x = 0; x < width; ++x, s += 4, d += 3) {
            d[0] = s[0];
            d[1] = s[1];
            d[2] = s[2];
            if (a)
                a[x] = s[3];
            // This is set from the fourth byte even when alpha is null, so the return value does
            // not depend on having a plane to store into.
            translucent |= s[3] != 255;
        }
    }
    return translucent;
}

} // namespace pixmill
