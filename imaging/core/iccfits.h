#pragma once
// Whether a colour profile may describe pixels of a kind: the data colour space of its header.

#include <cstdint>
#include <vector>

namespace pixmill {

// What the pixels of an output are, as far as a profile is concerned.
enum class TIccPixels { Gray, Rgb, Cmyk };

// The profile suits pixels of that kind (its data colour space is GRAY, RGB or CMYK respectively).
bool IccProfileFits(const std::vector<uint8_t>& profile, TIccPixels pixels);

} // namespace pixmill
