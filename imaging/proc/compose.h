#pragma once
// Alpha-plane helpers shared by the writers and the conversion run: does an image show any
// transparency, placing a picture on a larger canvas, and flattening it onto a colour.

#include "imaging/core/ietypes.h"

#include <cstdint>
#include <memory>

namespace pixmill {

class TIEBitmap;

// Where a file has only on/off transparency, alpha values from this one up count as opaque (as
// other GIF and icon writers do); anything less is transparent.
inline constexpr int OpaqueAlpha = 128;

// True when the image has an alpha plane of its own size with a value below limit. With the
// default limit any pixel that is not fully opaque counts; an all-opaque plane (PNG and GIF loads
// always carry one) counts as no transparency.
bool HasTransparency(TIEBitmap& image, int limit = 255);
// The same for a separate mask, which must be Gray8 of the given size.
bool HasTransparency(TIEBitmap* mask, int32_t width, int32_t height, int limit = 255);

// Places the image with its top-left corner at (left, top) of a canvas of the given size; what
// falls outside the canvas is cut off. The uncovered area takes fill, with alpha 0 when
// transparentFill. A Bw1 image stays Bw1 when fill is black or white; other formats become Rgb24.
// Throws std::bad_alloc when the canvas cannot be allocated.
void ComposeOnCanvas(TIEBitmap& image, int32_t canvasWidth, int32_t canvasHeight, int32_t left, int32_t top,
    TIERGB fill, bool transparentFill);

// Blends every pixel onto background by its alpha and drops the alpha plane. An image without
// transparency keeps its format; one with transparency becomes Rgb24.
void FlattenAlpha(TIEBitmap& image, TIERGB background);

// For choosing a palette from the visible pixels only: a copy of the Rgb24 image in which every
// pixel whose alpha (a Gray8 plane of its size) is below limit takes the colour of the visible
// pixel before it (in row order), so that hidden colours take no palette entry. Null when no pixel
// is hidden, none is visible or the plane does not fit.
std::unique_ptr<TIEBitmap> VisibleColorsOnly(TIEBitmap& rgb, TIEBitmap& alpha, int limit);

} // namespace pixmill
