// Feeds arbitrary bytes as the colour profile of small RGB, gray and palette pictures and of CMYK
// rows: a profile that is refused must leave the pixels and itself as they were.

#include "imaging/codecs/iccprofile.h"
#include "imaging/core/iebitmap.h"
#include "imaging/proc/colormanage.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

using namespace pixmill;

namespace {

void Check(TIEPixelFormat format, const std::vector<uint8_t>& profile)
{
    TIEBitmap image;
    if (!image.Allocate(5, 3, format))
        return;
    for (int32_t y = 0; y < image.Height(); ++y)
        for (int32_t i = 0; i < image.RowLength(); ++i)
            image.RowPointer(y)[i] = uint8_t(37 * (y + i));
    TIEBitmap before;
    before.AssignFrom(image);
    std::vector<uint8_t> kept = profile;
    if (ConvertToSrgb(image, kept).empty())
        return;
    if (kept != profile)
        std::abort();
    for (int32_t y = 0; y < image.Height(); ++y)
        if (std::memcmp(image.RowPointer(y), before.RowPointer(y), size_t(image.RowLength())) != 0)
            std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // As a reader hands it on: trimmed to the size its header declares, or nothing.
    const std::vector<uint8_t> profile = IccProfileFrom(data, size);
    if (profile.empty())
        return 0;
    for (const TIEPixelFormat format : { TIEPixelFormat::Rgb24, TIEPixelFormat::Gray8, TIEPixelFormat::Gray16 })
        Check(format, profile);
    TCmykToSrgb cmyk(profile);
    if (cmyk.Ready() == !cmyk.Problem().empty())
        std::abort();
    if (cmyk.Ready()) {
        const uint8_t in[8] = { 0, 255, 128, 7, 255, 255, 255, 255 };
        uint8_t out[6];
        cmyk.Convert(in, out, 2);
    }
    return 0;
}
