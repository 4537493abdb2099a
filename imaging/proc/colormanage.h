#pragma once
// Colour management through Little CMS: pixels that an ICC profile describes turned into sRGB, and
// CMYK rows turned into sRGB through their own profile or the standard CMYK profile. Transforms are
// shared between threads: building one costs more than converting a small picture with it.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace pixmill {

class TIEBitmap;

// Where the standard CMYK profile (for CMYK files that carry none) is read from:
// $PIXMILL_CMYK_PROFILE when set, otherwise Ghostscript's SWOP profile as Debian's libgs-common
// installs it.
std::string StandardCmykProfilePath();

// CMYK rows, in the inverted form CmykToBgr takes (255 = no ink, as Adobe writes CMYK JPEGs),
// into sRGB blue-green-red.
class TCmykToSrgb {
public:
    // Through the file's own CMYK profile, or the standard one when profile is empty.
    explicit TCmykToSrgb(const std::vector<uint8_t>& profile);
    ~TCmykToSrgb();
    TCmykToSrgb(const TCmykToSrgb&) = delete;
    TCmykToSrgb& operator=(const TCmykToSrgb&) = delete;

    bool Ready() const { return Transform != nullptr; }
    // Why the rows cannot be converted when not Ready (the caller inverts them plainly then).
    const std::string& Problem() const { return Why; }
    void Convert(const uint8_t* cmyk, uint8_t* bgr, int64_t count) const;

private:
    std::shared_ptr<const void> Transform;
    std::string Why;
};

// Turns the pixels of image, which profile describes, into sRGB, and empties profile. An sRGB
// profile keeps its pixels and stays. Returns why the pixels were left as they were (the profile
// kept): a profile Little CMS cannot read or convert from, or one that does not fit the pixels.
// No profile, or bilevel pixels: nothing to do, "".
std::string ConvertToSrgb(TIEBitmap& image, std::vector<uint8_t>& profile);

} // namespace pixmill
