#pragma once
// The size a run's resize step gives an image: it decides whether the image is decoded at a
// reduced scale (imaging/io/imagesource.h).

#include <cstdint>
#include <optional>
#include <string>

#include "imaging/io/imagesource.h"

namespace pixmill {

struct TConversionJob;

// The size the run's resize step gives an image of the given (upright) size; nothing when the step
// leaves it alone or refuses it. For Fill and Pad it is the scaled picture before its canvas is cut
// or padded to the box (CanvasSize).
std::optional<TPixelSize> ResizedSize(const TConversionJob& job, TPixelSize image);
// The canvas Fill and Pad put a picture of the given (scaled) size on: the box for Pad; for Fill the
// box cut down to the picture where the picture, not enlarged, is smaller. Nothing for other modes.
std::optional<TPixelSize> CanvasSize(const TConversionJob& job, TPixelSize picture);
// The size of the new file the run makes of an image of the given (upright) size: scaled, then put
// on its canvas (thumbnail with its frame, Fill, Pad).
TPixelSize NewFileSize(const TConversionJob& job, TPixelSize image);

} // namespace pixmill
