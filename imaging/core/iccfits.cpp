/*
 * A profile fits when its header is at least 128 bytes long and the four bytes at offset 16 read
 * GRAY, "RGB " or CMYK, as the pixels require.
 */
#include "iccfits.h"

#include <cstring>

namespace pixmill {

bool IccProfileFits(const std::vector<uint8_t>& profile, TIccPixels pixels)
{
    constexpr size_t HeaderSize = 128;
    if (profile.size() < HeaderSize)
        return false;
    const char* want = pixels == TIccPixels::Gray ? "GRAY" : pixels == TIccPixels::Rgb ? "RGB " : "CMYK";
    return std::memcmp(profile.data() + 16, want, 4) == 0;
}

} // namespace pixmill
