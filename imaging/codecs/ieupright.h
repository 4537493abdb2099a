#pragma once
// The step after a load that turns an image upright by its orientation (TIFF tag 274 of the page, or
// the EXIF Orientation a JPEG carries) and records that it now is upright.

namespace pixmill {

class TIEBitmap;
class TIOParamsVals;

// Turns the image by params.Orientation(); then the orientation is 1, the EXIF blocks kept for the
// writers (the parameters' block and a JPEG's APP1 markers) say 1, and the recorded width and height
// follow a quarter turn. False only when the image needed turning and could not be turned (it is
// then left as it was).
bool IEUprightByOrientation(TIEBitmap& bitmap, TIOParamsVals& params);

} // namespace pixmill
