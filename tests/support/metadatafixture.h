#pragma once
// Metadata fixtures built at test time: a small, valid ICC display profile (no profile files are
// needed on the machine), and a JPEG whose EXIF block gives an orientation.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace pixmill::test {

// An ICC v2.1 display profile, RGB (matrix and gamma curves) or GRAY (one curve), with a description
// that peers report, so that a test can tell its profile from any other. gray: a GRAY profile, else RGB. padTo: a private tag makes the profile at least that long (for
// profiles that a JPEG file must split over several markers).
std::vector<uint8_t> MakeIccProfile(const std::string& description, bool gray = false, size_t padTo = 0);

// The profile embedded in a file, as exiftool extracts it; empty when it finds none.
std::vector<uint8_t> ExiftoolIccProfile(const std::string& file);

// Writes a test picture of width x height as a JPEG whose EXIF block says orientation.
void WriteOrientedJpeg(const std::string& path, int width, int height, int orientation);

}  // namespace pixmill::test
