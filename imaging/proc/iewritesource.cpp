/*
 * Picks the pixels a writer will code: the caller's bitmap when its format already fits, otherwise
 * a converted copy stored in a holder the caller passes in, so each returned reference lives only
 * as long as that holder. IEBwView builds on IERgbView and tries the two-colour conversion before
 * a plain Bw1 conversion. IEChoosePalette sizes palette to colors entries and hands that storage
 * to the quantizer it creates.
 */
#include "iewritesource.h"

#include <optional>
#include <utility>

#include "imaging/core/iebitmap.h"
#include "imaging/proc/imageproc.h"

namespace pixmill {

TIEBitmap& IERgbView(TIEBitmap& bitmap, std::unique_ptr<TIEBitmap>& holder)
{
    if (bitmap.PixelFormat() == TIEPixelFormat::Rgb24)
        return bitmap;
    holder = std::make_unique<TIEBitmap>();
    holder->AssignFrom(bitmap);
    holder->SetPixelFormat(TIEPixelFormat::Rgb24);
    return *holder;
}

TIEBitmap& IEBwView(TIEBitmap& bitmap, std::unique_ptr<TIEBitmap>& rgbHolder, std::unique_ptr<TIEBitmap>& bwHolder,
                    std::vector<TIERGB>& palette)
{
    const std::vector<TIERGB> blackWhite {TIERGB {0, 0, 0}, TIERGB {255, 255, 255}};
    if (bitmap.PixelFormat() == TIEPixelFormat::Bw1) {
        palette = blackWhite;
        return bitmap;
    }
    TIEBitmap& rgb = IERgbView(bitmap, rgbHolder);
    std::optional<TTwoColorResult> two = TwoColorToBW(rgb);
    // A result without a bitmap falls through to the plain Bw1 conversion with a black and white
    // palette.
    if (two && two->Bitmap) {
        palette = {two->Color0, two->Color1};
        bwHolder = std::move(two->Bitmap);
        return *bwHolder;
    }
    bwHolder = std::make_unique<TIEBitmap>();
    bwHolder->AssignFrom(rgb);
    bwHolder->SetPixelFormat(TIEPixelFormat::Bw1);
    palette = blackWhite;
    return *bwHolder;
}

std::unique_ptr<TIEQuantizer> IEChoosePalette(TIEBitmap& rgb, int colors, std::vector<TIERGB>& palette)
{
    palette.assign(static_cast<size_t>(colors), TIERGB {});
    TAccessScope guard(rgb, 1);
    return std::make_unique<TIEQuantizer>(rgb, palette.data(), colors);
}

}  // namespace pixmill
