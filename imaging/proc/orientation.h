#pragma once
// Turning an image upright by its orientation code (TIFF tag 274, EXIF Orientation): 1 is upright,
// 2 to 8 are the mirrors and quarter turns that the code says were applied to the stored pixels.

namespace pixmill {

class TIEBitmap;

// Turns a Bw1, Indexed8, Gray8 or Rgb24 buffer (and its alpha plane) so that row 0 is the top and
// column 0 the left edge. Exact permutations; a quarter turn swaps width and height. Codes outside
// 2..8 leave the image as it is. False when the buffer's format cannot be turned or memory runs out.
bool IEApplyOrientation(TIEBitmap& bitmap, int orientation);

} // namespace pixmill
