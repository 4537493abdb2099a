#pragma once
// Rows between our buffers (BGR, alpha in a plane of its own) and the RGB or RGBA order of the
// codec libraries that take whole images.

#include <cstddef>
#include <cstdint>
#include <memory>

namespace pixmill {

class TIEBitmap;

// BGR pixels (and alpha, when given) to RGB, or RGBA with alpha.
void BgrToRgbRow(const uint8_t* bgr, const uint8_t* alpha, uint8_t* rgb, size_t count);
// RGB or RGBA pixels (channels 3 or 4) to BGR, and the alpha bytes of RGBA to alpha when given.
// Returns false when an alpha value below 255 went by.
bool RgbToBgrRow(const uint8_t* rgb, size_t channels, uint8_t* bgr, uint8_t* alpha, size_t count);

// The bitmap itself when it is Rgb24, else an Rgb24 copy held in copy.
TIEBitmap& Rgb24Of(TIEBitmap& bitmap, std::unique_ptr<TIEBitmap>& copy);

} // namespace pixmill
