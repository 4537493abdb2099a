#pragma once
// What a header read tells about an image beyond its size: its orientation, its colour profile's
// name and which metadata blocks it carries.

#include <cstdint>
#include <string>
#include <vector>

namespace pixmill {

class TIOParamsVals;

struct THeaderMetadata {
    int Orientation = 1;            // EXIF (or TIFF) orientation, 1..8
    bool HasProfile = false;
    std::string ProfileDescription; // the profile's own name; "" when it has none or does not parse
    bool Exif = false, Xmp = false, Iptc = false;
};

THeaderMetadata HeaderMetadata(const TIOParamsVals& params);

// The description an ICC profile gives itself (its "desc" tag, English where it has several); ""
// when there is none or the bytes are no profile.
std::string IccProfileDescription(const std::vector<uint8_t>& profile);

} // namespace pixmill
