#pragma once
// Pictures for the peers' encoders and readings of what their decoders write, for the codec tests
// of formats whose reference tools take PNG in and give PNG out.

#include "testsupport.h"

#include <cstdint>
#include <string>
#include <vector>

namespace pixmill::test {

// Sources made by ImageMagick from MakeTestImage, width x height: plain RGB, RGB with a gradient
// alpha, a 16-bit gradient, gray, and RGB carrying Profile (an RGB profile named profileName).
struct PeerSources {
    PeerSources(int width, int height, const std::string& profileName);
    TempDir Dir;
    std::string Rgb, Alpha, Deep, Gray, Icc;
    std::vector<uint8_t> Profile;
};

// The RGB samples of a PNG whose samples carry bits significant bits at the top of 16 (8-bit PNGs
// count as 16 bits), rounded to 8 bits, rows top to bottom. ImageMagick's own reduction to 8 bits
// does not round.
bool PngRgbRounded(const std::string& png, int bits, std::vector<uint8_t>& rgb);

bool AllOpaque(const std::vector<uint8_t>& alpha);

// exiftool's values (-s3) of the tags in args, one a line.
std::string ExiftoolValues(const std::string& file, const std::string& args);

} // namespace pixmill::test
