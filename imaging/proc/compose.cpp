/*
 * Alpha-plane work on a TIEBitmap: transparency tests, placing an image on a canvas, blending onto
 * a background, and building a copy to choose a palette from. An alpha plane is used only when
 * PlaneFits holds for it (Gray8 of the image's size), and AnyBelow does the scanning. Results that
 * need new pixels are built in a separate bitmap, which AllocateOrThrow allocates. The image or
 * the caller receives that bitmap only once it is complete.
 */
#include "compose.h"

#include "imaging/core/iebitmap.h"
#include "imaging/core/procrows.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

namespace pixmill {

namespace {

bool PlaneFits(TIEBitmap& image, TIEBitmap& alpha)
{
    return alpha.Width() == image.Width() && alpha.Height() == image.Height()
        && alpha.PixelFormat() == TIEPixelFormat::Gray8;
}

// The alpha plane when it fits the image; a plane of another size is not trusted.
TIEBitmap* FittingAlpha(TIEBitmap& image)
{
    if (!image.HasAlphaPlane())
        return nullptr;
    TIEBitmap& alpha = image.AlphaPlane();
    return PlaneFits(image, alpha) ? &alpha : nullptr;
}

// Stops at the first value below limit, so an early transparent pixel ends the scan. With the
// default limit of 255, any value short of fully opaque counts.
bool AnyBelow(TIEBitmap& alpha, int limit)
{
    TAccessScope read(alpha, procrows::ReadRows);
    const int32_t w = alpha.Width(), h = alpha.Height();
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t* a = alpha.RowPointer(y);
        for (int32_t x = 0; x < w; ++x)
            if (a[x] < limit)
                return true;
    }
    return false;
}

// A call that reports success but leaves a different width is also treated as a failed allocation.
void AllocateOrThrow(TIEBitmap& b, int32_t width, int32_t height, TIEPixelFormat format)
{
    if (!b.Allocate(width, height, format) || b.Width() != width)
        throw std::bad_alloc();
}

} // namespace

bool HasTransparency(TIEBitmap& image, int limit)
{
    TIEBitmap* alpha = FittingAlpha(image);
    return alpha && AnyBelow(*alpha, limit);
}

bool HasTransparency(TIEBitmap* mask, int32_t width, int32_t height, int limit)
{
    return mask && mask->Width() == width && mask->Height() == height && mask->PixelFormat() == TIEPixelFormat::Gray8
        && AnyBelow(*mask, limit);
}

void ComposeOnCanvas(TIEBitmap& image, int32_t canvasWidth, int32_t canvasHeight, int32_t left, int32_t top,
    TIERGB fill, bool transparentFill)
{
    // A canvas size that is not positive, or an image without pixels, leaves the image as it is.
    if (canvasWidth <= 0 || canvasHeight <= 0 || !procrows::HasPixels(image))
        return;
    const TIERGB black { 0, 0, 0 }, white { 255, 255, 255 };
    // Bw1 holds only black and white, so any other fill forces Rgb24, as does every format other
    // than Bw1.
    const bool keepBw = image.PixelFormat() == TIEPixelFormat::Bw1 && (fill == black || fill == white);
    if (!keepBw && image.PixelFormat() != TIEPixelFormat::Rgb24)
        image.SetPixelFormat(TIEPixelFormat::Rgb24);
    TIEBitmap* alpha = FittingAlpha(image);
    // The canvas gets an alpha plane when the fill is transparent or the image already carries a
    // fitting plane; otherwise it gets none.
    const bool withAlpha = transparentFill || alpha;

    TIEBitmap canvas;
    AllocateOrThrow(canvas, canvasWidth, canvasHeight, image.PixelFormat());
    // For Bw1, 1.0 fills white and 0.0 fills black; other formats take the fill as its packed
    // colour value.
    canvas.Fill(keepBw ? (fill == white ? 1.0 : 0.0) : double(RgbToColor(fill)));
    // The plane is opaque 255 when only the image brings alpha, so the uncovered canvas stays
    // visible.
    if (withAlpha)
        canvas.AlphaPlane().Fill(transparentFill ? 0 : 255);

    // The part of the image that lies on the canvas.
    const int64_t x0 = std::max<int64_t>(left, 0), y0 = std::max<int64_t>(top, 0);
    const int64_t x1 = std::min<int64_t>(int64_t(left) + image.Width(), canvasWidth);
    const int64_t y1 = std::min<int64_t>(int64_t(top) + image.Height(), canvasHeight);
    // Example: left -10, image width 50 and canvas width 30 give x0 0 and x1 min(40, 30) = 30. The
    // image is copied from source column 10 with width 30. An image that lies wholly off the
    // canvas copies nothing.
    if (x0 < x1 && y0 < y1) {
        const auto sx = static_cast<int32_t>(x0 - left), sy = static_cast<int32_t>(y0 - top);
        const auto w = static_cast<int32_t>(x1 - x0), h = static_cast<int32_t>(y1 - y0);
        image.CopyRect(canvas, sx, sy, int32_t(x0), int32_t(y0), w, h);
        // Without a fitting image plane under a transparent fill, the covered area is made opaque
        // instead. FillRect takes inclusive corners, hence x1 - 1 and y1 - 1.
        if (alpha)
            alpha->CopyRect(canvas.AlphaPlane(), sx, sy, int32_t(x0), int32_t(y0), w, h);
        else if (withAlpha)
            canvas.AlphaPlane().FillRect(int32_t(x0), int32_t(y0), int32_t(x1 - 1), int32_t(y1 - 1), 255);
    }
    canvas.TakeOver(image);
}

