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

// Both sides times num / den, rounded half up as ImageMagick's geometry does, at least 1.
TPixelSize Scaled(TPixelSize image, int64_t num, int64_t den)
{
    auto side = [&](int64_t v) { return std::max<int64_t>(1, (2 * v * num + den) / (2 * den)); };
    return { side(image.Width), side(image.Height) };
}

// The modes past Classic: a scale by num / den, where den is the side that decides.
std::optional<TPixelSize> ModeSize(const TConversionJob& job, TPixelSize image)
{
    const int64_t w = image.Width, h = image.Height, bw = job.BoxWidth, bh = job.BoxHeight;
    int64_t num = 0, den = 1;
    switch (job.ResizeMode) {
    case TResizeMode::LongEdge: num = job.Edge, den = std::max(w, h); break;
    case TResizeMode::ShortEdge: num = job.Edge, den = std::min(w, h); break;
    case TResizeMode::Fit:
    case TResizeMode::Pad:
        // The box side that is tighter for this picture decides: bw / w <= bh / h.
        if (bw * h <= bh * w)
            num = bw, den = w;
        else
            num = bh, den = h;
        break;
    case TResizeMode::Fill:
        if (bw * h >= bh * w)
            num = bw, den = w;
        else
            num = bh, den = h;
        break;
    case TResizeMode::Classic: return std::nullopt;
    }
    if (num <= 0 || num == den || (job.OnlyShrink && num > den))
        return std::nullopt;
    return Scaled(image, num, den);
}

} // namespace

std::optional<TPixelSize> ResizedSize(const TConversionJob& job, TPixelSize image)
{
    const int64_t w = job.WidthOrPercent, h = job.Height;
    if (!job.Resample || image.Width <= 0 || image.Height <= 0)
        return std::nullopt;
    if (job.ResizeMode != TResizeMode::Classic)
        return ModeSize(job, image);
    if (job.SizeByPercent) {
        const int64_t width = std::max<int64_t>(1, image.Width * w / 100);
        return TPixelSize { width, KeepAspect(width, image.Height, image.Width) };
    }
    if (job.Thumbnail) {
        const int64_t fw = w - job.FrameInset(), fh = h - job.FrameInset();
        if (fw <= 0 || fh <= 0)
            return std::nullopt;
        // Fitted to the width first, then to the height when still too high.
        TPixelSize s { fw, KeepAspect(fw, image.Height, image.Width) };
        if (s.Height > fh)
            s = { KeepAspect(fh, s.Width, s.Height), fh };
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

std::optional<TPixelSize> CanvasSize(const TConversionJob& job, TPixelSize picture)
{
    if (!job.Resample || job.BoxWidth <= 0 || job.BoxHeight <= 0)
        return std::nullopt;
    if (job.ResizeMode == TResizeMode::Pad)
        return TPixelSize { job.BoxWidth, job.BoxHeight };
    if (job.ResizeMode == TResizeMode::Fill)
        return TPixelSize { std::min<int64_t>(job.BoxWidth, picture.Width), std::min<int64_t>(job.BoxHeight, picture.Height) };
    return std::nullopt;
}

TPixelSize NewFileSize(const TConversionJob& job, TPixelSize image)
{
    const TPixelSize scaled = ResizedSize(job, image).value_or(image);
    if (job.Resample && job.ResizeMode == TResizeMode::Classic && job.Thumbnail && !job.SizeByPercent
        && job.WidthOrPercent > 0 && job.Height > 0) {
        const int64_t frame = job.Frame ? 1 : 0;
        return { job.WidthOrPercent + frame, job.Height + frame };
    }
    return CanvasSize(job, scaled).value_or(scaled);
}

} // namespace pixmill
