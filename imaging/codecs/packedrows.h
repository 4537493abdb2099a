#pragma once
// Pixel rows as the codec libraries that work in memory take and give them: packed blue-green-red,
// with alpha as a fourth byte where there is one.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace pixmill {

class TIEBitmap;

// The image as packed rows (converted from any pixel format); with withAlpha its alpha plane (255
// where it has none) follows every pixel.
std::vector<uint8_t> PackedBgrRows(TIEBitmap& image, bool withAlpha);

// Stores packed rows of channels 3 or 4 bytes per pixel into an allocated Rgb24 buffer, the fourth
// byte into alpha when it is not null. Returns whether any fourth byte was below 255.
bool StorePackedBgrRows(const uint8_t* pixels, size_t stride, int channels, TIEBitmap& bitmap, TIEBitmap* alpha);

} // namespace pixmill
