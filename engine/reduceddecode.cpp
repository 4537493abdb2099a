#include "reduceddecode.h"

#include <algorithm>
#include <utility>

#include "conversionjob.h"
#include "imaging/io/imageio.h"

namespace pixmill {

namespace {

bool QuarterTurn(int orientation)
{
    return orientation >= 5 && orientation <= 8;
}

// Resample's rule for a side given as -1: the other side scaled by the aspect ratio, at least 1.
int64_t KeepAspect(int64_t given, int64_t side, int64_t otherSide)
{
    return std::max<int64_t>(1, given * side / otherSide);
}

} // namespace

TImageHeader ReadImageHeader(const std::string& path)
{
    TImageHeader h;
    TImageIO probe;
    if (!probe.ParamsFromFile(path))
        return h;
    const TIOParamsVals& p = probe.Params;
    h.Read = true;
    h.FileType = p.FileType;
    h.Stored = { p.Width, p.Height };
    h.Orientation = p.Orientation();
    h.Screen = { p.GifScreenWidth, p.GifScreenHeight };
    return h;
}

TPixelSize UprightSize(const TImageHeader& header)
{
    TPixelSize s = header.Stored;
    if (QuarterTurn(header.Orientation))
        std::swap(s.Width, s.Height);
    return s;
}

TPixelSize ReducedDecodeSize(const TImageHeader& header, bool upright, TPixelSize target)
{
    const int32_t t = header.FileType;
    if (!header.Read || (t != ioJPEG && t != ioJP2 && t != ioJ2K) || target.Width <= 0 || target.Height <= 0)
        return {};
    TPixelSize stored = target; // the target in the file's own orientation
    if (upright && QuarterTurn(header.Orientation))
        std::swap(stored.Width, stored.Height);
    if (t == ioJPEG) {
        // A DCT scale of 2/8 to 4/8 that lands exactly on the target is the whole resize: its
        // inverse transform filters as well as Lanczos3 does, and nothing is left to resample.
        for (int64_t m = 4; m >= 2; --m)
            if (header.Stored.Width * m == 8 * stored.Width && header.Stored.Height * m == 8 * stored.Height)
                return stored;
    }
    const TPixelSize want { 2 * stored.Width, 2 * stored.Height };
    if (header.Stored.Width < want.Width || header.Stored.Height < want.Height)
        return {};
    return want;
}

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
