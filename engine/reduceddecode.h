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
// leaves it alone or refuses it.
std::optional<TPixelSize> ResizedSize(const TConversionJob& job, TPixelSize image);

} // namespace pixmill
