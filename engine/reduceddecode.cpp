#include "reduceddecode.h"

#include <algorithm>
#include <utility>

#include "conversionjob.h"

namespace pixmill {

namespace {

// Resample's rule for a side given as -1: the other side scaled by the aspect ratio, at least 1.
int64_t KeepAspect(int64_t given, int64_t side, int64_t otherSide)
{
    return std::max<int64_t>(1, given * side / otherSide);
}

} // namespace

std::optional<TPixelSize> ResizedSize(const TConversionJob& job, TPixelSize image)
{
    const int64_t w = job.WidthOrPercent, h = job.Height;
    if (!job.Resample || image.Width <= 0 || image.Height <= 0)
        return std::nullopt;
    if (job.SizeByPercent) {
        const int64_t width = std::max<int64_t>(1, image.Width * w / 100);
        return TPixelSize { width, KeepAspect(width, image.Height, image.Width) };
    }
    if (job.Thumbnail) {
        if (w <= 0 || h <= 0)
            return std::nullopt;
        // Fitted to the width first, then to the height when still too high.
        TPixelSize s { w, KeepAspect(w, image.Height, image.Width) };
        if (s.Height > h)
            s = { KeepAspect(h, s.Width, s.Height), h };
        return s;
    }
    if (w > 0 && h == -1)
        return image.Width >= w ? std::optional(TPixelSize { w, KeepAspect(w, image.Height, image.Width) }) : std::nullopt;
    if (h > 0 && w == -1)
        return image.Height >= h ? std::optional(TPixelSize { KeepAspect(h, image.Width, image.Height), h })
                                 : std::nullopt;
    if (w > 0 && h > 0)
        return TPixelSize { w, h };
    return std::nullopt;
}

} // namespace pixmill