void FlattenAlpha(TIEBitmap& image, TIERGB background)
{
    // An all-opaque plane is dropped as well, and the pixels keep their format.
    if (!HasTransparency(image)) {
        image.DropAlphaPlane();
        return;
    }
    if (image.PixelFormat() != TIEPixelFormat::Rgb24)
        image.SetPixelFormat(TIEPixelFormat::Rgb24);
    TIEBitmap* alpha = FittingAlpha(image);
    if (!alpha || image.PixelFormat() != TIEPixelFormat::Rgb24)
        return;
    const int32_t w = image.Width(), h = image.Height();
    std::vector<uint8_t> a(static_cast<size_t>(w));
    const uint8_t bg[3] = { background.b, background.g, background.r };
    {
        TAccessScope readAlpha(*alpha, procrows::ReadRows);
        TAccessScope rows(image, procrows::ReadWriteRows);
        for (int32_t y = 0; y < h; ++y) {
            std::memcpy(a.data(), alpha->RowPointer(y), a.size());
            uint8_t* p = image.RowPointer(y);
            for (int32_t x = 0; x < w; ++x, p += 3) {
                const int k = a[size_t(x)];
                if (k == 255)
                    continue;
                // Rounded blend: a pixel of 200 at alpha 128 over a background of 0 gives (25600 +
                // 127) / 255 = 100. Fully opaque pixels were skipped above.
                for (int c = 0; c < 3; ++c)
                    p[c] = static_cast<uint8_t>((p[c] * k + bg[c] * (255 - k) + 127) / 255);
            }
        }
    }
    image.DropAlphaPlane();
}

std::unique_ptr<TIEBitmap> VisibleColorsOnly(TIEBitmap& rgb, TIEBitmap& alphaPlane, int limit)
{
    TIEBitmap* alpha = &alphaPlane;
    // Returns null without further work when the image is not Rgb24, the plane does not fit, or no
    // pixel falls below limit.
    if (rgb.PixelFormat() != TIEPixelFormat::Rgb24 || !PlaneFits(rgb, alphaPlane) || !AnyBelow(alphaPlane, limit))
        return nullptr;
    const int32_t w = rgb.Width(), h = rgb.Height();
    auto copy = std::make_unique<TIEBitmap>();
    AllocateOrThrow(*copy, w, h, TIEPixelFormat::Rgb24);
    std::vector<uint8_t> a(static_cast<size_t>(w));
    std::vector<uint8_t> row(static_cast<size_t>(w) * 3);
    bool seen = false;
    uint8_t last[3] = {};
    // Hidden pixels before the first visible one take a visible colour in a second pass.
    int64_t leading = 0;
    {
        TAccessScope readAlpha(*alpha, procrows::ReadRows);
        TAccessScope readRgb(rgb, procrows::ReadRows);
        TAccessScope writeCopy(*copy, procrows::WriteRows);
        for (int32_t y = 0; y < h; ++y) {
            std::memcpy(a.data(), alpha->RowPointer(y), a.size());
            std::memcpy(row.data(), rgb.RowPointer(y), row.size());
            for (int32_t x = 0; x < w; ++x) {
                uint8_t* p = row.data() + 3 * size_t(x);
                // Alpha at or above limit counts as visible. Its colour is remembered for the
                // hidden pixels that follow, even across a row break.
                if (a[size_t(x)] >= limit) {
                    std::memcpy(last, p, 3);
                    seen = true;
                } else if (seen) {
                    std::memcpy(p, last, 3);
                } else {
                    // Hidden pixels before any visible one are only counted here, because no
                    // colour exists yet to give them.
                    ++leading;
                }
            }
            std::memcpy(copy->RowPointer(y), row.data(), row.size());
        }
    }
    // With no visible pixel at all, there is nothing to base a palette on.
    if (!seen)
        return nullptr;
    TAccessScope rows(*copy, procrows::ReadWriteRows);
    // After the first pass, last holds the final visible pixel of the image, and the leading
    // hidden pixels take that colour. The count runs across rows: with width 4 and 6 leading
    // pixels, all of row 0 and the first two pixels of row 1 are filled.
    for (int32_t y = 0; leading > 0 && y < h; ++y) {
        uint8_t* p = copy->RowPointer(y);
        for (int32_t x = 0; leading > 0 && x < w; ++x, --leading)
            std::memcpy(p + 3 * size_t(x), last, 3);
    }
    return copy;
}

} // namespace pixmill
